// The second builder of the codec's buffers: one piece of a buffer written
// back to front into pages of its own, byte for byte as the FlatBuffers
// library's builder lays it out, then placed where the pieces below it end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/pages.h"
#include "twt-fbs/wire.h"

namespace tessel::fbs {


// Vtables by their bytes: each one's number in a list, plus one (0 while it
// has none).
class vtableTable {
 public:
  uint32_t& Find(const vtableKey& key) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (s.id == 0) {
        s.key = key;
        ++used_;
        return s.id;
      }
      if (s.key[0] == key[0] && s.key[1] == key[1]) return s.id;
    }
  }

 private:
  struct slot {
    vtableKey key{};
    uint32_t id = 0;
  };
  static size_t hash(const vtableKey& k) {
    return static_cast<size_t>(((k[0] * 0x9e3779b97f4a7c15ULL) ^ k[1]) * 0xff51afd7ed558ccdULL >> 20);
  }
  void grow();
  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

// Pages for one piece of the buffer, written from their end backwards:
// taken from the encoding's region, or mapped for the piece alone. One
// region for all the pieces of an encoding, cut in the order the ranges are
// taken, keeps the pieces of consecutive ranges next to each other, so that
// those already joined go back in one call per stretch: mapping and
// unmapping each piece alone takes the process's address-space lock for
// writing every time, which stalls every other thread's page faults. Either way they go
// back to the system as soon as the piece is dropped: the heap would keep
// them, and the pieces and the joined buffer would then both count until
// the process ends.
class pageBlock {
 public:
  pageBlock() = default;
  explicit pageBlock(size_t n, pages::Region* region = nullptr);
  pageBlock(pageBlock&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(o.mapped_) {}
  pageBlock& operator=(pageBlock&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(mapped_, o.mapped_);
    return *this;
  }
  ~pageBlock();
  uint8_t* begin() const { return p_; }
  uint8_t* end() const { return p_ + size_; }
  size_t size() const { return size_; }
  // Whether the pages are a region's (false: mapped alone).
  bool InRegion() const { return p_ && !mapped_; }
  // Forgets pages of a region that the caller has handed back already.
  void Forget() {
    if (!mapped_) p_ = nullptr;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = true;
};

// Builds one piece of a buffer back to front with the layout of the
// FlatBuffers library's builder, byte for byte (so that a registry has
// the bytes every writer of the schema with that builder gives it):
// each string, table and vector aligned as that builder aligns it, default
// scalars left out, and a table's vtable shared with an earlier equal one.
// Offsets are sizes of the buffer when the item was finished, as there,
// counted from the start assumed for the piece. A table's distance to its
// vtable is left to Place, which knows where the piece and the vtables
// below it lie.
class bufferBuilder {
 public:
  // A piece assumed to start once `base` bytes are written, with the
  // vtables `known` written below it; `minAlign` is the largest alignment
  // of what lies below.
  bufferBuilder(size_t base, size_t capacity, const std::vector<vtableKey>& known, size_t minAlign = 1,
                pages::Region* region = nullptr)
      : base_(base), size_(base), minAlign_(minAlign), mem_(capacity + kSlack, region) {
    for (const vtableKey& k : known) {
      uint32_t& id = vtables_.Find(k);
      if (id != 0) continue;
      vts_.push_back({k, 0, false, false});
      id = static_cast<uint32_t>(vts_.size());
    }
  }

  // The size the buffer has so far, as assumed.
  size_t GetSize() const { return size_; }
  // The bytes of this piece.
  size_t Written() const { return size_ - base_; }
  size_t MinAlign() const { return minAlign_; }

  uint32_t CreateString(const char* s, size_t n) {
    trackAlign(4);
    const size_t pad = padding(size_ + n + 1, 4);
    uint8_t* p = space(4 + n + 1 + pad);
    // The terminator and padding (1 to 4 bytes) as the last 4 bytes of the
    // item, stored before the length and bytes that may overlap them.
    store<uint32_t>(p + n + 1 + pad, 0);
    store<uint32_t>(p, static_cast<uint32_t>(n));
    if (n != 0) std::memcpy(p + 4, s, n);
    return static_cast<uint32_t>(size_);
  }

  void StartTable() {
    start_ = size_;
    fieldCount_ = 0;
    maxField_ = 0;
  }

  void AddOffset(fb::voffset_t field, uint32_t off) {
    if (off == 0) return;  // absent: not stored
    align(4);
    const auto rel = static_cast<uint32_t>(size_ - off + 4);
    store<uint32_t>(space(4), rel);
    crossing(off);
    track(field);
  }

  template <class T>
  void AddScalar(fb::voffset_t field, T value, T otherwise) {
    if (value == otherwise) return;  // a default is not stored
    align(sizeof(T));
    store<T>(space(sizeof(T)), value);
    track(field);
  }

  uint32_t EndTable() {
    align(4);
    store<int32_t>(space(4), 0);  // the distance to the vtable, filled by Place
    const size_t at = size_;
    const fb::voffset_t vtSize = std::max<fb::voffset_t>(static_cast<fb::voffset_t>(maxField_ + 2), 4);
    // The entries go straight into the words of the key: storing them one
    // by one and reading them back as words would wait on every store.
    uint64_t low = uint64_t{vtSize} | uint64_t{static_cast<fb::voffset_t>(at - start_)} << 16, high = 0;
    for (size_t i = 0; i < fieldCount_; ++i) {
      const unsigned entry = fields_[i].id / 2u;
      const uint64_t v = static_cast<fb::voffset_t>(at - fields_[i].off);
      if (entry < 4)
        low |= v << (16 * entry);
      else
        high |= v << (16 * (entry - 4));
    }
    return ended(at, {low, high}, vtSize);
  }

  // The most common tables in one step each, the bytes those of
  // StartTable, the adds and EndTable: a table of one offset at field 4
  // (Text), of two at fields 4 and 6 (Twter, Mention, Tag ...) and a Msg
  // (its type byte at field 4, its member at field 6). Each is written so
  // only where it starts 4-aligned with every offset present, which is
  // where the tables after their strings and members start; elsewhere the
  // general steps write it.
  uint32_t OneOffsetTable(uint32_t first) {
    if ((size_ & 3) != 0 || first == 0) {
      StartTable();
      AddOffset(4, first);
      return EndTable();
    }
    trackAlign(4);
    const size_t start = size_;
    uint8_t* const p = space(8);
    store<uint32_t>(p + 4, static_cast<uint32_t>(start - first + 4));
    crossing(first, start + 4);
    store<int32_t>(p, 0);
    return shaped(start + 8, {6 | 8u << 16 | uint64_t{4} << 32, 0}, 6, oneId_);
  }
  uint32_t TwoOffsetTable(uint32_t first, uint32_t second) {
    if ((size_ & 3) != 0 || first == 0 || second == 0) {
      StartTable();
      AddOffset(4, first);
      AddOffset(6, second);
      return EndTable();
    }
    trackAlign(4);
    const size_t start = size_;
    uint8_t* const p = space(12);
    store<uint32_t>(p + 8, static_cast<uint32_t>(start - first + 4));
    crossing(first, start + 4);
    store<uint32_t>(p + 4, static_cast<uint32_t>(start + 4 - second + 4));
    crossing(second, start + 8);
    store<int32_t>(p, 0);
    return shaped(start + 12, {8 | 12u << 16 | uint64_t{8} << 32 | uint64_t{4} << 48, 0}, 8, twoId_);
  }
  uint32_t MsgTable(uint8_t type, uint32_t member) {
    if (type == 0 || member == 0) {
      StartTable();
      AddScalar<uint8_t>(4, type, 0);
      AddOffset(6, member);
      return EndTable();
    }
    trackAlign(4);
    const size_t start = size_;
    const size_t pad = padding(start + 1, 4);
    // From the front: the distance to the vtable, the member's offset, the
    // padding and the type byte.
    uint8_t* const p = space(9 + pad);
    store<uint32_t>(p + 4 + pad, 0);  // the padding, before what overlaps it
    store<uint32_t>(p + 4, static_cast<uint32_t>(start + 1 + pad - member + 4));
    crossing(member, start + 5 + pad);
    p[8 + pad] = type;
    store<int32_t>(p, 0);
    const uint64_t low = 8 | uint64_t{9 + pad} << 16 | uint64_t{8 + pad} << 32 | uint64_t{4} << 48;
    return shaped(start + 9 + pad, {low, 0}, 8, msgId_[pad]);
  }

  void StartVector(size_t len) {
    if (len == 0) return;
    trackAlign(4);
    fill(padding(size_ + 4 * len, 4));
  }
  void PushOffset(uint32_t off) {
    align(4);
    // Taken before space() grows the size: the order in which a call's
    // arguments are evaluated is the compiler's.
    const auto rel = static_cast<uint32_t>(size_ - off + 4);
    store<uint32_t>(space(4), rel);
    crossing(off);
  }
  uint32_t EndVector(size_t len) {
    align(4);
    store<uint32_t>(space(4), static_cast<uint32_t>(len));
    return static_cast<uint32_t>(size_);
  }

  void Finish(uint32_t root) {
    fill(padding(size_ + 4, minAlign_));
    PushOffset(root);
  }

  // Notes that `n` bytes are about to be written; false once this piece
  // alone, wherever it starts, takes the buffer past `limit` with the small
  // tables that follow.
  bool Need(size_t n, size_t limit) {
    if (align8_) {
      needAbove_ = std::max(needAbove_, size_ + n);
      anyAbove_ = true;
    } else {
      needBelow_ = std::max(needBelow_, size_ + n);
      anyBelow_ = true;
    }
    // Placing can take back 4 bytes of padding.
    return Written() + n + kTableRoom <= limit + 4;
  }

  // The vtables this piece knows: each one's bytes, for one it wrote
  // where (as assumed), and whether a table uses it; Place takes their true
  // places in this order.
  struct vtableUse {
    vtableKey key;
    size_t at;
    bool own;
    bool used;
  };
  const std::vector<vtableUse>& Vtables() const { return vts_; }

  // Whether the bytes hold for a piece starting at `at`, vtables apart:
  // the padding everywhere depends on the start modulo 4 (or modulo 8 up
  // to the first 8-byte scalar, which Place makes good).
  bool Fits(size_t at) const { return at >= base_ && ((at - base_) & 3) == 0; }
  // How much the padding before the first 8-byte scalar grows (4) or
  // shrinks (-4) when the piece starts at `at`.
  ptrdiff_t Delta(size_t at) const {
    if (!align8_) return 0;
    return static_cast<ptrdiff_t>(padding(at + (align8At_ - base_), 8)) - static_cast<ptrdiff_t>(align8Pad_);
  }
  // The table holding the first 8-byte scalar counts that padding in its
  // size, so with another padding it has another vtable: the vtable it has
  // (its number in Vtables()) and the bytes of the one it has instead.
  size_t PaddedVtable() const { return tables_[align8Table_].vtable; }
  vtableKey PaddedKey(ptrdiff_t delta) const {
    vtableKey k = vts_[PaddedVtable()].key;
    k[0] += static_cast<uint64_t>(delta) << 16;  // the table size, the second entry
    return k;
  }

  // Whether the piece holds wherever it starts (modulo 4 as assumed)
  // when the vtables `placed` lie below it: it wrote no vtable, the ones it
  // uses are there, and so is the one for the table holding its first
  // 8-byte padding with the other padding.
  bool Settled(const std::vector<vtableKey>& placed) const;

  // Where an item at `d` (as assumed) lies when the piece starts at `at`.
  size_t Actual(size_t at, ptrdiff_t delta, size_t d) const {
    size_t out = at + (d - base_);
    if (align8_ && d > align8At_) out = static_cast<size_t>(static_cast<ptrdiff_t>(out) + delta);
    return out;
  }
  // The most that any room check asked for, for a piece at `at`: the
  // buffer then fits its limit if this and the small tables that follow do.
  size_t Demand(size_t at) const {
    const ptrdiff_t delta = Delta(at);
    size_t most = anyBelow_ ? at + (needBelow_ - base_) : 0;
    if (anyAbove_) most = std::max(most, Actual(at, delta, needAbove_));
    return most;
  }

  // Puts the piece where it starts at `at`, with vtable i of Vtables() at
  // vtableAt[i] (and, when the first 8-byte padding changes, the vtable of
  // the table holding it at vtableAt.back()): fills in the tables'
  // distances to their vtables and moves what lies above that padding.
  // Nothing is written after.
  void Place(size_t at, const std::vector<size_t>& vtableAt);

  // The pages holding the piece.
  pageBlock& Pages() { return mem_; }

  // The piece's bytes, once placed.
  std::string_view Bytes() const {
    return {reinterpret_cast<const char*>(mem_.end() - Written()), Written()};
  }

  // The most bytes of fixed-size tables written between two room checks.
  static constexpr size_t kTableRoom = 1024;

 private:
  static constexpr size_t kMaxFields = 4 * kVtableWords - 2;
  // Room kept in front of the bytes, for a padding that grows by 4.
  static constexpr size_t kSlack = 16;

  struct fieldAt {
    size_t off;
    fb::voffset_t id;
  };
  // A table (its offset within the piece) and the vtable it uses.
  struct tableAt {
    uint32_t at;
    uint32_t vtable;
  };

  template <class T>
  static void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));  // the buffer is little-endian, as is this machine
  }
  static size_t padding(size_t size, size_t alignment) { return (~size + 1) & (alignment - 1); }

  // `n` more bytes in front of those written.
  uint8_t* space(size_t n) {
    if (n + kSlack > mem_.size() - Written()) [[unlikely]]
      grow(n);
    size_ += n;
    return mem_.end() - Written();
  }

  [[gnu::noinline]] void grow(size_t n);

  void trackAlign(size_t a) { minAlign_ = std::max(minAlign_, a); }
  void fill(size_t n) {
    if (n == 0) return;
    uint8_t* const p = space(n);
    if (n > 8) {
      std::memset(p, 0, n);
      return;
    }
    // Paddings are short: 8 zero bytes ending where the padding does. What
    // they cover in front of it is free room (space() keeps kSlack of it),
    // which whatever is written there next fills.
    store<uint64_t>(p + n - 8, 0);
  }
  void align(size_t a) {
    trackAlign(a);
    const size_t pad = padding(size_, a);
    if (a == 8 && !align8_) {
      align8_ = true;
      align8At_ = size_;
      align8Pad_ = pad;
      align8Table_ = tables_.size();  // the table being written
    }
    fill(pad);
  }

  // An offset written above the first 8-byte padding to an item of this
  // piece below it changes with that padding; `end` is where the offset
  // ends (the size once it is written).
  void crossing(uint32_t off) { crossing(off, size_); }
  void crossing(uint32_t off, size_t end) {
    if (align8_ && off > base_ && off <= align8At_) crossing_.push_back(static_cast<uint32_t>(end - base_));
  }

  // Ends a table of a fixed shape, whose vtable's number `cached` keeps
  // once known: vtables are never forgotten, so the table of them need not
  // be asked again.
  uint32_t shaped(size_t at, const vtableKey& key, fb::voffset_t vtSize, uint32_t& cached) {
    if (cached != 0) return ended(at, key, vtSize, cached);
    uint32_t& id = vtables_.Find(key);
    const uint32_t made = ended(at, key, vtSize, id);
    cached = id;
    return made;
  }

  // Ends the table at `at` whose vtable has the bytes `key`, `vtSize` of
  // them: shares an equal vtable written before, or writes it.
  uint32_t ended(size_t at, const vtableKey& key, fb::voffset_t vtSize) { return ended(at, key, vtSize, vtables_.Find(key)); }
  // The same with `id` the vtable's number in vts_ plus one (0: none yet),
  // as the table of vtables holds it or as a shape's own cache of it.
  uint32_t ended(size_t at, const vtableKey& key, fb::voffset_t vtSize, uint32_t& id) {
    if (id == 0) {
      std::memcpy(space(vtSize), key.data(), vtSize);  // little-endian, as the buffer
      vts_.push_back({key, size_, true, true});
      id = static_cast<uint32_t>(vts_.size());
    } else {
      vts_[id - 1].used = true;
    }
    tables_.push_back({static_cast<uint32_t>(at - base_), id - 1});
    return static_cast<uint32_t>(at);
  }

  void track(fb::voffset_t field) {
    fields_[fieldCount_++] = fieldAt{size_, field};
    maxField_ = std::max(maxField_, field);
  }

  size_t base_;
  size_t size_;
  size_t minAlign_;
  pageBlock mem_;
  size_t start_ = 0;
  fieldAt fields_[kMaxFields];
  size_t fieldCount_ = 0;
  fb::voffset_t maxField_ = 0;
  vtableTable vtables_;
  // The vtables' numbers of the fixed shapes (0: not known yet): a Msg by
  // its padding, and the tables of one and of two offsets.
  uint32_t msgId_[4] = {}, oneId_ = 0, twoId_ = 0;
  std::vector<vtableUse> vts_;
  std::vector<tableAt> tables_;
  // The first 8-byte padding: whether there is one, the size before it and
  // its bytes.
  bool align8_ = false;
  size_t align8At_ = 0;
  size_t align8Pad_ = 0;
  size_t align8Table_ = 0;          // the table holding it, in tables_
  std::vector<uint32_t> crossing_;  // offsets within the piece of such offsets
  // The most that room checks asked for below and above that padding.
  size_t needBelow_ = 0, needAbove_ = 0;
  bool anyBelow_ = false, anyAbove_ = false;
};

}  // namespace tessel::fbs
