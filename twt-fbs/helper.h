// The "fbs" registry codec: a twt registry as one FlatBuffers buffer of the
// schema in tessel.fbs. These are the plain conveniences; the codec with
// its options (threads, ranges, releasing the registry, telling of the
// input read) is kCodec in twt-fbs/codec.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/registry.h"
#include "types/io.h"

namespace tessel::fbs {

// FlatBuffers offsets are 32 bits: no buffer reaches 2 GiB.
inline constexpr size_t kMaxBufferSize = (size_t{1} << 31) - 1;

// Start-up of the codec; there is nothing to register. Idempotent.
void Init();

// The registry as a buffer; an error and no bytes when it cannot be
// encoded (a post that is not the library's own record, or a registry too
// large for one buffer).
Result<std::string> EncodeRegistry(const ::tessel::TwtRegistry& registry);

// The registry these bytes encode; an error and no registry for bad input.
// The bytes are verified before anything is read from them.
Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data);

// The schema's enums in text form: the member's name, or "CodeType(7)" /
// "LinkType(0)" for a value without a name.
std::string CodeTypeString(int8_t value);
std::string LinkTypeString(int8_t value);

// The zone offset in seconds that a stored 16-bit offset stands for: the
// one whole-minute offset within 99 hours 99 minutes of UTC (the widest a
// text timestamp can name) with these low 16 bits,
// else the stored value itself.
int32_t ZoneOffsetFromStored(int16_t stored);

}  // namespace tessel::fbs
