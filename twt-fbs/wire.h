// The wire form of the codec's buffers: the FlatBuffers types of the
// schema in tessel.fbs and the few views of their bytes that the builder,
// the encoder and the decoder share.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "twt-fbs/tessel_generated.h"

namespace tessel::fbs {

namespace fb = ::flatbuffers;

// A vtable's bytes, zero past its end; tables of this schema have at most
// four fields, so a vtable takes at most 12 bytes.
inline constexpr size_t kVtableWords = 2;
using vtableKey = std::array<uint64_t, kVtableWords>;

// The bytes of a string of the buffer; empty for an absent one.
inline std::string_view view(const fb::String* s) {
  return s ? std::string_view(s->c_str(), s->size()) : std::string_view();
}

}  // namespace tessel::fbs
