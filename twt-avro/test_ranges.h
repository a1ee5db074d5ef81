// The codec as the tests drive it with the posts split into ranges of a
// given size: 0 reads and writes in one pass on the calling thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tessel/codec.h"
#include "twt-avro/codec.h"

namespace tessel::avro {

inline CodecOptions InRanges(size_t grain, DoneWith consumed = {}) {
  CodecOptions o;
  if (grain)
    o.postsPerRange = grain;
  else
    o.threads = 1;
  o.consumed = std::move(consumed);
  return o;
}

inline Result<std::string> EncodeIn(const TwtRegistry& reg, size_t grain) {
  return EncodeToString(kCodec, reg, InRanges(grain));
}

// Gives the registry up to the encoder, which resets its posts.
inline Result<std::string> EncodeReleasingIn(TwtRegistry& reg, size_t grain) {
  CodecOptions o = InRanges(grain);
  o.release = true;
  StringWriter out;
  if (Error e = kCodec.encode(reg, out, o)) return e;
  return std::move(out.out);
}

inline Result<Ref<TwtRegistry>> DecodeIn(std::string_view data, size_t grain, DoneWith consumed = {}) {
  return kCodec.decode(data, InRanges(grain, std::move(consumed)));
}

}  // namespace tessel::avro
