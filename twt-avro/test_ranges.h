// The codec as the tests drive it with the posts split into ranges of a
// given size: 0 reads and writes in one pass on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Hand-built datums: a varint, a long (zig-zag varint) and a string.
inline std::string Var(uint64_t u) {
  std::string s;
  while (u >= 0x80) {
    s += static_cast<char>(u | 0x80);
    u >>= 7;
  }
  s += static_cast<char>(u);
  return s;
}
inline std::string L(int64_t v) { return Var((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
inline std::string S(std::string_view s) { return L(static_cast<int64_t>(s.size())) + std::string(s); }

}  // namespace tessel::avro
