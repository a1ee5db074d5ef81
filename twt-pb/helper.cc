// The "pb" codec: conversions between the model and the messages of
// tessel.proto, and the registry encoder and decoder built on them.
//
// A registry is one TwtRegistry message, but neither direction builds that
// whole message tree: a registry of millions of posts would need a second
// copy of itself in memory. The encoder measures each entry (and checks its
// strings) and writes its wire bytes straight from the model: the bytes
// protobuf's serialiser gives for the messages that FromTessel fills, which
// the tests and the fuzz target compare. The top level holds only repeated
// fields, so the decoder walks it itself and lets protobuf parse each
// entry, one at a time on a recycled arena; the model takes the parsed
// strings over, except for a post's elements: the post keeps their wire
// bytes and makes them on first need.
#include "twt-pb/helper.h"

#include <sys/mman.h>
#include <unistd.h>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tessel.pb.h"
#include "tessel/arena.h"
#include "tessel/parallel.h"

namespace tessel::pb {
namespace {

namespace gpb = google::protobuf;

// ---- UTF-8 ----

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF
// (what proto3 demands of a string field).
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  // Most strings are short and all ASCII: their bytes in a word or a few
  // (the last one overlapping), without a step per byte.
  if (const size_t n = s.size(); n <= 8) {
    uint64_t w = 0;
    if (n) std::memcpy(&w, p, n);
    if (!(w & 0x8080808080808080ull)) return true;
  } else {
    uint64_t any = 0, w;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      any |= w;
    }
    std::memcpy(&w, end - 8, 8);
    if (!((any | w) & 0x8080808080808080ull)) return true;
  }
  while (p < end) {
    while (end - p >= 8) {  // ASCII runs, eight bytes at a time
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t more;  // continuation bytes
    unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= more) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= more; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += more + 1;
  }
  return true;
}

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
bool UnixMicros(const Time& t, int64_t* out) {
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

const Time& Created(const tessel::Twt& t) {
  static const Time zero;  // 0001-01-01T00:00:00 UTC
  return t.Timestamp() ? t.Timestamp()->Instant() : zero;
}

// Wire sizes computed from the model. They read the strings' lengths only,
// not their bytes, so that measuring a large registry stays cheap.
class Sizer {
 public:
  static size_t Str(const std::string& s) { return s.empty() ? 0 : 1 + VarintSize(s.size()) + s.size(); }

  size_t Comment(const tessel::Comment* c) {
    if (!c) return 0;
    return Str(c->Text()) + Str(c->KeyRef()) +
           Str(c->Value());
  }

  size_t Twter(const types::Twter* t) {
    if (!t) return 0;
    return Str(t->Nick) + Str(t->URI);
  }

  // The writer refuses an instant out of range; it is measured as 0.
  size_t DateTime(const Time& when, int64_t* us) {
    if (!UnixMicros(when, us)) *us = 0;
    return VarintField(*us) + VarintField(when.Offset()) + Str(when.ZoneName());
  }

  static bool HasCase(const tessel::Elem& e) {
    switch (e.Kind()) {
      case ElemKind::LineSeparator:
      case ElemKind::Link:
      case ElemKind::Subject:
      case ElemKind::Code:
      case ElemKind::BangMention:
      case ElemKind::Mention:
      case ElemKind::Comment:
      case ElemKind::Tag:
      case ElemKind::Text:
        return true;
    }
    return false;
  }

  // The body of the case message of an element.
  size_t Case(const tessel::Elem& e) {
    switch (e.Kind()) {
      case ElemKind::LineSeparator:
        return 0;
      case ElemKind::Link: {
        const auto& l = static_cast<const tessel::Link&>(e);
        return VarintField(l.LinkType()) + Str(l.TextRef()) +
               Str(l.TargetRef()) + Str(l.Title());
      }
      case ElemKind::Subject: {
        const auto& s = static_cast<const tessel::Subject&>(e);
        if (const auto& tag = s.TagElem()) return MessageField(Tag(*tag));
        return Str(s.SubjectText());
      }
      case ElemKind::Code: {
        const auto& c = static_cast<const tessel::Code&>(e);
        return VarintField(c.CodeType()) + Str(c.Text());
      }
      case ElemKind::BangMention:
      case ElemKind::Mention: {
        const auto& m = static_cast<const MentionBase&>(e);
        return Str(m.WrittenName(name_)) + Str(m.Target());
      }
      case ElemKind::Comment:
        return Comment(static_cast<const tessel::Comment*>(&e));
      case ElemKind::Tag:
        return Tag(static_cast<const tessel::Tag&>(e));
      case ElemKind::Text:
        return Str(static_cast<const tessel::Text&>(e).Lit());
    }
    return 0;
  }

  size_t Tag(const tessel::Tag& t) {
    return Str(t.Text()) + Str(t.Target());
  }

 private:
  std::string name_;  // a mention's name with its domain
};

constexpr size_t kNoCase = SIZE_MAX;

// Writes the wire form of the model into a buffer that the sizes above
// have made large enough. It writes what protobuf's serialiser writes for
// the messages that FromTessel and fromTwt fill (the tests and the fuzz
// target compare the two), without building those messages. It checks each
// string as it copies it, while its bytes are in cache, and records the
// first one that is not UTF-8 (the runtime would only log it and write it
// anyway), as it does an instant out of range.
class WireWriter {
 public:
  explicit WireWriter(uint8_t* p) : p_(p) {}
  uint8_t* pos() const { return p_; }

  // Names the entry that is written next, for the problem text.
  void Entry(const char* list, size_t index) {
    list_ = list;
    index_ = index;
  }
  // "twts[3]: Text.text is not valid UTF-8", or empty.
  std::string Problem() const {
    if (!problem_) return std::string();
    return std::string(problem_list_) + "[" + std::to_string(problem_index_) + "]: " + problem_;
  }

  // Goes on writing at `p`, where the buffer has moved to.
  void MoveTo(uint8_t* p) { p_ = p; }

  void Head(uint8_t tag, size_t body) {
    *p_++ = tag;
    p_ = WriteVarint(body, p_);
  }
  void Str(uint8_t tag, const std::string& s, const char* field) {
    if (s.empty()) return;
    Head(tag, s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    if (!problem_ && !ValidUTF8(s)) Fail(field);
  }
  void Int(uint8_t tag, int64_t v) {
    if (!v) return;
    *p_++ = tag;
    p_ = WriteVarint(static_cast<uint64_t>(v), p_);
  }

  void Comment(const tessel::Comment* c) {
    if (!c) return;
    Str(0x0a, c->Text(), "Comment.comment is not valid UTF-8");
    Str(0x12, c->KeyRef(), "Comment.key is not valid UTF-8");
    Str(0x1a, c->Value(), "Comment.value is not valid UTF-8");
  }
  void Twter(const types::Twter* t) {
    if (!t) return;
    Str(0x0a, t->Nick, "Twter.nick is not valid UTF-8");
    Str(0x12, t->URI, "Twter.uri is not valid UTF-8");
  }

  // A Twt body: author of `t`, timestamp and message (`elems`) of `msg`,
  // the post its message is read from (Twt::MessageOnce); `case_sizes`
  // holds the body size of each element's case message, or kNoCase for an
  // element written as an Elem without a case.
  void Twt(const tessel::Twt& t, const tessel::Twt& msg, const std::vector<ElemRef>& elems, Sizer& sizer,
           const std::vector<size_t>& case_sizes) {
    const types::Twter* author = t.TwterRef().get();
    Head(0x0a, sizer.Twter(author));
    Twter(author);
    const Time& when = Created(msg);
    int64_t us;
    Head(0x12, sizer.DateTime(when, &us));
    if (!problem_ && !UnixMicros(when, &us)) Fail("DateTime.timestamp is out of range");
    Int(0x08, us);
    Int(0x10, when.Offset());
    Str(0x1a, when.ZoneName(), "DateTime.zone is not valid UTF-8");
    for (size_t i = 0; i < elems.size(); ++i) {
      if (case_sizes[i] == kNoCase) {
        Head(0x1a, 0);
        continue;
      }
      Head(0x1a, MessageField(case_sizes[i]));
      Elem(*elems[i], case_sizes[i], sizer);
    }
  }

  // An Elem body: the tag of its case (field numbers 1 to 9 follow the
  // alphabetical order of the case names) and the case message.
  void Elem(const tessel::Elem& e, size_t body, Sizer& sizer) {
    switch (e.Kind()) {
      case ElemKind::BangMention:
      case ElemKind::Mention: {
        const auto& m = static_cast<const MentionBase&>(e);
        Head(e.Kind() == ElemKind::BangMention ? 0x0a : 0x32, body);
        Str(0x0a, m.WrittenName(name_), "Mention.name is not valid UTF-8");
        Str(0x12, m.Target(), "Mention.target is not valid UTF-8");
        return;
      }
      case ElemKind::Code: {
        const auto& c = static_cast<const tessel::Code&>(e);
        Head(0x12, body);
        Int(0x08, c.CodeType());
        Str(0x12, c.Text(), "Code.code is not valid UTF-8");
        return;
      }
      case ElemKind::Comment:
        Head(0x1a, body);
        Comment(static_cast<const tessel::Comment*>(&e));
        return;
      case ElemKind::LineSeparator:
        Head(0x22, 0);
        return;
      case ElemKind::Link: {
        const auto& l = static_cast<const tessel::Link&>(e);
        Head(0x2a, body);
        Int(0x08, l.LinkType());
        Str(0x12, l.TextRef(), "Link.alt is not valid UTF-8");
        Str(0x1a, l.TargetRef(), "Link.target is not valid UTF-8");
        Str(0x22, l.Title(), "Link.title is not valid UTF-8");
        return;
      }
      case ElemKind::Subject: {
        const auto& s = static_cast<const tessel::Subject&>(e);
        Head(0x3a, body);
        if (const auto& tag = s.TagElem()) {
          Head(0x12, sizer.Tag(*tag));
          Tag(*tag);
        } else {
          Str(0x0a, s.SubjectText(), "Subject.subject is not valid UTF-8");
        }
        return;
      }
      case ElemKind::Tag:
        Head(0x42, body);
        Tag(static_cast<const tessel::Tag&>(e));
        return;
      case ElemKind::Text:
        Head(0x4a, body);
        Str(0x0a, static_cast<const tessel::Text&>(e).Lit(), "Text.text is not valid UTF-8");
        return;
    }
  }

  void Tag(const tessel::Tag& t) {
    Str(0x0a, t.Text(), "Tag.tag is not valid UTF-8");
    Str(0x12, t.Target(), "Tag.target is not valid UTF-8");
  }

 private:
  void Fail(const char* what) {
    problem_ = what;
    problem_list_ = list_;
    problem_index_ = index_;
  }

  uint8_t* p_;
  const char* list_ = "";
  size_t index_ = 0;
  const char* problem_ = nullptr;
  const char* problem_list_ = "";
  size_t problem_index_ = 0;
  std::string name_;  // a mention's name with its domain
};

// An arena whose first block is its own and survives Reset, so that
// messages built and dropped one entry at a time cost no allocation.
class RecycledArena {
 public:
  RecycledArena() : block_(new char[kBlock]), arena_(Options(block_.get())) {}
  gpb::Arena* get() { return &arena_; }
  void Reset() { arena_.Reset(); }

 private:
  static constexpr size_t kBlock = 64 << 10;
  static gpb::ArenaOptions Options(char* block) {
    gpb::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = kBlock;
    o.max_block_size = 1 << 20;
    return o;
  }
  std::unique_ptr<char[]> block_;
  gpb::Arena arena_;
};

// ---- the wire walk of the decoder ----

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
      if (p_ == end_) return Fail(at, std::string("truncated ") + what);
      const uint8_t b = *p_++;
      r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        *v = r;
        return true;
      }
    }
    return Fail(at, std::string("malformed ") + what + " (more than " + std::to_string(max) + " bytes)");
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

// The wire type that a field of this type is written with.
uint32_t WireTypeOf(const gpb::FieldDescriptor& f) {
  switch (f.type()) {
    case gpb::FieldDescriptor::TYPE_STRING:
    case gpb::FieldDescriptor::TYPE_BYTES:
    case gpb::FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case gpb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    case gpb::FieldDescriptor::TYPE_FIXED64:
    case gpb::FieldDescriptor::TYPE_SFIXED64:
    case gpb::FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case gpb::FieldDescriptor::TYPE_FIXED32:
    case gpb::FieldDescriptor::TYPE_SFIXED32:
    case gpb::FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    default:
      return kVarint;
  }
}

// Finds why protobuf refused one message: walks its fields as the schema
// describes them and reports the first problem with the field's path
// (twts[3].msg[0].text.text). Empty when the walk finds nothing.
std::string Diagnose(WireCursor& w, const uint8_t* end, const gpb::Descriptor& d, const std::string& path, int depth) {
  // Structural problems name the message they were found in.
  auto where = [&] { return w.problem() + ", in " + path; };
  if (depth > kMaxDepth) {
    w.Fail(w.pos(), "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return where();
  }
  std::vector<int> seen(static_cast<size_t>(d.field_count()), 0);
  uint32_t number, wire;
  while (w.pos() != end) {
    const uint8_t* at = w.pos();
    if (!w.Tag(&number, &wire)) return where();
    const gpb::FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(number));
    if (!f || WireTypeOf(*f) != wire) {  // unknown, or known with another wire type: skipped
      if (wire == kEndGroup) {
        w.Fail(at, "end of group " + std::to_string(number) + " without its start");
        return where();
      }
      if (!w.SkipValue(number, wire, depth)) return where();
      continue;
    }
    if (wire != kLen) {
      if (!w.SkipValue(number, wire, depth)) return where();
      continue;
    }
    std::string sub = path + "." + f->name();
    if (f->is_repeated()) sub += "[" + std::to_string(seen[static_cast<size_t>(f->index())]++) + "]";
    const uint8_t* body;
    size_t len;
    if (!w.Len(number, &body, &len)) return where();
    if (f->type() == gpb::FieldDescriptor::TYPE_STRING) {
      if (!ValidUTF8(std::string_view(reinterpret_cast<const char*>(body), len))) {
        w.Fail(body, "string field " + sub + " is not valid UTF-8");
        return w.problem();
      }
    } else if (f->type() == gpb::FieldDescriptor::TYPE_MESSAGE) {
      WireCursor inner = w.Sub(body, len);
      std::string why = Diagnose(inner, body + len, *f->message_type(), sub, depth + 1);
      if (!why.empty()) return why;
    }
  }
  return std::string();
}

Error EntryError(const uint8_t* begin, const uint8_t* body, size_t len, const gpb::Descriptor& d,
                 const std::string& path) {
  WireCursor w(begin, body, body + len);
  std::string why = Diagnose(w, body + len, d, path, 1);
  if (why.empty())
    why = "bad input at byte " + std::to_string(body - begin) + ": " + path + " is not a valid " + d.name() + " message";
  return Error("pb: " + why);
}

// ---- message to model ----

// Moves a string field out of a message that is about to be dropped. An
// empty field is not touched, so that no empty string is made for it.
#define TESSEL_PB_TAKE(msg, field) ((msg).field().empty() ? std::string() : std::move(*(msg).mutable_##field()))

uint64_t AuthorHash(std::string_view nick, std::string_view uri) {
  const uint64_t a = std::hash<std::string_view>()(nick);
  const uint64_t b = std::hash<std::string_view>()(uri);
  return (a * 0x9e3779b97f4a7c15ull) ^ b;
}

// Author records found by nick and URI: an open-address table of hashes
// and records, small enough to stay in cache while the model around it
// grows to gigabytes.
class AuthorTable {
 public:
  // The record of `nick` and `uri`, or nullptr.
  const Ref<types::Twter>* Find(uint64_t hash, const std::string& nick, const std::string& uri) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.rec) return nullptr;
      if (s.hash == hash && s.rec->Nick == nick && s.rec->URI == uri) return &s.rec;
    }
  }

  // Adds a record that Find does not know. What Find and Insert return
  // stays valid until the next Insert.
  const Ref<types::Twter>& Insert(uint64_t hash, Ref<types::Twter> rec) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].rec) i = (i + 1) & mask;
    slots_[i].hash = hash;
    slots_[i].rec = std::move(rec);
    ++count_;
    return slots_[i].rec;
  }

  // The record of `nick` and `uri`, made on first sight.
  const Ref<types::Twter>& Get(uint64_t hash, const std::string& nick, const std::string& uri) {
    if (const Ref<types::Twter>* found = Find(hash, nick, uri)) return *found;
    auto rec = MakeRef<types::Twter>();
    rec->Nick = nick;
    rec->URI = uri;
    return Insert(hash, std::move(rec));
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Ref<types::Twter> rec;
  };

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot());
    const size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.rec) continue;
      size_t i = s.hash & mask;
      while (slots_[i].rec) i = (i + 1) & mask;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// The author records of a decode that builds posts on several threads:
// the first thread to meet an author makes its record, and every post of
// that author, on whichever thread, gets that one. Split by hash so that
// threads seldom wait for each other. A record never changes once made,
// so it may be read without the lock by whoever got it from here.
class SharedAuthors {
 public:
  Ref<types::Twter> Get(uint64_t hash, const std::string& nick, const std::string& uri) {
    Shard& s = shards_[hash >> (64 - kShardBits)];
    std::lock_guard<std::mutex> lock(s.mu);
    return s.table.Get(hash, nick, uri);
  }

 private:
  static constexpr int kShardBits = 6;
  struct alignas(64) Shard {
    std::mutex mu;
    AuthorTable table;
  };
  Shard shards_[1 << kShardBits];
};

// Builds posts, for a whole registry or for the ranges of its entries
// that one thread takes. All posts by the same nick and URI share one
// author record: this decoder's own, or, with `shared`, the one of the
// whole decode (then this decoder's table only remembers what it got from
// there, so that each thread asks for each author once).
class Decoder {
 public:
  explicit Decoder(SharedAuthors* shared = nullptr) : shared_(shared) {}

  // The record stays in the table: taking it costs the post its one count.
  const Ref<types::Twter>& Author(const ::Twter& m) {
    const std::string& nick = m.nick();
    const std::string& uri = m.uri();
    // Posts of one feed often come in runs.
    if (last_ && (*last_)->Nick == nick && (*last_)->URI == uri) return *last_;
    const uint64_t h = AuthorHash(nick, uri);
    if (const Ref<types::Twter>* known = authors_.Find(h, nick, uri))
      last_ = known;
    else if (shared_)
      last_ = &authors_.Insert(h, shared_->Get(h, nick, uri));
    else
      last_ = &authors_.Get(h, nick, uri);
    return *last_;
  }

  // What NewTwtShared builds, without gathering the elements first.
  Ref<tessel::Twt> Post(::Twt&& m) {
    auto post = MakeArenaRef<tessel::Twt>(Author(m.twter()));
    post->SetTimestamp(ToTessel(std::move(*m.mutable_created())));
    AppendElems(m, *post);
    return post;
  }

  // The same post, parsed from `body` as `m`, with its message kept as
  // its wire bytes until its elements are needed: most of a post's memory
  // is its elements, and most conversions need each of them once. `m` has
  // been parsed in full, so every error of the entry has been met; reading
  // the kept bytes again cannot fail.
  Ref<tessel::Twt> PendingPost(::Twt&& m, const uint8_t* body, size_t len) {
    auto post = MakeArenaRef<tessel::Twt>(Author(m.twter()));
    post->SetTimestamp(ToTessel(std::move(*m.mutable_created())));
    if (m.msg_size() == 0) return post;
    if (std::string_view kept; KeepMessage(body, len, &kept))
      post->SetPending(ReadMessage, kept, !MayHoldLineFeed(m));
    else
      AppendElems(m, *post);
    return post;
  }

  // Whether the written text of the message of `m` may hold a line feed:
  // one of its strings holds one, or it has a comment with a text (which
  // is written as that text and a line feed). Every other part of an
  // element's written form is punctuation around its strings. A text
  // writer need not read a message to check it when none can be there.
  static bool MayHoldLineFeed(const ::Twt& m) {
    auto lf = [](const std::string& s) { return s.find('\n') != std::string::npos; };
    for (const ::Elem& e : m.msg()) {
      switch (e.elem_case()) {
        case ::Elem::kBangmention:
          if (lf(e.bangmention().name()) || lf(e.bangmention().target())) return true;
          break;
        case ::Elem::kCode:
          if (lf(e.code().code())) return true;
          break;
        case ::Elem::kComment:
          if (!e.comment().comment().empty() || lf(e.comment().key()) || lf(e.comment().value())) return true;
          break;
        case ::Elem::kLink:
          if (lf(e.link().alt()) || lf(e.link().target()) || lf(e.link().title())) return true;
          break;
        case ::Elem::kMention:
          if (lf(e.mention().name()) || lf(e.mention().target())) return true;
          break;
        case ::Elem::kSubject:
          if (lf(e.subject().subject()) || lf(e.subject().tag().tag()) || lf(e.subject().tag().target())) return true;
          break;
        case ::Elem::kTag:
          if (lf(e.tag().tag()) || lf(e.tag().target())) return true;
          break;
        case ::Elem::kText:
          if (lf(e.text().text())) return true;
          break;
        case ::Elem::kLineseparator:
        case ::Elem::ELEM_NOT_SET:
          break;
      }
    }
    return false;
  }

  // The elements of `m`, in order, through the constructors of the model.
  static void AppendElems(::Twt& m, tessel::Twt& post) {
    post.ReserveElems(static_cast<size_t>(m.msg_size()));
    for (::Elem& e : *m.mutable_msg()) post.append(ToTessel(std::move(e)));
  }

 private:
  // The msg fields (field 3) of a Twt body, tags included, in wire order:
  // alone they parse as a Twt with the same elements and nothing else, as
  // each occurrence of a repeated message field is an element of its own.
  // One run of fields (as every encoder writes them) is viewed in place,
  // several are joined. False for a body this walk does not follow to its
  // end as protobuf did; that post is built at once.
  static bool KeepMessage(const uint8_t* body, size_t len, std::string_view* kept) {
    thread_local std::string joined;
    joined.clear();
    WireCursor w(body, body, body + len);
    const uint8_t* run = nullptr;  // the run of msg fields being passed
    const uint8_t* run_end = nullptr;
    uint32_t field, wire;
    while (!w.AtEnd()) {
      const uint8_t* at = w.pos();
      if (!w.Tag(&field, &wire)) return false;
      if (field != 3 || wire != kLen) {
        if (wire == kEndGroup || !w.SkipValue(field, wire, 0)) return false;
        continue;
      }
      const uint8_t* elem;
      size_t n;
      if (!w.Len(field, &elem, &n)) return false;
      if (run && at != run_end) {
        joined.append(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
        run = nullptr;
      }
      if (!run) run = at;
      run_end = w.pos();
    }
    if (!run) return false;
    if (joined.empty()) {
      *kept = std::string_view(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
      return true;
    }
    joined.append(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
    *kept = joined;
    return true;
  }

  // The post that the kept msg fields of a post make: its elements, built
  // as AppendElems builds them.
  static Ref<tessel::Twt> ReadMessage(std::string_view bytes) {
    thread_local RecycledArena arena;
    auto post = MakeArenaRef<tessel::Twt>(nullptr);
    auto* m = gpb::Arena::CreateMessage<::Twt>(arena.get());
    if (m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) AppendElems(*m, *post);
    arena.Reset();
    return post;
  }

  SharedAuthors* shared_;
  AuthorTable authors_;
  const Ref<types::Twter>* last_ = nullptr;  // in authors_
};

}  // namespace

// ---- start-up ----

void Init() {
  static const bool done = [] {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    return true;
  }();
  (void)done;
}

// ---- model to message ----

void FromTessel(const types::Twter& twter, ::Twter* out) {
  if (!twter.Nick.empty()) out->set_nick(twter.Nick);
  if (!twter.URI.empty()) out->set_uri(twter.URI);
}

void fromDateTime(const Time& instant, ::DateTime* out) {
  int64_t us = 0;
  if (UnixMicros(instant, &us)) out->set_timestamp(us);
  out->set_offset(instant.Offset());
  if (!instant.ZoneName().empty()) out->set_zone(instant.ZoneName());
}

namespace {

void fromComment(const tessel::Comment& c, ::Comment* out) {
  if (!c.Text().empty()) out->set_comment(c.Text());
  if (!c.KeyRef().empty()) out->set_key(c.KeyRef());
  if (!c.Value().empty()) out->set_value(c.Value());
}

void TagFrom(const tessel::Tag& t, ::Tag* out) {
  std::string tag = t.Text(), target = t.Target();
  if (!tag.empty()) out->set_tag(std::move(tag));
  if (!target.empty()) out->set_target(std::move(target));
}

// The name as written, domain included: the format has no field for the
// domain, and NewMention derives it from the name again.
template <class M>
void MentionFrom(const MentionBase& m, M* out) {
  std::string name = m.WrittenName();
  if (!name.empty()) out->set_name(std::move(name));
  if (!m.Target().empty()) out->set_target(m.Target());
}

}  // namespace

void fromElem(const Elem* e, ::Elem* out) {
  if (!e) return;
  // Any line separator, not only the shared instance, is written as one: a
  // copy must not turn into an empty element.
  if (e == LineSeparator().get() || e->Kind() == ElemKind::LineSeparator) {
    out->mutable_lineseparator();
    return;
  }
  switch (e->Kind()) {
    case ElemKind::LineSeparator:
      break;
    case ElemKind::Link: {
      const auto& l = static_cast<const tessel::Link&>(*e);
      ::Link* m = out->mutable_link();
      m->set_type(static_cast<::Link_Type>(l.LinkType()));
      if (!l.TextRef().empty()) m->set_alt(l.TextRef());
      if (!l.TargetRef().empty()) m->set_target(l.TargetRef());
      if (!l.Title().empty()) m->set_title(l.Title());
      break;
    }
    case ElemKind::Subject: {
      const auto& s = static_cast<const tessel::Subject&>(*e);
      ::Subject* m = out->mutable_subject();
      if (const auto& tag = s.TagElem()) {
        TagFrom(*tag, m->mutable_tag());
      } else if (!s.SubjectText().empty()) {
        m->set_subject(s.SubjectText());
      }
      break;
    }
    case ElemKind::Code: {
      const auto& c = static_cast<const tessel::Code&>(*e);
      ::Code* m = out->mutable_code();
      m->set_type(static_cast<::Code_Type>(c.CodeType()));
      if (!c.Text().empty()) m->set_code(c.Text());
      break;
    }
    case ElemKind::BangMention:
      MentionFrom(static_cast<const MentionBase&>(*e), out->mutable_bangmention());
      break;
    case ElemKind::Mention:
      MentionFrom(static_cast<const MentionBase&>(*e), out->mutable_mention());
      break;
    case ElemKind::Comment:
      fromComment(static_cast<const tessel::Comment&>(*e), out->mutable_comment());
      break;
    case ElemKind::Tag:
      TagFrom(static_cast<const tessel::Tag&>(*e), out->mutable_tag());
      break;
    case ElemKind::Text: {
      const auto& t = static_cast<const tessel::Text&>(*e);
      ::Text* m = out->mutable_text();
      if (!t.Lit().empty()) m->set_text(t.Lit());
      break;
    }
  }
}

void FromTessel(const tessel::Twt& t, ::Twt* out) {
  if (const auto& author = t.TwterRef()) {
    FromTessel(*author, out->mutable_twter());
  } else {
    out->mutable_twter();
  }
  fromDateTime(Created(t), out->mutable_created());
  const auto& elems = t.Elems();
  auto* msg = out->mutable_msg();
  msg->Reserve(static_cast<int>(elems.size()));
  for (const auto& e : elems) fromElem(e.get(), msg->Add());
}

void fromTwt(const types::Twt& twt, ::Twt* out) {
  if (const tessel::Twt* t = twt.AsRecord()) FromTessel(*t, out);
}

void FromTessel(const TwtRegistry& registry, ::TwtRegistry* out) {
  const auto& twters = registry.Twters();
  out->mutable_twters()->Reserve(static_cast<int>(twters.size()));
  for (const auto& t : twters) {
    ::Twter* m = out->add_twters();
    if (t) FromTessel(*t, m);
  }
  const auto& preamble = registry.Preamble();
  out->mutable_preamble()->Reserve(static_cast<int>(preamble.size()));
  for (const auto& c : preamble) {
    ::Comment* m = out->add_preamble();
    if (c) fromComment(*c, m);
  }
  const auto& twts = registry.Twts();
  out->mutable_twts()->Reserve(static_cast<int>(twts.size()));
  for (const auto& t : twts) {
    ::Twt* m = out->add_twts();
    if (t) fromTwt(*t, m);
  }
}

// ---- message to model ----

Ref<types::Twter> ToTessel(::Twter&& m) {
  auto t = MakeRef<types::Twter>();
  t->Nick = TESSEL_PB_TAKE(m, nick);
  t->URI = TESSEL_PB_TAKE(m, uri);
  return t;
}

Ref<tessel::DateTime> ToTessel(::DateTime&& m) {
  // A fixed zone: the name is only a label, whatever rules it suggests.
  Zone zone{TESSEL_PB_TAKE(m, zone), m.offset()};
  return NewDateTime(Time::FromUnixMicro(m.timestamp(), std::move(zone)), std::string());
}

Ref<tessel::BangMention> ToTessel(::BangMention&& m) {
  return NewBangMention(TESSEL_PB_TAKE(m, name), TESSEL_PB_TAKE(m, target));
}

Ref<tessel::Code> ToTessel(::Code&& m) { return NewCode(TESSEL_PB_TAKE(m, code), static_cast<CodeType>(m.type())); }

Ref<tessel::Comment> ToTessel(::Comment&& m) {
  // A value belongs to a key; without one it is dropped.
  if (m.key().empty()) return NewComment(TESSEL_PB_TAKE(m, comment));
  return NewCommentValue(TESSEL_PB_TAKE(m, comment), TESSEL_PB_TAKE(m, key), TESSEL_PB_TAKE(m, value));
}

Ref<tessel::Link> ToTessel(::Link&& m) {
  auto l = NewLink(TESSEL_PB_TAKE(m, alt), TESSEL_PB_TAKE(m, target), static_cast<LinkType>(m.type()));
  // Every kind of link keeps its title; the writer stores it for all.
  if (!m.title().empty()) l->SetTitle(std::move(*m.mutable_title()));
  return l;
}

Ref<tessel::Mention> ToTessel(::Mention&& m) { return NewMention(TESSEL_PB_TAKE(m, name), TESSEL_PB_TAKE(m, target)); }

Ref<tessel::Subject> ToTessel(::Subject&& m) {
  if (m.has_tag()) {
    ::Tag& t = *m.mutable_tag();
    return NewSubjectTag(TESSEL_PB_TAKE(t, tag), TESSEL_PB_TAKE(t, target));
  }
  return NewSubject(TESSEL_PB_TAKE(m, subject));
}

Ref<tessel::Tag> ToTessel(::Tag&& m) { return NewTag(TESSEL_PB_TAKE(m, tag), TESSEL_PB_TAKE(m, target)); }

Ref<tessel::Text> ToTessel(::Text&& m) { return NewText(TESSEL_PB_TAKE(m, text)); }

ElemRef ToTessel(const ::LineSeparator&) { return LineSeparator(); }

ElemRef ToTessel(::Elem&& m) {
  switch (m.elem_case()) {
    case ::Elem::kBangmention:
      return ToTessel(std::move(*m.mutable_bangmention()));
    case ::Elem::kCode:
      return ToTessel(std::move(*m.mutable_code()));
    case ::Elem::kComment:
      return ToTessel(std::move(*m.mutable_comment()));
    case ::Elem::kLineseparator:
      return LineSeparator();
    case ::Elem::kLink:
      return ToTessel(std::move(*m.mutable_link()));
    case ::Elem::kMention:
      return ToTessel(std::move(*m.mutable_mention()));
    case ::Elem::kSubject:
      return ToTessel(std::move(*m.mutable_subject()));
    case ::Elem::kTag:
      return ToTessel(std::move(*m.mutable_tag()));
    case ::Elem::kText:
      return ToTessel(std::move(*m.mutable_text()));
    case ::Elem::ELEM_NOT_SET:
      break;
  }
  return nullptr;
}

Ref<tessel::Twt> ToTessel(::Twt&& m) {
  Ref<types::Twter> author = ToTessel(std::move(*m.mutable_twter()));
  Ref<tessel::DateTime> dt = ToTessel(std::move(*m.mutable_created()));
  std::vector<ElemRef> elems;
  elems.reserve(static_cast<size_t>(m.msg_size()));
  for (::Elem& e : *m.mutable_msg()) elems.push_back(ToTessel(std::move(e)));
  return NewTwtShared(std::move(author), std::move(dt), std::move(elems));
}

Ref<tesselRegistry> ToTessel(::TwtRegistry&& m) {
  Decoder d;
  std::vector<Ref<types::Twter>> twters;
  twters.reserve(static_cast<size_t>(m.twters_size()));
  for (::Twter& t : *m.mutable_twters()) twters.push_back(ToTessel(std::move(t)));
  types::Twts twts;
  twts.reserve(static_cast<size_t>(m.twts_size()));
  for (::Twt& t : *m.mutable_twts()) twts.push_back(d.Post(std::move(t)));
  Comments preamble;
  preamble.reserve(static_cast<size_t>(m.preamble_size()));
  for (::Comment& c : *m.mutable_preamble()) preamble.push_back(ToTessel(std::move(c)));
  return NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble));
}

// ---- the registry codec ----
//
// Both directions split a large registry into ranges of consecutive
// entries and work on each range on its own thread; the results are joined
// in wire order, so the bytes, the model and the error reported are those
// of one pass over the whole registry.

namespace {

// The bytes one range of the encoder writes, in pages of their own: they
// grow without copying. Once copied into the output they are emptied and
// the next range written into them, so that the output and the ranges
// together never take much more than the output alone, and the pages are
// not faulted in again for every range.
class RangeBytes {
 public:
  RangeBytes() = default;
  RangeBytes(const RangeBytes&) = delete;
  RangeBytes& operator=(const RangeBytes&) = delete;
  ~RangeBytes() { Release(); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Room for `n` more bytes after size(); false when there is no memory.
  bool Reserve(size_t n) {
    if (n <= cap_ - size_) return true;
    if (n > SIZE_MAX / 4 - size_) return false;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t cap = std::max({size_ + n, 2 * cap_, size_t{512} << 10});  // about a range
    cap = (cap + page - 1) / page * page;
    void* p = data_ ? mremap(data_, cap_, cap, MREMAP_MAYMOVE)
                    : mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    cap_ = cap;
    return true;
  }
  // The `n` bytes after size() have been written.
  void Grow(size_t n) { size_ += n; }
  // No bytes; the pages stay for the next range.
  void Clear() { size_ = 0; }
  // Whether the bytes counted are not all here (released to measure only).
  bool Measured() const { return size_ > 0 && !data_; }
  // Gives the pages back; the size stays what it was, for the sums.
  void Release() {
    if (data_) munmap(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The entries of a registry in the order they are written (preamble,
// twters, twts), numbered as one sequence so that it can be cut anywhere.
class EncodeEntries {
 public:
  // With `release`, the registry's own posts (its Twts()), each of which is
  // reset once written.
  explicit EncodeEntries(const TwtRegistry& r, types::Twts* release = nullptr)
      : preamble_(r.Preamble()), twters_(r.Twters()), twts_(r.Twts()), release_(release) {}
  size_t size() const { return preamble_.size() + twters_.size() + twts_.size(); }

  // What writing a range found wrong, if anything.
  struct Outcome {
    bool mismatch = false;  // an entry did not write its measured size
    bool no_memory = false;
    std::string problem;    // the range's first string that is not UTF-8, ...
    size_t posts = 0;       // twts entries in the range, and the bytes they took
    size_t post_bytes = 0;
  };

  // Writes entries [from, to) into `out`, measuring each entry just before
  // it is written, so that each post's message is read once: a post that
  // keeps its message unread reads it into a scratch post that lives only
  // while the post is written, and the post itself stays as it is. Once
  // `total` (the bytes of the ranges done) and this range's own bytes pass
  // what the format can hold, the rest is measured only and `out` released:
  // the registry cannot be encoded, and only its size is still wanted.
  // A releasing encoder resets each post once it is written.
  Outcome Write(size_t from, size_t to, RangeBytes& out, const std::atomic<size_t>& total) const {
    Outcome result;
    Sizer sizer;
    WireWriter w(out.data());
    bool measuring = false;
    // Reserves and then writes one entry of `body` bytes under `tag`.
    auto entry = [&](uint8_t tag, size_t body, auto&& write) {
      const size_t n = MessageField(body);
      if (!measuring && total.load(std::memory_order_relaxed) + out.size() + n > INT32_MAX) {
        measuring = true;
        out.Release();
      }
      if (measuring) {
        out.Grow(n);
        return;
      }
      if (!out.Reserve(n)) {
        result.no_memory = true;
        measuring = true;
        out.Release();
        out.Grow(n);
        return;
      }
      uint8_t* at = out.data() + out.size();
      w.MoveTo(at);
      w.Head(tag, body);
      write();
      if (w.pos() != at + n) result.mismatch = true;
      out.Grow(n);
    };
    std::vector<size_t> case_sizes;
    Ref<tessel::Twt> scratch;
    const size_t twters_from = preamble_.size(), twts_from = twters_from + twters_.size();
    size_t before_posts = out.size();
    for (size_t i = from; i < to && !result.mismatch; ++i) {
      if (i == twts_from) before_posts = out.size();
      if (i < twters_from) {
        const tessel::Comment* c = preamble_[i].get();
        w.Entry("preamble", i);
        entry(kTagPreamble, sizer.Comment(c), [&] { w.Comment(c); });
        continue;
      }
      if (i < twters_from + twters_.size()) {
        const types::Twter* t = twters_[i - twters_from].get();
        w.Entry("twters", i - twters_from);
        entry(kTagTwters, sizer.Twter(t), [&] { w.Twter(t); });
        continue;
      }
      const auto& post = twts_[i - twts_from];
      const tessel::Twt* t = post ? post->AsRecord() : nullptr;
      w.Entry("twts", i - twts_from);
      if (!t) {
        entry(kTagTwts, 0, [] {});
        if (release_) (*release_)[i - twts_from].reset();
        continue;
      }
      // The timestamp too is the message post's: a post read from text
      // makes its own only on first need.
      const tessel::Twt& msg = t->MessageOnce(scratch);
      const auto& elems = msg.Elems();
      case_sizes.resize(elems.size());
      int64_t us;
      size_t body = MessageField(sizer.Twter(t->TwterRef().get())) + MessageField(sizer.DateTime(Created(msg), &us));
      for (size_t j = 0; j < elems.size(); ++j) {
        const tessel::Elem* e = elems[j].get();
        case_sizes[j] = e && Sizer::HasCase(*e) ? sizer.Case(*e) : kNoCase;
        body += MessageField(case_sizes[j] == kNoCase ? 0 : MessageField(case_sizes[j]));
      }
      entry(kTagTwts, body, [&] { w.Twt(*t, msg, elems, sizer, case_sizes); });
      scratch = nullptr;
      if (release_) (*release_)[i - twts_from].reset();
    }
    if (to > twts_from) {
      result.posts = to - std::max(from, twts_from);
      result.post_bytes = out.size() - before_posts;
    }
    result.problem = w.Problem();
    return result;
  }

 private:
  const Comments& preamble_;
  const std::vector<Ref<types::Twter>>& twters_;
  const types::Twts& twts_;
  types::Twts* release_ = nullptr;  // the same posts, to reset
};

// Joins the bytes of the encoder's ranges into the output, in range order,
// while the ranges are still being written: whichever thread finishes the
// range that the output waits for appends it, and every finished range
// after it, while the other threads go on writing. A range's buffer is
// emptied as soon as it is appended and taken up by a range that starts
// later, so that the output is never held twice and what the ranges hold
// stays a few ranges large; the last range is appended about when it is
// written, with nothing left to join on the calling thread.
//
// The output is reserved once, before the first append, for about what
// the ranges written so far say the whole will take, with a margin: the
// reserved pages are only address space until written, so a margin costs
// no memory. A registry whose later entries are larger than its earlier
// ones by more than the margin grows the output once more. (Large pages
// would save the faults of appending, but a fault that has to compact
// memory for one stalls the appending thread longer than all the small
// faults take.)
class RangeJoin {
 public:
  // The ranges of `entries`, of which those from `posts_from` on are twts.
  RangeJoin(const parallel::Pieces& ranges, size_t posts_from)
      : ranges_(ranges), posts_from_(posts_from), done_(ranges.count, false), bytes_(ranges.count) {}

  // A buffer for the next range: one that an appended range left.
  std::unique_ptr<RangeBytes> Buffer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return std::make_unique<RangeBytes>();
  }

  // Range `i` is written into `bytes`; `clean`: nothing went wrong, so
  // that its bytes belong in the output.
  void Finished(size_t i, std::unique_ptr<RangeBytes> bytes, const EncodeEntries::Outcome& o, bool clean) {
    std::unique_lock<std::mutex> lock(mu_);
    done_[i] = true;
    bytes_[i] = std::move(bytes);
    if (!clean) broken_ = true;
    if (o.posts) post_rate_ = std::max(post_rate_, Rate(o.post_bytes, o.posts));
    const size_t others = ranges_.End(i) - ranges_.Begin(i) - o.posts;
    if (others) other_rate_ = std::max(other_rate_, Rate(bytes_[i]->size() - o.post_bytes, others));
    if (appending_) return;  // that thread appends this range too, in turn
    appending_ = true;
    while (next_ < ranges_.count && done_[next_] && (broken_ || Reserved())) {
      std::unique_ptr<RangeBytes> b = std::move(bytes_[next_]);
      const bool keep = !broken_;
      // Buffers enough for the ranges in hand; one left over after ranges
      // piled up behind a slow one gives its pages back.
      const bool reuse = idle_.size() < kIdle;
      lock.unlock();
      if (keep && b->size()) Append(*b);
      if (reuse)
        b->Clear();
      else
        b.reset();
      lock.lock();
      if (b) idle_.push_back(std::move(b));
      ++next_;
    }
    appending_ = false;
  }

  // The output, once every range has finished; meaningless when a range
  // was not clean or there was no memory for it.
  std::string Take() { return std::move(out_); }
  bool NoMemory() const { return no_memory_; }

 private:
  void Append(const RangeBytes& b) {
    try {
      out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    } catch (const std::exception&) {
      Fail();
    }
  }
  // Nothing more is appended: there is no memory for the output.
  void Fail() {
    std::lock_guard<std::mutex> lock(mu_);
    no_memory_ = broken_ = true;
    std::string().swap(out_);
  }

  // Bytes per entry, in 1/16 of a byte.
  static size_t Rate(size_t bytes, size_t entries) { return (16 * bytes + entries - 1) / entries; }

  // Makes sure that the output can take the range at next_; false while
  // there is not yet enough to tell how large the output will be.
  bool Reserved() {
    const size_t need = out_.size() + bytes_[next_]->size();
    if (need > kMost) {  // the registry cannot be encoded: nothing to join
      broken_ = true;
      return true;
    }
    if (need <= out_.capacity()) return true;
    // Entries not written yet, posts and others apart.
    size_t posts = 0, others = 0;
    for (size_t k = 0; k < ranges_.count; ++k) {
      if (done_[k]) continue;
      const size_t from = ranges_.Begin(k), to = ranges_.End(k);
      const size_t p = to > posts_from_ ? to - std::max(from, posts_from_) : 0;
      posts += p;
      others += to - from - p;
    }
    if ((posts && !post_rate_) || (others && !other_rate_)) return false;
    size_t more = 0;
    for (size_t k = next_; k < ranges_.count; ++k)
      if (done_[k]) more += bytes_[k]->size();
    const double rest = (static_cast<double>(posts) * static_cast<double>(post_rate_) +
                         static_cast<double>(others) * static_cast<double>(other_rate_)) / 16;
    const double want = static_cast<double>(out_.size() + more) + rest * 1.25 + (1 << 20);
    try {
      out_.reserve(static_cast<size_t>(std::min(want, static_cast<double>(kMost))));
    } catch (const std::exception&) {
      no_memory_ = broken_ = true;
      std::string().swap(out_);
    }
    return true;
  }

  static constexpr size_t kMost = INT32_MAX;
  const size_t kIdle = 2 * size_t{parallel::Threads()} + 4;
  const parallel::Pieces ranges_;
  const size_t posts_from_;
  std::mutex mu_;
  std::vector<bool> done_;
  std::vector<std::unique_ptr<RangeBytes>> bytes_;  // finished, not yet appended
  std::vector<std::unique_ptr<RangeBytes>> idle_;
  size_t next_ = 0;  // the range the output waits for
  bool appending_ = false;
  bool broken_ = false;
  bool no_memory_ = false;
  size_t post_rate_ = 0, other_rate_ = 0;
  std::string out_;
};

// Entries per range of the encoder: a registry of fewer is written on the
// calling thread. A range of posts takes a few milliseconds, so that the
// threads finish within about that of each other.
constexpr size_t kEncodeGrain = 1024;
// Bytes per range of the decoder: an input smaller than this is decoded on
// the calling thread.
constexpr size_t kDecodeGrain = size_t{1} << 20;

// Where a range of the decoder starts: the tag of its first entry, and how
// many entries of each list (by field number) come before it.
struct Cut {
  const uint8_t* at;
  size_t before[4];
};

// The posts, authors and preamble of a registry, filled range by range:
// each range writes the slots of its own entries.
struct DecodedLists {
  Comments preamble;
  std::vector<Ref<types::Twter>> twters;
  types::Twts twts;
};

// The first bad entry that any range has met so far (its byte offset);
// ranges skip the entries after it.
class FirstBad {
 public:
  size_t Get() const { return at_.load(std::memory_order_relaxed); }
  void Lower(size_t at) {
    size_t seen = at_.load(std::memory_order_relaxed);
    while (at < seen && !at_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<size_t> at_{SIZE_MAX};
};

// Makes this thread's heap ready for about `bytes` of new blocks. A
// thread other than the first allocates from a heap of its own that the C
// library grows page by page, one mprotect call each time, and those calls
// wait for one another across threads: building a model of hundreds of
// megabytes on many threads spent a third of its time there. Blocks just
// below the size that would be mapped apart grow it in fewer, larger
// steps; freed, they leave the heap's size in place (the pages are given
// back, the growth need not be repeated). Once per thread.
void WarmHeap(size_t bytes) {
  thread_local bool warm = false;
  if (warm) return;
  warm = true;
  constexpr size_t kBlock = 120 << 10;    // below the smallest mmap threshold
  constexpr size_t kMost = size_t{56} << 20;  // within one heap of 64 MiB
  std::vector<void*> blocks(std::min(bytes, kMost) / kBlock);
  for (auto& b : blocks) b = std::malloc(kBlock);
  for (void* b : blocks) std::free(b);  // in order: they merge, then go back at once
}

// What a thread keeps from one range to the next: an arena for the
// messages and a decoder that remembers the authors it has met.
struct RangeContext {
  explicit RangeContext(SharedAuthors* shared) : decoder(shared) {}
  RecycledArena arena;
  Decoder decoder;
};

// The contexts of one decode: a range takes one that no other range is
// using, so there are no more than threads.
class RangeContexts {
 public:
  explicit RangeContexts(SharedAuthors* shared) : shared_(shared) {}
  std::unique_ptr<RangeContext> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return std::make_unique<RangeContext>(shared_);
  }
  void Give(std::unique_ptr<RangeContext> c) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(c));
  }

 private:
  SharedAuthors* shared_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RangeContext>> idle_;
};

// How much of a range's input is decoded before `done` hears of it. A
// range of the default size is told of about when it ends; a larger one
// (a big grain, or one huge entry) gives its bytes back as it goes, so
// that a decode on few threads still does not hold the whole input.
constexpr size_t kDoneStep = size_t{1} << 20;

// Decodes the entries of one range into their slots of `lists`. Returns
// the error of the range's first bad entry and sets `bad_at` to its
// offset; stops early at an entry after one that `first_bad` knows of.
// Tells `done` of the bytes of the entries that are in the model.
Error DecodeRange(const uint8_t* begin, const Cut& cut, const uint8_t* to, RangeContext& context,
                  DecodedLists& lists, FirstBad& first_bad, size_t* bad_at, const DoneWith& done) {
  const uint8_t* told = cut.at;  // the range's bytes before this are reported
  auto tell = [&](const uint8_t* upto) {
    done(std::string_view(reinterpret_cast<const char*>(told), static_cast<size_t>(upto - told)));
    told = upto;
  };
  size_t index[4];
  std::copy(std::begin(cut.before), std::end(cut.before), index);
  RecycledArena& arena = context.arena;
  Decoder& decoder = context.decoder;
  Error err;
  bool stopped = false;
  const Error walk = WalkRegistry(begin, cut.at, to, [&](uint32_t field, const uint8_t* at, const uint8_t* body, size_t len) {
    const auto offset = static_cast<size_t>(at - begin);
    if (offset > first_bad.Get()) {
      stopped = true;
      return false;
    }
    const int n = static_cast<int>(len);
    const size_t i = index[field]++;
    switch (field) {
      case 1: {
        auto* m = gpb::Arena::CreateMessage<::Comment>(arena.get());
        if (!m->ParseFromArray(body, n))
          err = EntryError(begin, body, len, *::Comment::descriptor(), "preamble[" + std::to_string(i) + "]");
        else
          lists.preamble[i] = ToTessel(std::move(*m));
        break;
      }
      case 2: {
        auto* m = gpb::Arena::CreateMessage<::Twter>(arena.get());
        if (!m->ParseFromArray(body, n))
          err = EntryError(begin, body, len, *::Twter::descriptor(), "twters[" + std::to_string(i) + "]");
        else
          lists.twters[i] = ToTessel(std::move(*m));
        break;
      }
      default: {
        auto* m = gpb::Arena::CreateMessage<::Twt>(arena.get());
        if (!m->ParseFromArray(body, n))
          err = EntryError(begin, body, len, *::Twt::descriptor(), "twts[" + std::to_string(i) + "]");
        else
          lists.twts[i] = decoder.PendingPost(std::move(*m), body, len);
        break;
      }
    }
    arena.Reset();
    if (!err) {
      if (done && static_cast<size_t>(body + len - told) >= kDoneStep) tell(body + len);
      return true;
    }
    *bad_at = offset;
    first_bad.Lower(offset);
    return false;
  });
  if (walk && !err) {  // the first walk has passed these bytes already
    err = walk;
    *bad_at = static_cast<size_t>(cut.at - begin);
    first_bad.Lower(*bad_at);
  }
  // A walk stopped for a bad entry elsewhere has not decoded the rest.
  if (!err && !stopped && done && told < to) tell(to);
  return err;
}

}  // namespace

Result<std::string> EncodeRegistry(const TwtRegistry& registry) { return detail::EncodeRegistry(registry, kEncodeGrain); }

Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry) {
  return detail::EncodeRegistryReleasing(registry, kEncodeGrain);
}

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data) { return detail::DecodeRegistry(data, kDecodeGrain); }

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data, const DoneWith& done) {
  return detail::DecodeRegistry(data, kDecodeGrain, done);
}

namespace detail {

namespace {

Result<std::string> EncodeEntriesOf(const EncodeEntries& entries, size_t posts_from, size_t grain) {
  Init();
  const parallel::Pieces ranges = parallel::Split(entries.size(), grain);

  // Each range writes its bytes on its own; `done` sums those of the ranges
  // finished, for the ranges that start later to see the limit coming.
  std::vector<EncodeEntries::Outcome> outcomes(ranges.count);
  std::vector<size_t> sizes(ranges.count);
  std::atomic<size_t> done{0};
  RangeJoin join(ranges, posts_from);
  parallel::For(ranges.count, [&](size_t i) {
    std::unique_ptr<RangeBytes> bytes = join.Buffer();
    outcomes[i] = entries.Write(ranges.Begin(i), ranges.End(i), *bytes, done);
    sizes[i] = bytes->size();
    done.fetch_add(sizes[i], std::memory_order_relaxed);
    const auto& o = outcomes[i];
    const bool clean = !o.mismatch && !o.no_memory && o.problem.empty() && !bytes->Measured();
    join.Finished(i, std::move(bytes), o, clean);
  });
  size_t total = 0;
  for (size_t s : sizes) total += s;
  if (total > INT32_MAX)
    return Error("pb: cannot encode a registry of " + std::to_string(total) + " bytes: the limit is 2 GiB");
  const Error mismatch("pb: internal error: the registry's encoded size changed while it was written");
  for (const auto& o : outcomes)
    if (o.mismatch) return mismatch;
  for (const auto& o : outcomes)
    if (!o.problem.empty()) return Error("pb: cannot encode " + o.problem);
  for (const auto& o : outcomes)
    if (o.no_memory) return Error("pb: cannot encode a registry of " + std::to_string(total) + " bytes: out of memory");
  if (join.NoMemory())
    return Error("pb: cannot encode a registry of " + std::to_string(total) + " bytes: out of memory");
  std::string out = join.Take();
  if (out.size() != total) return mismatch;
  return out;
}

}  // namespace

Result<std::string> EncodeRegistry(const TwtRegistry& registry, size_t grain) {
  return EncodeEntriesOf(EncodeEntries(registry), registry.Preamble().size() + registry.Twters().size(), grain);
}

Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry, size_t grain) {
  return EncodeEntriesOf(EncodeEntries(registry, &registry.ReleasableTwts()),
                         registry.Preamble().size() + registry.Twters().size(), grain);
}

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data, size_t grain, const DoneWith& done) {
  Init();
  if (data.size() > INT32_MAX)
    return Error("pb: cannot decode " + std::to_string(data.size()) + " bytes: the limit is 2 GiB");
  const auto* begin = reinterpret_cast<const uint8_t*>(data.data());
  const auto* end = begin + data.size();
  grain = std::max<size_t>(grain, 1);

  // First walk: the top level is sound, how long each list will be, and
  // where ranges of about `grain` bytes start.
  size_t counts[4] = {0, 0, 0, 0};
  std::vector<Cut> cuts{Cut{begin, {0, 0, 0, 0}}};
  size_t next_cut = grain;
  if (Error e = WalkRegistry(begin, begin, end, [&](uint32_t field, const uint8_t* at, const uint8_t*, size_t) {
        const auto offset = static_cast<size_t>(at - begin);
        if (offset >= next_cut) {
          cuts.push_back(Cut{at, {counts[0], counts[1], counts[2], counts[3]}});
          next_cut = offset > SIZE_MAX - grain ? SIZE_MAX : offset + grain;
        }
        ++counts[field];
        return true;
      }))
    return e;

  DecodedLists lists;
  lists.preamble.resize(counts[1]);
  lists.twters.resize(counts[2]);
  lists.twts.resize(counts[3]);

  // Second walk, range by range: protobuf parses each entry (strings
  // checked for UTF-8); the model takes the parsed strings over. The
  // parser's own log line about bad UTF-8 is silenced: the error returned
  // says it.
  gpb::LogSilencer quiet;
  std::unique_ptr<SharedAuthors> shared;
  if (cuts.size() > 1) shared = std::make_unique<SharedAuthors>();
  RangeContexts contexts(shared.get());
  FirstBad first_bad;
  // The model takes about eight times the bytes it is decoded from.
  const size_t warm_bytes = 8 * data.size() / std::max<size_t>(1, std::min<size_t>(parallel::Threads(), cuts.size()));
  std::vector<Error> errors(cuts.size());
  std::vector<size_t> bad_at(cuts.size(), SIZE_MAX);
  parallel::For(cuts.size(), [&](size_t k) {
    if (cuts.size() > 1) WarmHeap(warm_bytes);
    if (static_cast<size_t>(cuts[k].at - begin) > first_bad.Get()) return;
    const uint8_t* to = k + 1 < cuts.size() ? cuts[k + 1].at : end;
    std::unique_ptr<RangeContext> context = contexts.Take();
    errors[k] = DecodeRange(begin, cuts[k], to, *context, lists, first_bad, &bad_at[k], done);
    contexts.Give(std::move(context));
  });
  // The error of the first bad entry in wire order.
  size_t first = cuts.size();
  for (size_t k = 0; k < cuts.size(); ++k)
    if (errors[k] && (first == cuts.size() || bad_at[k] < bad_at[first])) first = k;
  if (first < cuts.size()) return errors[first];
  return Ref<TwtRegistry>(
      NewTwtRegistry(std::move(lists.twters), std::move(lists.twts), std::move(lists.preamble)));
}

}  // namespace detail

#undef TESSEL_PB_TAKE

}  // namespace tessel::pb
