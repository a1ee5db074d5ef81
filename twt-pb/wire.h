// The wire form of the "pb" codec: tags, varints and sizes,
// the instant as it is written, a checked cursor over bytes, and the walk
// over the top level of a TwtRegistry.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/ast.h"
#include "types/error.h"
#include "types/time.h"

namespace tessel::pb {

// ---- wire sizes ----
// Every field number of the schema is below 16, so every tag is one byte.

constexpr uint8_t kTagPreamble = (1 << 3) | 2;
constexpr uint8_t kTagTwters = (2 << 3) | 2;
constexpr uint8_t kTagTwts = (3 << 3) | 2;

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
inline size_t MessageField(size_t body) { return 1 + VarintSize(body) + body; }
// Negative int32 and enum values take the ten-byte form.
inline size_t VarintField(int64_t v) { return v ? 1 + VarintSize(static_cast<uint64_t>(v)) : 0; }

inline uint8_t* WriteVarint(uint64_t v, uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// The instant as whole microseconds since the epoch, rounded towards the
// past; false when that does not fit in 64 bits.
inline bool UnixMicros(const Time& t, int64_t* out) {
  // Before the epoch, borrow one second from the sub-second part, so that
  // the earliest count (-2^63 microseconds, which decodes to a second just
  // past what 64 bits of microseconds hold) does not overflow on the way.
  const bool borrow = t.Unix() < 0;
  const int64_t sec = t.Unix() + (borrow ? 1 : 0);
  const int64_t sub = t.Nanosecond() / 1000 - (borrow ? 1000000 : 0);
  int64_t us;
  if (__builtin_mul_overflow(sec, int64_t{1000000}, &us)) return false;
  return !__builtin_add_overflow(us, sub, out);
}

// The instant a post is written with: its timestamp's, or the zero time.
inline const Time& Created(const tessel::Twt& t) {
  static const Time zero;  // 0001-01-01T00:00:00 UTC
  return t.Timestamp() ? t.Timestamp()->Instant() : zero;
}

// ---- reading ----

// protobuf's own nesting limit.
constexpr int kMaxDepth = 100;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Reads bytes of a length-delimited or flat range; every read is checked
// against the end, and every problem is described with its byte offset.
class WireCursor {
 public:
  WireCursor(const uint8_t* begin, const uint8_t* p, const uint8_t* end) : begin_(begin), p_(p), end_(end) {}

  bool AtEnd() const { return p_ == end_; }
  // A cursor over `len` bytes at `body`, with offsets counted as here.
  WireCursor Sub(const uint8_t* body, size_t len) const { return WireCursor(begin_, body, body + len); }
  const uint8_t* pos() const { return p_; }
  size_t Offset(const uint8_t* p) const { return static_cast<size_t>(p - begin_); }
  const std::string& problem() const { return problem_; }

  // A tag: at most five bytes, its low 32 bits taken (as protobuf does).
  bool Tag(uint32_t* field, uint32_t* wire) {
    const uint8_t* at = p_;
    uint64_t v;
    if (!Varint(5, &v, "tag")) return false;
    const auto tag = static_cast<uint32_t>(v);
    *field = tag >> 3;
    *wire = tag & 7;
    if (*field == 0) return Fail(at, "field number 0");
    if (*wire > kFixed32) return Fail(at, "invalid wire type " + std::to_string(*wire) + " (field " + std::to_string(*field) + ")");
    return true;
  }

  // A varint of at most `max` bytes.
  bool Varint(int max, uint64_t* v, const char* what) {
    const uint8_t* at = p_;
    uint64_t r = 0;
    for (int i = 0; i < max; ++i) {
      if (p_ == end_) {
        BadVarint(at, what, 0);
        return false;
      }
      const uint8_t b = *p_++;
      r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        *v = r;
        return true;
      }
    }
    BadVarint(at, what, max);
    return false;
  }

  // The range of a length-delimited field of `field` (for the message).
  bool Len(uint32_t field, const uint8_t** body, size_t* len) {
    const uint8_t* at = p_;
    uint64_t v;
    if (!Varint(5, &v, "length")) return false;
    if (v > INT32_MAX) return Fail(at, "length " + std::to_string(v) + " of field " + std::to_string(field) + " is too large");
    const auto left = static_cast<size_t>(end_ - p_);
    if (v > left)
      return Fail(at, "field " + std::to_string(field) + " is " + std::to_string(v) + " bytes long, but only " +
                          std::to_string(left) + " bytes remain");
    *body = p_;
    *len = static_cast<size_t>(v);
    p_ += v;
    return true;
  }

  bool Skip(size_t n, uint32_t field) {
    if (static_cast<size_t>(end_ - p_) < n) return Fail(p_, "truncated fixed-size value of field " + std::to_string(field));
    p_ += n;
    return true;
  }

  // Skips the value of a field that is not read, by its wire type; a group
  // is walked to its end.
  bool SkipValue(uint32_t field, uint32_t wire, int depth) {
    uint64_t v;
    const uint8_t* body;
    size_t len;
    switch (wire) {
      case kVarint:
        return Varint(10, &v, "varint");
      case kFixed64:
        return Skip(8, field);
      case kLen:
        return Len(field, &body, &len);
      case kFixed32:
        return Skip(4, field);
      case kStartGroup:
        return Group(field, depth + 1);
      default:
        return Fail(p_, "end of group " + std::to_string(field) + " without its start");
    }
  }

  bool Fail(const uint8_t* at, std::string what) {
    if (problem_.empty()) problem_ = "bad input at byte " + std::to_string(Offset(at)) + ": " + std::move(what);
    return false;
  }

 private:
  // The problem of a varint at `at` cut short (`max` 0) or longer than
  // `max` bytes; apart, so that reading one stays small.
  [[gnu::noinline, gnu::cold]] void BadVarint(const uint8_t* at, const char* what, int max) {
    if (max == 0)
      Fail(at, std::string("truncated ") + what);
    else
      Fail(at, std::string("malformed ") + what + " (more than " + std::to_string(max) + " bytes)");
  }

  bool Group(uint32_t group, int depth) {
    if (depth > kMaxDepth) return Fail(p_, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    const uint8_t* start = p_;
    uint32_t field, wire;
    while (!AtEnd()) {
      if (!Tag(&field, &wire)) return false;
      if (wire == kEndGroup) {
        if (field == group) return true;
        return Fail(p_, "end of group " + std::to_string(field) + " inside group " + std::to_string(group));
      }
      if (!SkipValue(field, wire, depth)) return false;
    }
    return Fail(start, "group " + std::to_string(group) + " is not closed");
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::string problem_;
};

// Calls `entry(field, at, body, len)` with each preamble (1), twters (2)
// and twts (3) entry of a TwtRegistry between `from` and `to` (a range cut
// at the tag of an entry), in wire order, where `at` is the entry's tag;
// any other field is skipped, as for every reader of the format. `entry`
// returns false to stop the walk. Returns the first problem of the walk;
// offsets count from `begin`.
template <class Entry>
Error WalkRegistry(const uint8_t* begin, const uint8_t* from, const uint8_t* to, Entry&& entry) {
  WireCursor w(begin, from, to);
  uint32_t field, wire;
  // Each step reads a few bytes and jumps the length they give, so without
  // help every step waits for memory; the walk keeps asking for the lines
  // ahead of it.
  constexpr ptrdiff_t kAhead = 4096;
  const uint8_t* fetched = from;
  while (!w.AtEnd()) {
    const uint8_t* at = w.pos();
    for (; fetched < at + kAhead && fetched < to; fetched += 64) __builtin_prefetch(fetched);
    if (!w.Tag(&field, &wire)) return Error("pb: " + w.problem());
    if (wire == kLen && field >= 1 && field <= 3) {
      const uint8_t* body;
      size_t len;
      if (!w.Len(field, &body, &len)) return Error("pb: " + w.problem());
      if (!entry(field, at, body, len)) return Error();
    } else if (!w.SkipValue(field, wire, 0)) {
      return Error("pb: " + w.problem());
    }
  }
  return Error();
}

}  // namespace tessel::pb
