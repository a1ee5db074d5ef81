// The binary datum writer and reader of the "avro" codec, driven by the
// compiled form of the parsed schemas. Internal to twt-avro.
//
// Records are handled in a flat form: each record field is bound (by name,
// when the schema is compiled) to a slot of a small view of string views and
// numbers, or to an array that the caller supplies. The same walkers serve
// the record types of gen.h and the model's elements, so both write the same
// bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "twt-avro/gen.h"
#include "types/error.h"
#include "types/utf8.h"

namespace tessel::avro {

enum class Wire : uint8_t { Null, String, Int, Long, Record, Array, Union };

// The records this codec knows, by Avro full name. The element records are
// numbered as the element union's alternatives (Item in gen.h).
enum class Rec : uint8_t {
  Other = 0,
  Linesep = 2,
  Comment = 3,
  Mention = 4,
  Bangmention = 5,
  Hashtag = 6,
  Subject = 7,
  Link = 8,
  Code = 9,
  Twt = 10,
  Twter = 11,
  Registry = 12,
};

// Alternatives of the element union (the index of Item's alternatives).
inline constexpr int kAltNull = 0, kAltString = 1, kAlternatives = 10;

// One field of a compiled record: where its value lives in the flat view.
struct Slot {
  Wire wire;
  uint8_t slot;       // index into View::s (strings), View::n (numbers), or the array id
  const class Node* type;
  const char* label;  // "record.field", for errors
};

// A compiled schema node.
class Node {
 public:
  Wire wire = Wire::Null;
  Rec rec = Rec::Other;
  std::string name;                    // a record's full name
  std::vector<Slot> fields;            // a record's fields, in schema order
  const Node* items = nullptr;         // an array's items
  std::vector<const Node*> branches;   // a union's members, in order
  std::array<int8_t, kAlternatives> branch_of_alt{};  // union: member index per Item alternative
  std::vector<int8_t> alt_of_branch;   // union: Item alternative per member
  size_t min_size = 0;                 // the fewest bytes a value of this node takes
};

// The flat view of one record: its strings and numbers by slot.
struct View {
  std::string_view s[3];
  int64_t n[2] = {0, 0};
};

// Array ids of the records with arrays.
inline constexpr uint8_t kTwtMsg = 0;
inline constexpr uint8_t kRegTwts = 0, kRegTwters = 1, kRegPreamble = 2;

// String slots of each record (numbers: Link type / Code type / Twt created
// are n[0], Twt offset n[1]).
namespace slot {
inline constexpr uint8_t kCommentText = 0, kCommentKey = 1, kCommentValue = 2;
inline constexpr uint8_t kMentionName = 0, kMentionDomain = 1, kMentionTarget = 2;
inline constexpr uint8_t kBangName = 0, kBangTarget = 1;
inline constexpr uint8_t kTagTag = 0, kTagTarget = 1;
inline constexpr uint8_t kSubjectText = 0, kSubjectTag = 1, kSubjectTarget = 2;
inline constexpr uint8_t kLinkText = 0, kLinkTarget = 1, kLinkTitle = 2;
inline constexpr uint8_t kCodeText = 0;
inline constexpr uint8_t kTwtNick = 0, kTwtURI = 1, kTwtZone = 2;
inline constexpr uint8_t kTwterNick = 0, kTwterURI = 1;
}  // namespace slot

// The compiled registry schema (set up by InitSchemas in gen.cc); the
// nodes of its posts, authors, comments and message items hang below it.
const Node& RegistryLayout();

// The items of a post's message, for reading a kept message back.
inline const Node& MessageItems() {
  static const Node* const items = [] {
    const Node* found = nullptr;
    for (const Slot& f : RegistryLayout().fields)
      if (f.wire == Wire::Array && f.slot == kRegTwts)
        for (const Slot& g : f.type->items->fields)
          if (g.wire == Wire::Array && g.slot == kTwtMsg) found = g.type->items;
    return found;
  }();
  return *items;
}

// A message item as its union alternative's flat view, and back.
View ItemView(const Item& item);
Item ItemOf(int alt, const View& v);

// ---- numbers -------------------------------------------------------------

inline uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t UnZigZag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }
inline size_t VarLen(uint64_t u) {
  size_t n = 1;
  while (u >= 0x80) {
    u >>= 7;
    ++n;
  }
  return n;
}
inline bool FitsInt(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
// Writes `u` as a variable-length number at `p`, which it moves past it
// (at most ten bytes).
inline void PutVar(char*& p, uint64_t u) {
  while (u >= 0x80) {
    *p++ = static_cast<char>(u | 0x80);
    u >>= 7;
  }
  *p++ = static_cast<char>(u);
}

inline constexpr size_t kBlockItems = 100;

// ---- writing -------------------------------------------------------------

// Writes a datum in one pass into one buffer: each array block's header
// (its negated count and its byte size) is written after its items, into a
// gap of the width the previous block at the same depth needed; when the
// width differs, the block's items move. Nested blocks are small, so the
// moves stay in cache, and the data is walked once.
class GapWriter {
 public:
  explicit GapWriter(size_t capacity) { buf_.resize(capacity < 64 ? 64 : capacity); }
  void Str(std::string_view s) {
    Room(10 + s.size());
    Var(ZigZag(static_cast<int64_t>(s.size())));
    if (!s.empty()) std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void Long(int64_t v) {
    Room(10);
    Var(ZigZag(v));
  }
  void Int(int64_t v) {
    if (!FitsInt(v) && !bad_int_) {
      bad_int_ = true;
      bad_value_ = v;
    }
    Room(5);
    Var(ZigZag(static_cast<int32_t>(v)));
  }
  template <class F>
  void Array(size_t count, F&& item) {
    Blocks(0, count, item);
    End();
  }
  // Writes the blocks of the items [begin, end) of an array, without the 0
  // that ends it: pieces of one array written by separate writers, each
  // starting on a block boundary (a multiple of kBlockItems), join into the
  // bytes that Array writes.
  template <class F>
  void Blocks(size_t begin, size_t end, F&& item) {
    const size_t depth = depth_ < kDepths - 1 ? depth_ : kDepths - 1;
    ++depth_;
    for (size_t i = begin; i < end;) {
      const size_t k = end - i < kBlockItems ? end - i : kBlockItems;
      const uint64_t zk = ZigZag(-static_cast<int64_t>(k));
      const size_t guess = VarLen(zk) + size_width_[depth];
      Room(guess);
      const size_t head = len_;
      len_ += guess;
      const size_t body = len_;
      for (size_t j = 0; j < k; ++j) item(*this, i + j);
      const size_t size = len_ - body;
      const uint64_t zs = ZigZag(static_cast<int64_t>(size));
      const size_t width = VarLen(zk) + VarLen(zs);
      if (width != guess) {
        if (width > guess) Room(width - guess);
        std::memmove(buf_.data() + head + width, buf_.data() + body, size);
        len_ = head + width + size;
      }
      char* p = buf_.data() + head;
      PutVar(p, zk);
      PutVar(p, zs);
      size_width_[depth] = static_cast<uint8_t>(VarLen(zs));
      i += k;
    }
    --depth_;
  }
  // The 0 that ends an array.
  void End() {
    Room(1);
    buf_[len_++] = 0;
  }
  // What this writer wrote so far.
  const char* data() const { return buf_.data(); }
  // Takes over the first int out of range of a writer whose bytes follow
  // this one's, when this one has none.
  void TakeBadInt(const GapWriter& other) {
    if (other.bad_int_ && !bad_int_) {
      bad_int_ = true;
      bad_value_ = other.bad_value_;
    }
  }
  // Empties the writer for reuse, keeping its buffer.
  void Clear() {
    len_ = 0;
    depth_ = 0;
    bad_int_ = false;
    bad_value_ = 0;
  }
  size_t size() const { return len_; }
  bool bad_int() const { return bad_int_; }
  int64_t bad_value() const { return bad_value_; }
  std::string Take() {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  static constexpr size_t kDepths = 4;
  void Var(uint64_t u) {
    char* p = buf_.data() + len_;
    PutVar(p, u);
    len_ = static_cast<size_t>(p - buf_.data());
  }
  // Every value is written after a call of this: the check stays inline,
  // the growing does not.
  void Room(size_t n) {
    if (len_ + n > buf_.size()) [[unlikely]]
      Grow(n);
  }
  [[gnu::noinline]] void Grow(size_t n) { buf_.resize(std::max(2 * buf_.size(), len_ + n)); }
  std::string buf_;
  size_t len_ = 0;
  size_t depth_ = 0;
  uint8_t size_width_[kDepths] = {3, 2, 2, 2};
  bool bad_int_ = false;
  int64_t bad_value_ = 0;
};

// Writes a record's fields in schema order; `arrays(e, id, items)` writes
// the array field `id`.
template <class E, class Arrays>
void PutRecord(E& e, const Node& n, const View& v, Arrays&& arrays) {
  for (const Slot& f : n.fields) {
    switch (f.wire) {
      case Wire::String:
        e.Str(v.s[f.slot]);
        break;
      case Wire::Int:
        e.Int(v.n[f.slot]);
        break;
      case Wire::Long:
        e.Long(v.n[f.slot]);
        break;
      case Wire::Array:
        arrays(e, f.slot, *f.type->items);
        break;
      default:
        break;  // compiled schemas hold no other field types
    }
  }
}

inline constexpr auto kNoArrays = [](auto&, uint8_t, const Node&) {};

// Writes one message item: its union member index, then the member's value.
template <class E>
void PutItem(E& e, const Node& u, int alt, const View& v) {
  const int b = u.branch_of_alt[alt];
  e.Long(b);
  const Node& m = *u.branches[b];
  if (m.wire == Wire::String)
    e.Str(v.s[0]);
  else if (m.wire == Wire::Record)
    PutRecord(e, m, v, kNoArrays);
}

// Writes one datum; `put(e)` encodes it into `e`, a GapWriter presized to
// `capacity`. An int out of range is an error and no bytes.
template <class Put>
Result<std::string> Encode(Put&& put, size_t capacity = 64) {
  GapWriter w(capacity);
  put(w);
  if (w.bad_int()) return Error("avro: value " + std::to_string(w.bad_value()) + " does not fit an int field");
  return w.Take();
}

// ---- reading -------------------------------------------------------------

// A cursor over the input. Every read checks the bytes that remain; the
// first failure is kept and turned into an error text on demand.
class Cursor {
 public:
  explicit Cursor(std::string_view data)
      : begin_(reinterpret_cast<const uint8_t*>(data.data())), p_(begin_), end_(begin_ + data.size()) {}

  // A cursor that takes its strings' UTF-8 on trust: for bytes a checking
  // cursor has read already, or a walk whose failures only send the work
  // to one that checks.
  static Cursor Trusting(std::string_view data) {
    Cursor c(data);
    c.check_utf8_ = false;
    return c;
  }
  void TrustStrings() { check_utf8_ = false; }

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  bool Long(int64_t& v) {
    if (p_ < end_ && *p_ < 0x80) {  // the common one-byte case
      v = UnZigZag(*p_++);
      return true;
    }
    uint64_t u;
    if (!Var(u, 10)) return false;
    v = UnZigZag(u);
    return true;
  }

  bool Int(int64_t& v) {
    const size_t at = offset();
    uint64_t u;
    if (!Var(u, 5)) return false;
    if (u > UINT32_MAX) return Fail(kIntRange, at, static_cast<int64_t>(u));
    v = static_cast<int32_t>(static_cast<uint32_t>(u >> 1) ^ (0u - static_cast<uint32_t>(u & 1)));
    return true;
  }

  // A string, well-formed UTF-8 unless the cursor trusts its strings;
  // `label` names the field in the error.
  bool Str(std::string_view& s, const char* label) {
    const size_t at = offset();
    int64_t len;
    if (!Long(len)) return false;
    if (len < 0) return Fail(kNegativeLength, at, len);
    if (static_cast<uint64_t>(len) > remaining()) return Fail(kLengthBeyondInput, at, len);
    s = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    if (check_utf8_ && !utf8::Valid(s)) {
      fail_label_ = label;
      return Fail(kInvalidUTF8, at, len);
    }
    p_ += len;
    return true;
  }

  // A union member index; `alt` becomes the Item alternative of the member.
  bool Index(const Node& u, int& alt, const Node*& member) {
    const size_t at = offset();
    int64_t b;
    if (!Long(b)) return false;
    if (b < 0 || static_cast<uint64_t>(b) >= u.branches.size()) return Fail(kBadIndex, at, b);
    member = u.branches[static_cast<size_t>(b)];
    alt = u.alt_of_branch[static_cast<size_t>(b)];
    return true;
  }

  // Reads one block header of an array of `items`: `count` becomes the
  // block's item count (0 at the 0 that ends the array) and `size` its byte
  // size, or -1 when the block carries none. A count or size the input
  // cannot hold is refused here, before anything is reserved for it.
  bool BlockHeader(const Node& items, int64_t& count, int64_t& size) {
    const size_t at = offset();
    size = -1;
    if (!Long(count)) return false;
    if (count == 0) return true;
    if (count < 0) {
      if (count == INT64_MIN) return Fail(kBadCount, at, count);
      count = -count;
      const size_t size_at = offset();
      if (!Long(size)) return false;
      if (size < 0) return Fail(kNegativeSize, size_at, size);
      if (static_cast<uint64_t>(size) > remaining()) return Fail(kSizeBeyondInput, size_at, size);
    }
    // Every item takes at least min_size bytes (at least one in every
    // array of these schemas).
    const size_t least = items.min_size ? items.min_size : 1;
    if (static_cast<uint64_t>(count) > remaining() / least) return Fail(kCountBeyondInput, at, count);
    return true;
  }

  // Reads an array of `items`: blocks of any size with positive or negative
  // counts, up to the 0 that ends it. `block(count)` is told each block's
  // item count before its items (after checking it against the input);
  // `item()` reads one item and returns false on failure.
  template <class Block, class Item>
  bool Array(const Node& items, Block&& block, Item&& item) {
    for (;;) {
      int64_t count, size;
      if (!BlockHeader(items, count, size)) return false;
      if (count == 0) return true;
      const size_t from = offset();
      block(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i)
        if (!item()) return false;
      if (!BlockEnd(from, size)) return false;
    }
  }

  // Checks, after the items of a block that began at `from`, that they
  // took the block's byte size (-1: the block gave none).
  bool BlockEnd(size_t from, int64_t size) {
    if (size < 0 || offset() - from == static_cast<uint64_t>(size)) return true;
    fail_took_ = offset() - from;
    return Fail(kSizeMismatch, from, size);
  }

  // The input from `from` to `to` (offsets at most its size).
  std::string_view Bytes(size_t from, size_t to) const {
    return {reinterpret_cast<const char*>(begin_) + from, to - from};
  }

  // Moves over `n` bytes that the caller has checked are there.
  void Skip(size_t n) { p_ += n; }
  // Moves to `offset` bytes from the start of the input (at most its size).
  void Seek(size_t offset) { p_ = begin_ + offset; }

  // The number of items of the array of `items` that starts here, as far as
  // its blocks carry byte sizes that can hold their counts (anything else
  // ends the look-ahead); the cursor does not move. A hint for reserving:
  // it never exceeds what the input can hold.
  size_t PeekCount(const Node& items) const {
    Cursor c = *this;
    const size_t least = items.min_size ? items.min_size : 1;
    size_t total = 0;
    for (;;) {
      int64_t count, size;
      if (!c.Long(count) || count >= 0 || count == INT64_MIN) return total;
      if (!c.Long(size) || size < 0 || static_cast<uint64_t>(size) > c.remaining()) return total;
      if (static_cast<uint64_t>(-count) > static_cast<uint64_t>(size) / least) return total;
      total += static_cast<size_t>(-count);
      c.p_ += size;
    }
  }

  // The error text of the first failure.
  Error error() const;

 private:
  enum Failure : uint8_t {
    kNone,
    kEnd,
    kOverlong,
    kIntRange,
    kNegativeLength,
    kLengthBeyondInput,
    kBadIndex,
    kBadCount,
    kNegativeSize,
    kSizeBeyondInput,
    kCountBeyondInput,
    kInvalidUTF8,
    kSizeMismatch,
  };

  bool Fail(Failure f, size_t at, int64_t value) {
    if (fail_ == kNone) {
      fail_ = f;
      fail_at_ = at;
      fail_value_ = value;
    }
    return false;
  }

  // A variable-length number of at most `max_bytes` bytes.
  bool Var(uint64_t& u, int max_bytes) {
    const size_t at = offset();
    u = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ == end_) return Fail(kEnd, at, 0);
      const uint8_t b = *p_++;
      if (i == 9 && b > 1) return Fail(kOverlong, at, 0);  // beyond 64 bits
      u |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return true;
    }
    return Fail(kOverlong, at, 0);
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  Failure fail_ = kNone;
  bool check_utf8_ = true;
  size_t fail_at_ = 0;
  int64_t fail_value_ = 0;
  const char* fail_label_ = "";  // kInvalidUTF8: the field
  size_t fail_took_ = 0;         // kSizeMismatch: the bytes the items took
};

// Makes room in a list for `more` items that are about to come, growing
// it geometrically (arrays may arrive in many small blocks).
template <class V>
void Grow(V& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Reads a record's fields in schema order into `v`; `arrays(c, id, items)`
// reads the array field `id`.
template <class Arrays>
bool GetRecord(Cursor& c, const Node& n, View& v, Arrays&& arrays) {
  for (const Slot& f : n.fields) {
    switch (f.wire) {
      case Wire::String:
        if (!c.Str(v.s[f.slot], f.label)) return false;
        break;
      case Wire::Int:
        if (!c.Int(v.n[f.slot])) return false;
        break;
      case Wire::Long:
        if (!c.Long(v.n[f.slot])) return false;
        break;
      case Wire::Array:
        if (!arrays(c, f.slot, *f.type->items)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

inline constexpr auto kNoArraysIn = [](Cursor&, uint8_t, const Node&) { return true; };

// The label of a message item that is a bare string.
inline constexpr const char* kMessageString = "twt.msg string";

// Reads one message item; `alt` is its Item alternative and `v` its fields.
inline bool GetItem(Cursor& c, const Node& u, int& alt, View& v) {
  const Node* m;
  if (!c.Index(u, alt, m)) return false;
  if (m->wire == Wire::String) return c.Str(v.s[0], kMessageString);
  if (m->wire == Wire::Record) return GetRecord(c, *m, v, kNoArraysIn);
  return true;
}

// Walks over one value of `n` without building anything, with every check
// of the readers above; false (and the cursor's failure) on bad input.
// `label` names a string value in the error.
inline bool SkipValue(Cursor& c, const Node& n, const char* label = kMessageString) {
  switch (n.wire) {
    case Wire::Null:
      return true;
    case Wire::String: {
      std::string_view s;
      return c.Str(s, label);
    }
    case Wire::Int: {
      int64_t v;
      return c.Int(v);
    }
    case Wire::Long: {
      int64_t v;
      return c.Long(v);
    }
    case Wire::Record:
      for (const Slot& f : n.fields)
        if (!SkipValue(c, *f.type, f.label)) return false;
      return true;
    case Wire::Array:
      for (;;) {
        int64_t count, size;
        if (!c.BlockHeader(*n.items, count, size)) return false;
        if (count == 0) return true;
        const size_t from = c.offset();
        for (int64_t i = 0; i < count; ++i)
          if (!SkipValue(c, *n.items)) return false;
        if (!c.BlockEnd(from, size)) return false;
      }
    case Wire::Union: {
      int alt;
      const Node* m;
      return c.Index(n, alt, m) && SkipValue(c, *m);
    }
  }
  return false;
}

}  // namespace tessel::avro
