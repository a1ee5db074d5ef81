// The "fbs" codec. The writer's order of strings, tables and vectors fixes
// the bytes of the buffer, so it is kept exactly: for every post its
// author, its timestamp, its elements (each member table, then its Msg),
// the msg vector and the Twt table; then the twts, twters and preamble
// vectors and the root. Every vector is filled first item first, so the
// finished vector holds the items last first; the reader turns them back.
#include "twt-fbs/helper.h"

#include <flatbuffers/flatbuffers.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tessel/arena.h"
#include "tessel/ast.h"
#include "tessel/parallel.h"
#include "twt-fbs/tessel_generated.h"

namespace tessel::fbs {
namespace {

namespace fb = ::flatbuffers;

// ---------------------------------------------------------------- writing
//
// The posts are written in ranges on the threads, each range into a piece
// of its own, and the pieces are joined in order. What one range's bytes
// depend on outside the range is little: where the range starts modulo 8
// (the padding before an 8-byte scalar is counted from the buffer's end),
// which vtables were written below it (a vtable is written at its first
// use only), and the distances from its tables to their vtables. So a
// range is written assuming a start (the true one when the ranges below it
// are placed already, else 0) and the vtables the ranges below it were
// seen to write; once the ranges below it are placed, its distances to the
// vtables are filled in, and a start that differs by 4 modulo 8 is made
// good by moving the bytes above its first 8-byte padding (the table
// holding that padding counts it in its size, so it then takes the vtable
// of the other size, which must lie below the range). A range that assumed
// wrongly otherwise (a vtable that a range below it wrote first, a start
// off by 2 modulo 4) is written again from its true start, so its posts
// are released, when they are, only once that can no longer happen.

// A vtable's bytes, zero past its end; tables of this schema have at most
// four fields, so a vtable takes at most 12 bytes.
constexpr size_t kVtableWords = 2;
using vtableKey = std::array<uint64_t, kVtableWords>;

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
  void grow() {
    std::vector<slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.id == 0) continue;
      size_t i = hash(s.key) & mask_;
      while (slots_[i].id != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

size_t pageSize() {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Hands the whole pages within [from, to) back to the system.
void dropPages(uint8_t* from, uint8_t* to) {
  const auto page = static_cast<uintptr_t>(pageSize());
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// Address space reserved once for the pieces of one encoding, cut in the
// order the ranges are taken, so that the pieces of consecutive ranges lie
// next to each other and those already joined go back to the system in
// one call per stretch. Mapping and unmapping each piece alone takes the
// process's address-space lock for writing every time, which stalls every
// other thread's page faults, and each unmapping interrupts every thread.
class pieceRegion {
 public:
  explicit pieceRegion(size_t reserve) {
    if (pageSize() == 0 || (pageSize() & (pageSize() - 1)) != 0) return;
    size_ = (reserve + pageSize() - 1) / pageSize() * pageSize();
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return;
    }
    p_ = static_cast<uint8_t*>(p);
  }
  pieceRegion(const pieceRegion&) = delete;
  pieceRegion& operator=(const pieceRegion&) = delete;
  ~pieceRegion() {
    if (p_) munmap(p_, size_);
  }

  // `n` bytes (whole pages) above every block taken before; null once the
  // region is spent.
  uint8_t* Take(size_t n) {
    n = (n + pageSize() - 1) / pageSize() * pageSize();
    if (!p_ || n > size_ - used_) return nullptr;
    uint8_t* b = p_ + used_;
    used_ += n;
    return b;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

// Pages for one piece of the buffer, written from their end backwards:
// taken from a region, or mapped for the piece alone. Either way they go
// back to the system as soon as the piece is dropped: the heap would keep
// them, and the pieces and the joined buffer would then both count until
// the process ends.
class pageBlock {
 public:
  pageBlock() = default;
  explicit pageBlock(size_t n, pieceRegion* region = nullptr) {
    size_ = (std::max<size_t>(n, 1) + pageSize() - 1) / pageSize() * pageSize();
    if (region && (p_ = region->Take(size_))) {
      mapped_ = false;
      return;
    }
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<uint8_t*>(p);
  }
  pageBlock(pageBlock&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(o.mapped_) {}
  pageBlock& operator=(pageBlock&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(mapped_, o.mapped_);
    return *this;
  }
  ~pageBlock() {
    if (!p_) return;
    if (mapped_)
      munmap(p_, size_);
    else
      dropPages(p_, p_ + size_);
  }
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
// FlatBuffers library's builder, byte for byte (the buffers this codec
// wrote before, and those of other writers of the schema, stay the same):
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
                pieceRegion* region = nullptr)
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
  size_t Base() const { return base_; }
  size_t MinAlign() const { return minAlign_; }

  uint32_t CreateString(const char* s, size_t n) {
    trackAlign(4);
    const size_t pad = padding(size_ + n + 1, 4);
    uint8_t* p = space(4 + n + 1 + pad);
    store<uint32_t>(p, static_cast<uint32_t>(n));
    if (n != 0) std::memcpy(p + 4, s, n);
    std::memset(p + 4 + n, 0, 1 + pad);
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
    const vtableKey key = {low, high};
    uint32_t& id = vtables_.Find(key);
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
  bool Settled(const std::vector<vtableKey>& placed) const {
    auto there = [&](const vtableKey& k) { return std::find(placed.begin(), placed.end(), k) != placed.end(); };
    for (const vtableUse& v : vts_)
      if (v.own || (v.used && !there(v.key))) return false;
    return !align8_ || there(PaddedKey(align8Pad_ == 0 ? 4 : -4));
  }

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
  void Place(size_t at, const std::vector<size_t>& vtableAt) {
    const ptrdiff_t delta = Delta(at);
    uint8_t* const end = mem_.end();
    if (delta != 0) {
      const size_t below = align8At_ - base_;
      const size_t above = Written() - below - align8Pad_;
      uint8_t* const from = end - Written();
      std::memmove(from - delta, from, above);
      const size_t pad = static_cast<size_t>(static_cast<ptrdiff_t>(align8Pad_) + delta);
      std::memset(end - below - pad, 0, pad);
    }
    for (size_t i = 0; i < tables_.size(); ++i) {
      const tableAt& t = tables_[i];
      const size_t d = Actual(at, delta, base_ + t.at);
      const size_t vt = delta != 0 && i == align8Table_ ? vtableAt.back() : vtableAt[t.vtable];
      store<int32_t>(end - (d - at), static_cast<int32_t>(vt) - static_cast<int32_t>(d));
    }
    for (const uint32_t s : crossing_) {
      uint8_t* const p = end - (Actual(at, delta, base_ + s) - at);
      uint32_t v;
      std::memcpy(&v, p, sizeof v);
      store<uint32_t>(p, static_cast<uint32_t>(static_cast<ptrdiff_t>(v) + delta));
    }
    size_ = at + static_cast<size_t>(static_cast<ptrdiff_t>(Written()) + delta);
    base_ = at;
    align8_ = false;
    std::vector<tableAt>().swap(tables_);
    std::vector<uint32_t>().swap(crossing_);
  }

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

  [[gnu::noinline]] void grow(size_t n) {
    pageBlock next(std::max(2 * mem_.size(), Written() + n + kSlack + 4096));
    std::memcpy(next.end() - Written(), mem_.end() - Written(), Written());
    mem_ = std::move(next);
  }

  void trackAlign(size_t a) { minAlign_ = std::max(minAlign_, a); }
  void fill(size_t n) {
    if (n != 0) std::memset(space(n), 0, n);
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
  // piece below it changes with that padding.
  void crossing(uint32_t off) {
    if (align8_ && off > base_ && off <= align8At_) crossing_.push_back(static_cast<uint32_t>(size_ - base_));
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

// Writes the tables of posts, or of the lists and root that follow them,
// into one piece.
class pieceWriter {
 public:
  pieceWriter(size_t base, size_t capacity, const std::vector<vtableKey>& known, size_t limit, size_t minAlign = 1,
              pieceRegion* region = nullptr)
      : limit_(limit), fbb_(base, capacity, known, minAlign, region) {}

  static constexpr size_t kNone = SIZE_MAX;

  // Writes posts [begin, end); stops at a post that is not the library's
  // own record (FailedAt) or once the piece alone is too large (Full).
  void Posts(const types::Twts& twts, size_t begin, size_t end) {
    at_.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const ::tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
      if (!t) {
        failed_ = i;
        return;
      }
      // A post that keeps its message unread is read into a scratch post
      // that lives only while the post is written, so that encoding leaves
      // the registry as small as it was.
      Ref<::tessel::Twt> scratch;
      at_.push_back(twt(*t, t->MessageOnce(scratch)));
      if (full_) return;
    }
  }

  // Writes the twts vector of the posts at `posts` (in the buffer), the
  // twters and preamble lists and the root, and finishes the buffer.
  void Lists(const ::tessel::TwtRegistry& reg, const std::vector<uint32_t>& posts) {
    const uint32_t twtsVec = vector(posts);
    const auto& authors = reg.Twters();
    std::vector<uint32_t> twters;
    twters.reserve(authors.size());
    for (const auto& a : authors) {
      twters.push_back(twter(a.get()));
      if (full_) return;
    }
    const uint32_t twtersVec = vector(twters);
    const auto& comments = reg.Preamble();
    std::vector<uint32_t> preamble;
    preamble.reserve(comments.size());
    for (const auto& c : comments) {
      preamble.push_back(comment(c.get()));
      if (full_) return;
    }
    const uint32_t preambleVec = vector(preamble);
    if (full_) return;
    fbb_.StartTable();
    fbb_.AddOffset(TwtRegistry::VT_TWTS, twtsVec);
    fbb_.AddOffset(TwtRegistry::VT_TWTERS, twtersVec);
    fbb_.AddOffset(TwtRegistry::VT_PREAMBLE, preambleVec);
    fbb_.Finish(fbb_.EndTable());
  }

  bufferBuilder& Builder() { return fbb_; }
  // The posts' Twt tables, as assumed.
  const std::vector<uint32_t>& PostsAt() const { return at_; }
  size_t FailedAt() const { return failed_; }
  bool Full() const { return full_; }

 private:
  // Notes that `n` bytes are about to be written; once the piece alone is
  // too large, writing stops.
  bool room(size_t n) {
    if (!full_ && !fbb_.Need(n, limit_)) full_ = true;
    return !full_;
  }

  // Every string is written, an empty one too, and none is shared.
  uint32_t str(const std::string& s) {
    if (!room(s.size())) return 0;
    return fbb_.CreateString(s.data(), s.size());
  }

  uint32_t vector(const std::vector<uint32_t>& items) {
    if (!room(4 * items.size())) return 0;
    fbb_.StartVector(items.size());
    for (const uint32_t o : items) fbb_.PushOffset(o);
    return fbb_.EndVector(items.size());
  }

  // A table of two strings (Twter, Mention, BangMention, Tag), written
  // after both strings.
  uint32_t pair(uint32_t first, uint32_t second) {
    fbb_.StartTable();
    fbb_.AddOffset(4, first);
    fbb_.AddOffset(6, second);
    return fbb_.EndTable();
  }

  uint32_t twter(const types::Twter* t) {
    static const std::string empty;
    const uint32_t nick = str(t ? t->Nick : empty);
    const uint32_t uri = str(t ? t->URI : empty);
    static_assert(Twter::VT_NICK == 4 && Twter::VT_URI == 6);
    return pair(nick, uri);
  }

  uint32_t created(const Ref<::tessel::DateTime>& dt) {
    static const Time zero;
    const Time& t = dt ? dt->Instant() : zero;
    fbb_.StartTable();
    fbb_.AddScalar<int64_t>(DateTime::VT_TIMESTAMP, t.UnixMilli(), 0);
    fbb_.AddScalar<int16_t>(DateTime::VT_OFFSET, static_cast<int16_t>(t.Offset()), 0);  // the low 16 bits
    return fbb_.EndTable();
  }

  // `message`: the post to read the message of `post` from (itself, or
  // its message read into a post of its own).
  uint32_t twt(const ::tessel::Twt& post, const ::tessel::Twt& message) {
    if (!room(0)) return 0;
    const uint32_t author = twter(post.TwterRef().get());
    // A post read from a text may make its timestamp only with its
    // elements; the message read apart has its own, equal one. A message
    // read apart by a reader that keeps no timestamp leaves it to the post.
    const Ref<::tessel::DateTime>& stamp = message.Timestamp() ? message.Timestamp() : post.Timestamp();
    const uint32_t when = created(stamp);
    const auto& elems = message.Elems();
    msgs_.clear();
    msgs_.reserve(elems.size());
    for (const auto& e : elems) {
      msgs_.push_back(elem(e));
      if (full_) return 0;
    }
    const uint32_t list = vector(msgs_);
    fbb_.StartTable();
    fbb_.AddOffset(Twt::VT_TWTER, author);
    fbb_.AddOffset(Twt::VT_CREATED, when);
    fbb_.AddOffset(Twt::VT_MSG, list);
    return fbb_.EndTable();
  }

  uint32_t msg(Elem tag, uint32_t member) {
    fbb_.StartTable();
    fbb_.AddScalar<uint8_t>(Msg::VT_ELEM_TYPE, static_cast<uint8_t>(tag), 0);
    fbb_.AddOffset(Msg::VT_ELEM, member);
    return fbb_.EndTable();
  }

  uint32_t emptyTable() {
    fbb_.StartTable();
    return fbb_.EndTable();
  }

  uint32_t comment(const ::tessel::Comment* c) {
    static const ::tessel::Comment none("", "", "");
    if (!c) c = &none;
    const uint32_t text = str(c->Text());
    uint32_t key = 0, value = 0;
    const bool kv = !c->KeyRef().empty();
    if (kv) {
      key = str(c->KeyRef());
      value = str(c->Value());
    }
    fbb_.StartTable();
    fbb_.AddOffset(Comment::VT_COMMENT, text);
    if (kv) {
      fbb_.AddOffset(Comment::VT_KEY, key);
      fbb_.AddOffset(Comment::VT_VALUE, value);
    }
    return fbb_.EndTable();
  }

  uint32_t tag(const ::tessel::Tag& t) {
    const uint32_t text = str(t.Text());
    const uint32_t target = str(t.Target());
    static_assert(Tag::VT_TAG == 4 && Tag::VT_TARGET == 6);
    return pair(text, target);
  }

  // The schema keeps no domain, so a nick written with its domain
  // ("bob@example.org") is stored whole and the reader derives the domain
  // again.
  uint32_t mentionName(const MentionBase& m) {
    if (m.DomainField().empty()) return str(m.Name());
    return str(m.WrittenName());
  }

  uint32_t elem(const ElemRef& e) {
    if (!room(0)) return 0;
    // Only an absent element has no member table: a nil comment is still
    // a comment, so that what was read is written back the same.
    if (!e) return emptyTable();
    switch (e->Kind()) {
      case ElemKind::LineSeparator:
        return msg(Elem_LineSeparator, emptyTable());
      case ElemKind::Link: {
        const auto& l = static_cast<const ::tessel::Link&>(*e);
        const uint32_t alt = str(l.TextRef());
        const uint32_t target = str(l.TargetRef());
        const uint32_t title = str(l.Title());
        fbb_.StartTable();
        fbb_.AddScalar<int8_t>(Link::VT_TYPE, static_cast<int8_t>(l.LinkType()), static_cast<int8_t>(LinkType_Standard));
        fbb_.AddOffset(Link::VT_ALT, alt);
        fbb_.AddOffset(Link::VT_TARGET, target);
        fbb_.AddOffset(Link::VT_TITLE, title);
        return msg(Elem_Link, fbb_.EndTable());
      }
      case ElemKind::Subject: {
        const auto& s = static_cast<const ::tessel::Subject&>(*e);
        uint32_t t = 0;
        if (s.TagElem()) t = tag(*s.TagElem());
        const uint32_t text = str(s.SubjectText());
        fbb_.StartTable();
        fbb_.AddOffset(Subject::VT_SUBJECT, text);
        if (s.TagElem()) fbb_.AddOffset(Subject::VT_TAG, t);
        return msg(Elem_Subject, fbb_.EndTable());
      }
      case ElemKind::Code: {
        const auto& c = static_cast<const ::tessel::Code&>(*e);
        const uint32_t code = str(c.Text());
        fbb_.StartTable();
        fbb_.AddScalar<int8_t>(Code::VT_TYPE, static_cast<int8_t>(c.CodeType()), static_cast<int8_t>(CodeType_Inline));
        fbb_.AddOffset(Code::VT_CODE, code);
        return msg(Elem_Code, fbb_.EndTable());
      }
      case ElemKind::BangMention: {
        const auto& m = static_cast<const MentionBase&>(*e);
        const uint32_t name = mentionName(m);
        const uint32_t target = str(m.Target());
        static_assert(BangMention::VT_NAME == 4 && BangMention::VT_TARGET == 6);
        return msg(Elem_BangMention, pair(name, target));
      }
      case ElemKind::Mention: {
        const auto& m = static_cast<const MentionBase&>(*e);
        const uint32_t name = mentionName(m);
        const uint32_t target = str(m.Target());
        static_assert(Mention::VT_NAME == 4 && Mention::VT_TARGET == 6);
        return msg(Elem_Mention, pair(name, target));
      }
      case ElemKind::Comment:
        return msg(Elem_Comment, comment(static_cast<const ::tessel::Comment*>(e.get())));
      case ElemKind::Tag:
        return msg(Elem_Tag, tag(static_cast<const ::tessel::Tag&>(*e)));
      case ElemKind::Text: {
        const uint32_t text = str(static_cast<const ::tessel::Text&>(*e).Lit());
        fbb_.StartTable();
        fbb_.AddOffset(Text::VT_TEXT, text);
        return msg(Elem_Text, fbb_.EndTable());
      }
    }
    return emptyTable();
  }

  const size_t limit_;
  bool full_ = false;
  size_t failed_ = kNone;
  bufferBuilder fbb_;
  std::vector<uint32_t> at_;    // the posts' Twt tables
  std::vector<uint32_t> msgs_;  // one post's elements, reused
};

// Lets pieces [a, b) go. Those in a region lie there last first, next to
// each other, and go back in one call.
void letGo(std::vector<std::unique_ptr<pieceWriter>>& pieces, size_t a, size_t b) {
  uint8_t *lo = nullptr, *hi = nullptr;
  for (size_t i = a; i < b; ++i) {
    const pageBlock& m = pieces[i]->Builder().Pages();
    if (!m.InRegion()) continue;
    lo = lo ? std::min(lo, m.begin()) : m.begin();
    hi = hi ? std::max(hi, m.end()) : m.end();
  }
  if (lo) dropPages(lo, hi);
  for (size_t i = a; i < b; ++i) {
    pieces[i]->Builder().Pages().Forget();
    pieces[i].reset();
  }
}

// Joins the placed pieces, first to last in the buffer, into one string.
// The string's pages are taken a stretch at a time and each piece is
// dropped once copied, so that the pieces and the string do not both count
// in full. The threads make the pages of the next stretches present (one
// thread taking them one fault at a time costs more than the copying),
// one of them zeroes and adds each stretch to the string once its pages
// are there, and the others copy the pieces into the stretches added,
// all at once.
std::string joinPieces(std::vector<std::unique_ptr<pieceWriter>>& pieces, size_t total) {
  std::string out;
  out.reserve(total);
  char* const data = out.data();
  const size_t n = pieces.size();
  std::vector<size_t> from(n + 1, 0);  // where each piece starts in `out`
  for (size_t i = 0; i < n; ++i) from[i + 1] = from[i] + pieces[i]->Builder().Bytes().size();

  constexpr size_t kStretch = size_t{4} << 20, kPart = size_t{1} << 20;
  // Stretches whose pages may be present before the pieces are copied.
  constexpr size_t kAhead = 2;
  const size_t stretches = (total + kStretch - 1) / kStretch;
  const size_t parts = (total + kPart - 1) / kPart;
  constexpr size_t kPartsPer = kStretch / kPart;
  auto partsIn = [&](size_t j) { return std::min(parts, (j + 1) * kPartsPer) - j * kPartsPer; };
  // The copies: piece i into stretch j, in the order of the stretches.
  struct copy {
    size_t piece, stretch;
  };
  std::vector<copy> copies;
  std::vector<size_t> copiesIn(stretches, 0);
  for (size_t i = 0; i < n; ++i) {
    if (from[i + 1] == from[i]) continue;
    for (size_t j = from[i] / kStretch; j * kStretch < from[i + 1]; ++j) copies.push_back({i, j});
  }
  std::stable_sort(copies.begin(), copies.end(), [](const copy& a, const copy& b) { return a.stretch < b.stretch; });
  for (const copy& c : copies) ++copiesIn[c.stretch];
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const bool populate = page != 0 && (page & (page - 1)) == 0;

  std::mutex mu;
  std::condition_variable cv;
  size_t nextPart = 0, nextCopy = 0;
  std::vector<size_t> partsDone(stretches, 0), copiesDone(stretches, 0);
  size_t dropped = 0;  // pieces let go, from the first
  size_t added = 0;   // stretches added to the string
  size_t copied = 0;  // stretches copied, from the first on
  bool adding = false;
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (copied < stretches && copied < added && copiesDone[copied] == copiesIn[copied]) ++copied;
      // The pieces wholly copied go, a run of them at a time.
      const size_t reach = copied == stretches ? total : copied * kStretch;
      size_t upTo = dropped;
      while (upTo < n && from[upTo + 1] <= reach) ++upTo;
      if (upTo > dropped) {
        const size_t a = dropped;
        dropped = upTo;
        lock.unlock();
        letGo(pieces, a, upTo);
        lock.lock();
        continue;
      }
      if (copied == stretches) return;
      if (!adding && added < stretches && partsDone[added] == partsIn(added)) {
        adding = true;
        const size_t to = std::min(total, (added + 1) * kStretch);
        lock.unlock();
        out.resize(to);
        lock.lock();
        ++added;
        adding = false;
        cv.notify_all();
        continue;
      }
      if (nextCopy < copies.size() && copies[nextCopy].stretch < added) {
        const copy c = copies[nextCopy++];
        lock.unlock();
        const std::string_view b = pieces[c.piece]->Builder().Bytes();
        const size_t lo = std::max(from[c.piece], c.stretch * kStretch);
        const size_t hi = std::min(from[c.piece + 1], (c.stretch + 1) * kStretch);
        std::memcpy(data + lo, b.data() + (lo - from[c.piece]), hi - lo);
        lock.lock();
        if (++copiesDone[c.stretch] == copiesIn[c.stretch]) cv.notify_all();
        continue;
      }
      if (nextPart < parts && nextPart / kPartsPer < copied + kAhead) {
        const size_t q = nextPart++;
        lock.unlock();
        if (populate) {
          const auto lo = (reinterpret_cast<uintptr_t>(data) + q * kPart + page - 1) & ~(page - 1);
          const auto hi = (reinterpret_cast<uintptr_t>(data) + std::min(total, (q + 1) * kPart)) & ~(page - 1);
          // Only a hint: without it the pages come one fault at a time.
          if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
        }
        lock.lock();
        if (++partsDone[q / kPartsPer] == partsIn(q / kPartsPer)) cv.notify_all();
        continue;
      }
      cv.wait(lock);
    }
  };
  parallel::For(parallel::Threads(), [&](size_t) { work(); });
  return out;
}

// Encodes a registry's posts in ranges on the threads (see above). One
// thread at a time places the ranges written so far, in order; the others
// write ranges ahead of it, place the ranges whose places are known (and
// release their posts, when the registry is given up) and wait for work
// otherwise.
class registryEncoder {
 public:
  // `release`: the registry's posts, to reset each once it is encoded
  // (null to leave them). `grain`: posts per range, 0 to choose.
  registryEncoder(const ::tessel::TwtRegistry& reg, types::Twts* release, size_t limit, size_t grain)
      : reg_(reg), twts_(reg.Twts()), release_(release), limit_(limit) {
    const size_t n = twts_.size();
    const size_t per = grain != 0 ? grain : kRange;
    // The first range is small and written alone: it shows the other
    // ranges most of the vtables they need.
    bounds_.push_back(0);
    if (n > 0) bounds_.push_back(std::min(n, grain != 0 ? grain : kFirstRange));
    while (bounds_.back() < n) bounds_.push_back(bounds_.back() + std::min(per, n - bounds_.back()));
    ranges_ = bounds_.size() - 1;
    pieces_.resize(ranges_);
    placedAt_.resize(ranges_);
    vtableAt_.resize(ranges_);
    built_.assign(ranges_, false);
    released_.assign(ranges_, false);
    posts_.resize(n);
  }

  Result<std::string> Encode() {
    std::vector<std::unique_ptr<pieceWriter>> order;
    Result<size_t> total = Place(order);
    if (!total.ok()) return total.error();
    return joinPieces(order, total.value());
  }

  // Encode, with the pieces handed to `w` one after the other instead of
  // joined: nothing is written unless the whole registry encodes, and each
  // piece goes once written, so the buffer is never whole in memory.
  Error EncodeTo(Writer& w) {
    std::vector<std::unique_ptr<pieceWriter>> order;
    Result<size_t> total = Place(order);
    if (!total.ok()) return total.error();
    // Pieces go back a few at a time: those in the shared region lie next
    // to each other and go in one call.
    constexpr size_t kLetGo = 8;
    size_t kept = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string_view bytes = order[i]->Builder().Bytes();
      if (!bytes.empty()) {
        if (WriteResult r = w.Write(bytes); r.err) return r.err;
      }
      if (i + 1 - kept >= kLetGo || i + 1 == order.size()) {
        letGo(order, kept, i + 1);
        kept = i + 1;
      }
    }
    return {};
  }

 private:
  // Writes and places every range, then the lists and the root; `order`
  // gets the pieces first to last in the buffer, and the result is the
  // buffer's size.
  Result<size_t> Place(std::vector<std::unique_ptr<pieceWriter>>& order) {
    const size_t threads = std::min<size_t>(parallel::Threads(), std::max<size_t>(ranges_, 1));
    window_ = 4 * threads;
    parallel::For(threads, [&](size_t) { work(); });
    if (error_) return *error_;

    // The lists and the root, on this thread, from where the posts end.
    std::vector<vtableKey> known;
    for (const auto& v : vtables_) known.push_back(v.first);
    auto tail = std::make_unique<pieceWriter>(end_, 4096 + 8 * (twts_.size() + reg_.Twters().size()), known, limit_,
                                              minAlign_, &region_);
    tail->Lists(reg_, posts_);
    bufferBuilder& b = tail->Builder();
    if (tail->Full() || b.Demand(end_) + bufferBuilder::kTableRoom > limit_) return tooLarge();
    std::vector<size_t> at;
    if (!placeVtables(b, end_, at)) return Error("fbs: internal error: the lists met an unplaced vtable");
    b.Place(end_, at);
    const size_t total = end_ + b.Written();

    order.reserve(ranges_ + 1);
    order.push_back(std::move(tail));
    for (size_t k = ranges_; k-- > 0;) order.push_back(std::move(pieces_[k]));
    return total;
  }

  // Posts per range: a range's scratch and piece stay well under a
  // megabyte, and there are many more ranges than threads to share.
  static constexpr size_t kRange = 1024;
  static constexpr size_t kFirstRange = 128;

  Error tooLarge() const {
    return Error("fbs: the registry does not fit in one FlatBuffers buffer (at most " + std::to_string(limit_) +
                 " bytes)");
  }

  // A writer for range k assuming it starts at `base`, with the vtables
  // `known`, its pages taken from `region` when given.
  std::unique_ptr<pieceWriter> writer(size_t k, size_t base, const std::vector<vtableKey>& known,
                                      pieceRegion* region) {
    const size_t posts = bounds_[k + 1] - bounds_[k];
    const size_t perPost = postsDone_.load(std::memory_order_relaxed) != 0
                               ? bytesDone_.load(std::memory_order_relaxed) / postsDone_.load(std::memory_order_relaxed)
                               : 512;
    return std::make_unique<pieceWriter>(base, posts * perPost + posts * perPost / 4 + 4096, known, limit_, 1, region);
  }
  void write(size_t k, pieceWriter& w) {
    w.Posts(twts_, bounds_[k], bounds_[k + 1]);
  }

  // The places of the vtables piece `b` uses when it starts at `at`, and
  // those it wrote first added to the known ones; false when it wrote one
  // that a piece below it wrote already, or uses one not written below it.
  bool placeVtables(const bufferBuilder& b, size_t at, std::vector<size_t>& out) {
    const ptrdiff_t delta = b.Delta(at);
    out.clear();
    for (const auto& v : b.Vtables()) {
      if (!v.used) {
        out.push_back(0);  // one that another piece made known, not needed here
        continue;
      }
      const size_t* known = findVtable(v.key);
      if (v.own == (known != nullptr)) return false;
      out.push_back(known ? *known : b.Actual(at, delta, v.at));
    }
    for (size_t i = 0; i < out.size(); ++i)
      if (b.Vtables()[i].own) vtables_.emplace_back(b.Vtables()[i].key, out[i]);
    return true;
  }
  const size_t* findVtable(const vtableKey& key) const {
    for (const auto& v : vtables_)
      if (v.first == key) return &v.second;
    return nullptr;
  }

  // Places range k after those below it; false (with error_ set) when the
  // encoding fails there. Only the thread placing ranges calls it.
  bool place(size_t k) {
    std::unique_ptr<pieceWriter>& w = pieces_[k];
    std::vector<size_t>& at = vtableAt_[k];
    // A padding that changes keeps the bytes only where the table holding
    // it has a vtable below the piece either way.
    std::optional<size_t> padded;
    if (const ptrdiff_t delta = w->Builder().Delta(end_); delta != 0 && w->Builder().Fits(end_)) {
      const bufferBuilder& b = w->Builder();
      if (!b.Vtables()[b.PaddedVtable()].own)
        if (const size_t* p = findVtable(b.PaddedKey(delta))) padded = *p;
    }
    const bool flips = w->Builder().Delta(end_) != 0;
    if (!w->Builder().Fits(end_) || (flips && !padded) || !placeVtables(w->Builder(), end_, at)) {
      // Written from wrong assumptions: again from the true ones.
      std::vector<vtableKey> known;
      for (const auto& v : vtables_) known.push_back(v.first);
      // Mapped apart: the region's pieces lie in the order of their ranges.
      w = writer(k, end_, known, nullptr);
      write(k, *w);
      if (w->Builder().Delta(end_) != 0 || !placeVtables(w->Builder(), end_, at)) {
        error_ = Error("fbs: internal error: a range met an unplaced vtable");
        return false;
      }
    }
    const bufferBuilder& b = w->Builder();
    if (b.Delta(end_) != 0) at.push_back(*padded);
    // The sequential order of the errors: a buffer that grew too large
    // before the post that is not a record.
    if (w->Full() || b.Demand(end_) + bufferBuilder::kTableRoom > limit_) {
      error_ = tooLarge();
      return false;
    }
    if (w->FailedAt() != pieceWriter::kNone) {
      error_ = Error("fbs: post " + std::to_string(w->FailedAt() + 1) + " is not a tessel post; it cannot be encoded");
      return false;
    }
    const ptrdiff_t delta = b.Delta(end_);
    const auto& postsAt = w->PostsAt();
    for (size_t i = 0; i < postsAt.size(); ++i)
      posts_[bounds_[k] + i] = static_cast<uint32_t>(b.Actual(end_, delta, postsAt[i]));
    placedAt_[k] = end_;
    end_ += static_cast<size_t>(static_cast<ptrdiff_t>(b.Written()) + delta);
    minAlign_ = std::max(minAlign_, b.MinAlign());
    postsDone_.fetch_add(postsAt.size(), std::memory_order_relaxed);
    bytesDone_.fetch_add(b.Written(), std::memory_order_relaxed);
    return true;
  }

  // Lets the posts of range k go.
  void release(size_t k) {
    for (size_t i = bounds_[k]; i < bounds_[k + 1]; ++i) (*release_)[i].reset();
  }

  // Puts a placed range's bytes in their final form and lets its posts go.
  void finish(size_t k) {
    pieces_[k]->Builder().Place(placedAt_[k], vtableAt_[k]);
    std::vector<size_t>().swap(vtableAt_[k]);
    if (release_ && !released_[k]) release(k);
  }

  // A thread that fails (out of memory) stops the others, which would
  // otherwise wait for its range.
  void work() {
    try {
      loop();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      throw;
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stop_ || finished_ == ranges_) return;
      if (!placing_ && placed_ < ranges_ && built_[placed_]) {
        placing_ = true;
        while (placed_ < ranges_ && built_[placed_]) {
          const size_t k = placed_;
          lock.unlock();
          const bool ok = place(k);
          lock.lock();
          if (!ok) {
            stop_ = true;
            break;
          }
          ++placed_;
          placedEnd_ = end_;
          for (const auto& v : pieces_[k]->Builder().Vtables())
            if (v.own) placedKeys_.push_back(v.key);
          ready_.push_back(k);
          cv_.notify_all();
        }
        placing_ = false;
        cv_.notify_all();
        continue;
      }
      if (!ready_.empty()) {
        const size_t k = ready_.back();  // the latest: its pages are the warmest
        ready_.pop_back();
        lock.unlock();
        finish(k);
        lock.lock();
        if (++finished_ == ranges_) cv_.notify_all();
        continue;
      }
      // Ranges beyond the first wait for it, and none runs far ahead of
      // the placing, which would hold their pieces meanwhile.
      if (next_ < ranges_ && (next_ == 0 || built_[0]) && next_ < placed_ + window_) {
        const size_t k = next_++;
        std::vector<vtableKey> known;
        for (const auto& v : seen_)
          if (v.second < k) known.push_back(v.first);
        const std::vector<vtableKey> placedKeys = placedKeys_;
        // Right after the ranges placed, the range starts where they end
        // with just their vtables below it, and is written as it stays.
        const size_t base = placed_ == k ? placedEnd_ : 0;
        if (placed_ == k) known = placedKeys;
        // Taken here, so that the ranges' pages lie in their order.
        auto w = writer(k, base, known, &region_);
        const bool exact = placed_ == k;
        lock.unlock();
        write(k, *w);
        // A range that is never written again lets its posts go at once,
        // while they are still in this thread's cache. After the first post
        // (whose vtable lies after it) every post ends 4-aligned, so a
        // range that starts later starts 4-aligned as assumed.
        const bool early = release_ && (exact || (bounds_[k] >= 2 && w->Builder().Settled(placedKeys)));
        if (early) release(k);
        lock.lock();
        released_[k] = early;
        for (const auto& v : w->Builder().Vtables()) {
          if (!v.own) continue;
          auto it = std::find_if(seen_.begin(), seen_.end(), [&](const auto& s) { return s.first == v.key; });
          if (it == seen_.end())
            seen_.emplace_back(v.key, k);
          else
            it->second = std::min(it->second, k);
        }
        pieces_[k] = std::move(w);
        built_[k] = true;
        cv_.notify_all();
        continue;
      }
      cv_.wait(lock);
    }
  }

  const ::tessel::TwtRegistry& reg_;
  const types::Twts& twts_;
  types::Twts* const release_;
  const size_t limit_;
  // The pieces' pages: as much address space as they can take before the
  // buffer is too large, with room for every piece's spare.
  pieceRegion region_{3 * limit_};
  std::vector<size_t> bounds_;  // range k is posts [bounds_[k], bounds_[k+1])
  size_t ranges_ = 0;
  size_t window_ = 1;

  // Under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<pieceWriter>> pieces_;
  std::vector<bool> built_;
  std::vector<bool> released_;  // ranges whose posts are let go already
  size_t next_ = 0;      // the next range to write
  size_t placed_ = 0;    // ranges placed
  size_t placedEnd_ = 0;  // where they end
  size_t finished_ = 0;  // ranges finished
  bool placing_ = false;
  bool stop_ = false;
  std::vector<size_t> ready_;  // placed ranges to finish
  // The vtables of the ranges placed.
  std::vector<vtableKey> placedKeys_;
  // The vtables that written ranges wrote first, with the lowest such range
  // (one may be a range's only for a padding assumed wrongly).
  std::vector<std::pair<vtableKey, size_t>> seen_;

  // The placing thread's.
  size_t end_ = 0;  // where the ranges placed so far end
  size_t minAlign_ = 1;
  std::vector<std::pair<vtableKey, size_t>> vtables_;  // placed, with their places
  std::vector<size_t> placedAt_;
  std::vector<std::vector<size_t>> vtableAt_;
  std::vector<uint32_t> posts_;  // the posts' Twt tables, where placed
  std::optional<Error> error_;
  std::atomic<size_t> postsDone_{0}, bytesDone_{0};
};

// ---------------------------------------------------------------- reading

// Author records found by nick and URI as the buffer spells them (the
// views point into the input), each with a value: the record itself, or
// while posts are read in ranges, the range's own number for the author.
// Open addressing in one array: a node-based map costs a cache miss or two
// per post, and posts of many feeds interleave.
template <class V>
class authorTable {
 public:
  static uint64_t Hash(std::string_view nick, std::string_view uri) {
    const uint64_t a = std::hash<std::string_view>{}(uri);
    return a ^ (std::hash<std::string_view>{}(nick) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }

  // The value of (nick, uri), and whether the entry was made just now
  // (its value is then V{} to be filled in).
  std::pair<V*, bool> Find(uint64_t h, std::string_view nick, std::string_view uri) {
    if (4 * (used_ + 1) > 3 * slots_.size()) grow();
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      slot& s = slots_[i];
      if (!s.full) {
        s = slot{h, nick, uri, V{}, true};
        ++used_;
        return {&s.value, true};
      }
      if (s.hash == h && s.nick == nick && s.uri == uri) return {&s.value, false};
    }
  }

 private:
  struct slot {
    uint64_t hash = 0;
    std::string_view nick, uri;
    V value{};
    bool full = false;
  };

  void grow() {
    std::vector<slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    for (auto& s : old) {
      if (!s.full) continue;
      size_t i = s.hash & (slots_.size() - 1);
      while (slots_[i].full) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = std::move(s);
    }
  }

  std::vector<slot> slots_;
  size_t used_ = 0;
};

std::string_view view(const fb::String* s) { return s ? std::string_view(s->c_str(), s->size()) : std::string_view(); }

// Strings are copied out at every use; a well-formed buffer stores each
// once, so copies adding up to many times the input mean shared strings
// used as a memory bomb. Every thread that copies draws on one count.
class copyBudget {
 public:
  static constexpr size_t kCopyFactor = 16;

  explicit copyBudget(size_t input_size) : limit_(kCopyFactor * input_size + 65536) {}

  // Counts `n` more bytes; false once the count is over the limit.
  bool Take(size_t n) {
    const size_t total = used_.fetch_add(n, std::memory_order_relaxed) + n;
    if (total <= limit_) return true;
    over_.store(true, std::memory_order_relaxed);
    return false;
  }
  bool Over() const { return over_.load(std::memory_order_relaxed); }

  static Error OverError() {
    return Error("fbs: the buffer's strings, counted at every use, add up to more than " +
                 std::to_string(kCopyFactor) + " times its size");
  }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> over_{false};
};

// One thread's copies, counted against the shared budget in batches so
// that threads do not meet on the counter for every string. A batch is
// counted before its last string is copied, so no thread holds more than
// a batch (or one string) beyond what was counted.
class stringCopier {
 public:
  explicit stringCopier(copyBudget& budget) : budget_(budget) {}
  ~stringCopier() { Flush(); }
  stringCopier(const stringCopier&) = delete;
  stringCopier& operator=(const stringCopier&) = delete;

  std::string Copy(const fb::String* s) { return std::string(Take(s)); }

  // The bytes of `s`, counted as a copy of them; nothing once the budget
  // is spent.
  std::string_view Take(const fb::String* s) {
    const std::string_view v = view(s);
    if (over_) return {};
    pending_ += v.size();
    if (pending_ >= kBatch && !Flush()) return {};
    return v;
  }

  // Counts what is pending; false once the budget is spent.
  bool Flush() {
    if (pending_ != 0 && !budget_.Take(pending_)) over_ = true;
    pending_ = 0;
    return !over_;
  }

  // Whether this or another thread found the budget spent.
  bool Over() const { return over_ || budget_.Over(); }

 private:
  static constexpr size_t kBatch = 64 * 1024;
  copyBudget& budget_;
  size_t pending_ = 0;
  bool over_ = false;
};

// A post's message as the reader keeps it until its elements are needed:
// the number of elements, then each element as a kind byte, its type byte
// for a link or a code, and its strings, each as a LEB128 length and the
// bytes. The strings are those that building the element copies, so the
// copy budget counts them when the message is packed.
namespace packed {

enum Kind : uint8_t {
  kComment,
  kCommentValue,
  kMention,
  kBangMention,
  kTag,
  kSubject,
  kSubjectTag,
  kText,
  kLineSeparator,
  kLink,
  kCode,
};

void PutLength(std::string& out, size_t n) {
  do {
    const auto low = static_cast<uint8_t>(n & 0x7f);
    n >>= 7;
    out.push_back(static_cast<char>(n != 0 ? low | 0x80 : low));
  } while (n != 0);
}

// Reads what a packer wrote; past the end (which no packed message
// reaches) every read is empty.
class reader {
 public:
  explicit reader(std::string_view bytes) : in_(bytes) {}

  bool Done() const { return at_ >= in_.size(); }
  uint8_t Byte() { return Done() ? 0 : static_cast<uint8_t>(in_[at_++]); }
  size_t Length() {
    size_t n = 0;
    for (unsigned shift = 0; !Done() && shift < 64; shift += 7) {
      const uint8_t b = Byte();
      n |= size_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return n;
  }
  std::string String() {
    const size_t n = std::min(Length(), in_.size() - std::min(at_, in_.size()));
    std::string s(in_.substr(std::min(at_, in_.size()), n));
    at_ += n;
    return s;
  }

  // The next element, built as the decoder builds it.
  ElemRef Elem() {
    switch (Byte()) {
      case kComment:
        return NewComment(String());
      case kCommentValue: {
        std::string text = String();
        std::string key = String();
        return NewCommentValue(std::move(text), std::move(key), String());
      }
      case kMention: {
        std::string name = String();
        return NewMention(std::move(name), String());
      }
      case kBangMention: {
        std::string name = String();
        return NewBangMention(std::move(name), String());
      }
      case kTag: {
        std::string text = String();
        return NewTag(std::move(text), String());
      }
      case kSubject:
        return NewSubject(String());
      case kSubjectTag: {
        std::string text = String();
        return NewSubjectTag(std::move(text), String());
      }
      case kText:
        return MakeArenaRef<::tessel::Text>(String());
      case kLineSeparator:
        return ::tessel::LineSeparator();
      case kLink: {
        const auto type = static_cast<::tessel::LinkType>(static_cast<int8_t>(Byte()));
        std::string alt = String();
        std::string target = String();
        std::string title = String();
        if (type == LinkMedia) return NewMedia(std::move(alt), std::move(target), std::move(title));
        // The title is kept for every kind: the writer stores it for all.
        auto link = NewLink(std::move(alt), std::move(target), type);
        if (!title.empty()) link->SetTitle(std::move(title));
        return link;
      }
      case kCode: {
        const auto type = static_cast<::tessel::CodeType>(static_cast<int8_t>(Byte()));
        return NewCode(String(), type);
      }
      default:
        at_ = in_.size();  // no packer writes another kind
        return nullptr;
    }
  }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// The message's elements in a post of their own (the post's MessageReader).
Ref<::tessel::Twt> Read(std::string_view bytes) {
  reader in(bytes);
  auto post = MakeArenaRef<::tessel::Twt>(nullptr);
  post->ReserveElems(in.Length());
  while (!in.Done()) post->append(in.Elem());
  return post;
}

}  // namespace packed

// The elements and posts of the buffer; one per thread, all of its posts
// taking their author records from the caller.
class postReader {
 public:
  explicit postReader(copyBudget& budget) : copier_(budget) {}

  // The post with its author and timestamp; its message is packed and its
  // elements are built on first need. The buffer was verified whole, so
  // every element the packing meets builds.
  Ref<types::Twt> Post(const Twt& t, Ref<types::Twter> author) {
    auto post = MakeArenaRef<::tessel::Twt>(std::move(author));
    if (const auto* c = t.created()) post->SetTimestamp(created(*c));
    const auto* v = t.msg();
    if (!v || v->size() == 0) return post;
    const size_t n = v->size();
    packed_.clear();
    lineFeed_ = false;
    packed::PutLength(packed_, n);
    // Item 0 is the last element.
    for (size_t i = n; i-- > 0;) pack(*v->Get(static_cast<fb::uoffset_t>(i)));
    if (packed_.size() <= UINT32_MAX) {
      // A text writer need not read a message to check it for line feeds
      // when none can be there.
      post->SetPending(packed::Read, packed_, !lineFeed_);
    } else {
      // Too large to keep packed: built at once, from the same bytes.
      for (const auto& e : packed::Read(packed_)->Elems()) post->append(e);
    }
    return post;
  }

  Ref<::tessel::Comment> Comment(const Comment& c) {
    if (view(c.key()).empty()) return NewComment(copy(c.comment()));
    std::string text = copy(c.comment());
    std::string key = copy(c.key());
    return NewCommentValue(std::move(text), std::move(key), copy(c.value()));
  }

  bool Flush() { return copier_.Flush(); }
  bool Over() const { return copier_.Over(); }

 private:
  std::string copy(const fb::String* s) { return copier_.Copy(s); }

  static Ref<::tessel::DateTime> created(const DateTime& d) {
    const int32_t off = ZoneOffsetFromStored(d.offset());
    Time t = Time::FromUnixMilli(d.timestamp(), off == 0 ? Zone::UTC() : Zone{"", off});
    std::string lit;
    t.AppendTwtStamp(lit);  // a literal that reads back
    return MakeArenaRef<::tessel::DateTime>(std::move(t), std::move(lit));
  }

  void put(packed::Kind k) { packed_.push_back(static_cast<char>(k)); }
  void put(const fb::String* s) {
    const std::string_view v = copier_.Take(s);
    packed::PutLength(packed_, v.size());
    packed_.append(v);
    if (v.find('\n') != std::string_view::npos) lineFeed_ = true;
  }

  // Packs one element; an absent member, or a tag this schema does not
  // know, makes no element and packs nothing.
  void pack(const Msg& m) {
    const void* member = m.elem();
    if (!member) return;
    switch (m.elem_type()) {
      case Elem_Comment: {
        const auto& x = *static_cast<const ::tessel::fbs::Comment*>(member);
        // A comment with a text is written as that text and a line feed.
        if (!view(x.comment()).empty()) lineFeed_ = true;
        if (view(x.key()).empty()) {
          put(packed::kComment);
          put(x.comment());
          return;
        }
        put(packed::kCommentValue);
        put(x.comment());
        put(x.key());
        put(x.value());
        return;
      }
      case Elem_Mention: {
        const auto& x = *static_cast<const Mention*>(member);
        put(packed::kMention);
        put(x.name());
        put(x.target());
        return;
      }
      case Elem_BangMention: {
        const auto& x = *static_cast<const BangMention*>(member);
        put(packed::kBangMention);
        put(x.name());
        put(x.target());
        return;
      }
      case Elem_Tag: {
        const auto& x = *static_cast<const Tag*>(member);
        put(packed::kTag);
        put(x.tag());
        put(x.target());
        return;
      }
      case Elem_Subject: {
        const auto& x = *static_cast<const Subject*>(member);
        if (const auto* t = x.tag()) {
          put(packed::kSubjectTag);
          put(t->tag());
          put(t->target());
          return;
        }
        put(packed::kSubject);
        put(x.subject());
        return;
      }
      case Elem_Text:
        put(packed::kText);
        put(static_cast<const Text*>(member)->text());
        return;
      case Elem_LineSeparator:
        put(packed::kLineSeparator);
        return;
      case Elem_Link: {
        const auto& x = *static_cast<const Link*>(member);
        put(packed::kLink);
        packed_.push_back(static_cast<char>(static_cast<int8_t>(x.type())));
        put(x.alt());
        put(x.target());
        put(x.title());
        return;
      }
      case Elem_Code: {
        const auto& x = *static_cast<const Code*>(member);
        put(packed::kCode);
        packed_.push_back(static_cast<char>(static_cast<int8_t>(x.type())));
        put(x.code());
        return;
      }
      default:
        return;  // NONE, or a tag this schema does not know
    }
  }

  stringCopier copier_;
  std::string packed_;  // the message being packed, reused
  // Whether the message's written text may hold a line feed: one of its
  // strings holds one, or it has a comment with a text. Every other part
  // of an element's written form is punctuation around its strings.
  bool lineFeed_ = false;
};

// The authors of one range of posts: each post's number for its author
// (kNobody for a post without a Twter table) and, by number, the Twter
// table where the range met the author first; then the records those
// numbers stand for.
struct rangeAuthors {
  static constexpr uint32_t kNobody = UINT32_MAX;
  std::vector<const Twter*> first;
  std::vector<uint64_t> hashes;  // of `first`
  std::vector<Ref<types::Twter>> records;
  bool nobody = false;  // whether some post has no Twter table
};

// Lets the heap of the calling thread grow by about `bytes` in large
// steps. The C library grows the heap of a thread other than the first a
// page at a time as its blocks are taken, with a call that stops every
// other thread of the process meanwhile; threads that make many small
// blocks then wait on each other most of the time. Blocks of a size still
// taken from the heap, made and released at once, leave the heap that large
// for the blocks that follow.
void growHeap(size_t bytes) {
  constexpr size_t kBlock = 96 * 1024;  // under the size from which blocks are mapped alone
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (size_t n = 0; n < bytes; n += kBlock) blocks.push_back(std::malloc(kBlock));
  for (void* b : blocks) std::free(b);
}

// Posts of many feeds interleave, but a feed's posts often come in runs, so
// the author of the previous post is tried first.
struct lastAuthor {
  std::string_view nick, uri;
  bool set = false;
  bool Is(std::string_view n, std::string_view u) const { return set && n == nick && u == uri; }
  void Remember(std::string_view n, std::string_view u) { nick = n, uri = u, set = true; }
};

// Numbers the authors of posts [begin, end) of `v` (in buffer order) into
// `ids` and `out`.
void numberAuthors(const fb::Vector<fb::Offset<Twt>>& v, size_t begin, size_t end, uint32_t* ids,
                   rangeAuthors& out) {
  authorTable<uint32_t> table;
  lastAuthor last;
  uint32_t lastId = 0;
  for (size_t i = begin; i < end; ++i) {
    const Twter* t = v.Get(static_cast<fb::uoffset_t>(i))->twter();
    if (!t) {
      ids[i] = rangeAuthors::kNobody;
      out.nobody = true;
      continue;
    }
    const std::string_view nick = view(t->nick()), uri = view(t->uri());
    if (!last.Is(nick, uri)) {
      const uint64_t h = authorTable<uint32_t>::Hash(nick, uri);
      auto [id, made] = table.Find(h, nick, uri);
      if (made) {
        *id = static_cast<uint32_t>(out.first.size());
        out.first.push_back(t);
        out.hashes.push_back(h);
      }
      lastId = *id;
      last.Remember(nick, uri);
    }
    ids[i] = lastId;
  }
}

// Where the posts of each range lie, for telling the caller which bytes the
// decoder is done with. The writer puts a post's author, timestamp and
// elements just above its Twt table and the next post of the twts vector
// just above those, so the posts of a range fill the stretch from the
// range's first Twt table up to the next range's; what is shared (the
// vectors, the twters list, the preamble, the root) lies below the first
// post. Only vtables, shared but first written among the posts, lie within
// those stretches: a thread that needs one of them after another range
// let go of it reads it back from the page cache once.
class doneTeller {
 public:
  // `pieces` of the posts of `v`, a vector of the buffer [buf, end); a
  // teller that tells nothing when `done` is empty or the ranges' first
  // posts do not go up through the buffer (they do as every writer of the
  // schema builds it), so that no byte is told of twice.
  doneTeller(const DoneWith& done, const fb::Vector<fb::Offset<Twt>>& v, const parallel::Pieces& pieces,
             const uint8_t* buf, const uint8_t* end)
      : done_(done), page_(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE))) {
    if (!done_ || page_ == 0 || (page_ & (page_ - 1)) != 0) return;
    starts_.resize(pieces.count + 1);
    for (size_t p = 0; p < pieces.count; ++p) starts_[p] = at(v, pieces.Begin(p));
    starts_[pieces.count] = end;
    for (size_t p = 0; p < pieces.count; ++p)
      if (starts_[p] < buf || starts_[p] >= starts_[p + 1]) {
        starts_.clear();
        return;
      }
  }

  // One range's account: a step after every post read, all of the range
  // at its end.
  class Range {
   public:
    Range(const doneTeller& t, size_t piece)
        : t_(t), told_(t.starts_.empty() ? nullptr : t.starts_[piece]),
          end_(t.starts_.empty() ? nullptr : t.starts_[piece + 1]) {}

    // The posts of the range before `next` (a post's Twt table) are read.
    void ReadUpTo(const uint8_t* next) {
      if (!told_ || next - told_ < static_cast<ptrdiff_t>(kStep)) return;
      // Cut at a page so that the page across the cut is not left out of
      // both stretches.
      const auto cut = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(next) & ~(t_.page_ - 1));
      tell(std::min(cut, end_));
    }
    void ReadAll() {
      if (told_) tell(end_);
    }

   private:
    void tell(const uint8_t* to) {
      if (to <= told_) return;
      t_.done_(std::string_view(reinterpret_cast<const char*>(told_), static_cast<size_t>(to - told_)));
      told_ = to;
    }

    const doneTeller& t_;
    const uint8_t* told_;  // nothing to tell when null
    const uint8_t* end_;
  };

  static const uint8_t* at(const fb::Vector<fb::Offset<Twt>>& v, size_t i) {
    return reinterpret_cast<const uint8_t*>(v.Get(static_cast<fb::uoffset_t>(i)));
  }

 private:
  // Steps of a mebibyte give memory back as the posts are read, in few
  // calls.
  static constexpr size_t kStep = size_t{1} << 20;
  const DoneWith& done_;
  const uintptr_t page_;
  std::vector<const uint8_t*> starts_;  // of every range and the buffer's end; empty to tell nothing
};

class registryReader {
 public:
  // `done` is told of the posts' bytes of the buffer [buf, buf + input_size).
  registryReader(const uint8_t* buf, size_t input_size, size_t grain, const DoneWith& done)
      : buf_(buf), input_size_(input_size), budget_(input_size), grain_(grain), done_(done) {}

  Result<Ref<::tessel::TwtRegistry>> Read(const TwtRegistry& root) {
    stringCopier copier(budget_);
    std::vector<Ref<types::Twter>> twters;
    if (const auto* v = root.twters()) {
      const size_t n = v->size();
      twters.resize(n);
      for (size_t i = 0; i < n; ++i) twters[n - 1 - i] = author(v->Get(static_cast<fb::uoffset_t>(i)), copier);
    }

    // The preamble before the posts: its tables share vtables that lie
    // among the posts, whose bytes are given back as the posts are read.
    ::tessel::Comments preamble;
    if (const auto* v = root.preamble()) {
      postReader r(budget_);
      const size_t n = v->size();
      preamble.resize(n);
      for (size_t i = 0; i < n; ++i) preamble[n - 1 - i] = r.Comment(*v->Get(static_cast<fb::uoffset_t>(i)));
      r.Flush();
    }

    types::Twts twts;
    if (const auto* v = root.twts()) {
      if (!posts(*v, copier, twts)) return copyBudget::OverError();
    }
    copier.Flush();
    if (budget_.Over()) return copyBudget::OverError();
    return Ref<::tessel::TwtRegistry>(NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble)));
  }

 private:
  // The posts of `v` into `out`, read in ranges of about grain_ posts on
  // the threads: first each range numbers its authors, then the numbers
  // are turned into records here, in buffer order, so that posts of one
  // nick and URI share one record whichever range they are in; then each
  // range builds its posts. False once the strings exceed the budget.
  bool posts(const fb::Vector<fb::Offset<Twt>>& v, stringCopier& copier, types::Twts& out) {
    const size_t n = v.size();
    const parallel::Pieces pieces = parallel::Split(n, grain_ != 0 ? grain_ : rangeFor(n));
    std::vector<uint32_t> ids(n);
    std::vector<rangeAuthors> authors(pieces.count);
    parallel::For(pieces.count, [&](size_t p) {
      numberAuthors(v, pieces.Begin(p), pieces.End(p), ids.data(), authors[p]);
    });
    bool nobody = false;
    for (size_t p = 0; p < pieces.count; ++p) {
      authors[p].records.resize(authors[p].first.size());
      nobody = nobody || authors[p].nobody;
    }
    if (nobody && !nobody_) nobody_ = MakeRef<types::Twter>();
    // Each shard of the records on a thread of its own, through the ranges
    // in order.
    parallel::For(kShards, [&](size_t s) {
      stringCopier mine(budget_);
      for (size_t p = 0; p < pieces.count; ++p) {
        rangeAuthors& a = authors[p];
        for (size_t k = 0; k < a.first.size(); ++k)
          if (shardOf(a.hashes[k]) == s) a.records[k] = author(a.first[k], a.hashes[k], mine);
      }
      mine.Flush();
    });
    if (!copier.Flush() || budget_.Over()) return false;

    out.resize(n);
    const doneTeller teller(done_, v, pieces, buf_, buf_ + input_size_);
    // What the posts of a range take on the heap, about: three times their
    // bytes in the buffer.
    // The calling thread's heap grows in large steps already.
    const size_t heap = pieces.count > 1 ? 3 * input_size_ / pieces.count : 0;
    const std::thread::id caller = std::this_thread::get_id();
    parallel::For(pieces.count, [&](size_t p) {
      if (std::this_thread::get_id() != caller) growHeap(heap);
      postReader r(budget_);
      doneTeller::Range told(teller, p);
      const rangeAuthors& a = authors[p];
      for (size_t i = pieces.Begin(p), end = pieces.End(p); i < end; ++i) {
        const uint32_t id = ids[i];
        out[n - 1 - i] = r.Post(*v.Get(static_cast<fb::uoffset_t>(i)), id == rangeAuthors::kNobody ? nobody_ : a.records[id]);
        if (r.Over()) return;
        // The posts' strings are copied: nothing of post i is read again.
        if (i + 1 < end) told.ReadUpTo(doneTeller::at(v, i + 1));
      }
      r.Flush();
      told.ReadAll();
    });
    return !budget_.Over();
  }

  // A small buffer is read on the calling thread alone; a large one in
  // about two ranges of posts per thread (every range's authors are looked
  // up once more on the calling thread, so many small ranges would cost
  // more than they balance).
  size_t rangeFor(size_t posts) const {
    constexpr size_t kParallelBytes = size_t{1} << 20;
    constexpr size_t kMinRange = 4096;
    if (input_size_ < kParallelBytes) return posts;
    return std::max(kMinRange, posts / (2 * size_t{parallel::Threads()}));
  }

  // Posts of one author share one record, and so do equal authors of the
  // twters list.
  Ref<types::Twter> author(const Twter* t, stringCopier& copier) {
    if (!t) {
      if (!nobody_) nobody_ = MakeRef<types::Twter>();
      return nobody_;
    }
    return author(t, authorTable<Ref<types::Twter>>::Hash(view(t->nick()), view(t->uri())), copier);
  }

  // One thread at a time per shard.
  Ref<types::Twter> author(const Twter* t, uint64_t hash, stringCopier& copier) {
    auto [rec, made] = authors_[shardOf(hash)].Find(hash, view(t->nick()), view(t->uri()));
    if (made) {
      auto fresh = MakeRef<types::Twter>();
      fresh->Nick = copier.Copy(t->nick());
      fresh->URI = copier.Copy(t->uri());
      *rec = std::move(fresh);
    }
    return *rec;
  }

  const uint8_t* const buf_;
  const size_t input_size_;
  copyBudget budget_;
  const size_t grain_;  // posts per range; 0 to choose by the input
  const DoneWith& done_;
  // The author records by nick and URI, in shards by their hash, so that
  // the posts' records are found on several threads.
  static constexpr size_t kShards = 16;
  static size_t shardOf(uint64_t hash) { return static_cast<size_t>(hash >> 59) & (kShards - 1); }
  authorTable<Ref<types::Twter>> authors_[kShards];
  Ref<types::Twter> nobody_;
};

// The schema nests at most seven tables deep (root, post, Msg, Subject,
// Tag and the vectors between), so the default depth limit is ample; the
// table count grows with the registry.
constexpr fb::uoffset_t kMaxDepth = 64;

// The tables that verifying a post visits (once it is verified): the post,
// its author and timestamp, each element's Msg and the member table of a
// known kind, and a subject's tag; each as often as it is referred to.
size_t postTables(const Twt& t) {
  size_t n = 1 + (t.twter() ? 1 : 0) + (t.created() ? 1 : 0);
  const auto* v = t.msg();
  if (!v) return n;
  n += v->size();
  for (fb::uoffset_t i = 0; i < v->size(); ++i) {
    const Msg& m = *v->Get(i);
    const void* member = m.elem();
    const auto type = static_cast<unsigned>(m.elem_type());
    if (!member || type < Elem_MIN + 1u || type > Elem_MAX) continue;
    ++n;
    if (type == Elem_Subject && static_cast<const Subject*>(member)->tag()) ++n;
  }
  return n;
}

// What VerifyTwtRegistryBuffer answers for a verifier with `opts`, with
// the posts verified in ranges of `grain` posts (0: chosen by the size) on
// the threads: each range's own verifier checks of its posts what the one
// verifier checks, and the tables all of them visit are counted against
// the one limit (a range fails only where the ranges together would pass
// it). The depth limit is far above what the schema nests, so a range
// starting deeper than the posts would changes nothing.
bool verifyRegistry(const uint8_t* buf, size_t size, const fb::Verifier::Options& opts, size_t grain) {
  fb::Verifier v(buf, size, opts);
  using fb::soffset_t, fb::uoffset_t;  // named by the macro
  if (size < FLATBUFFERS_MIN_BUFFER_SIZE) return false;
  const fb::uoffset_t o = v.VerifyOffset(0);
  if (o == 0) return false;
  // The root's Verify but for its posts' tables.
  const auto& table = *reinterpret_cast<const fb::Table*>(buf + o);
  const auto& root = *reinterpret_cast<const TwtRegistry*>(buf + o);
  if (!(table.VerifyTableStart(v) && table.VerifyOffset(v, TwtRegistry::VT_PREAMBLE) &&
        v.VerifyVector(root.preamble()) && v.VerifyVectorOfTables(root.preamble()) &&
        table.VerifyOffset(v, TwtRegistry::VT_TWTERS) && v.VerifyVector(root.twters()) &&
        v.VerifyVectorOfTables(root.twters()) && table.VerifyOffset(v, TwtRegistry::VT_TWTS) &&
        v.VerifyVector(root.twts())))
    return false;
  // The root and the comment and author tables, which have no tables inside.
  const size_t below = 1 + (root.preamble() ? root.preamble()->size() : 0) + (root.twters() ? root.twters()->size() : 0);
  const auto* twts = root.twts();
  if (!twts || twts->size() == 0) return below <= opts.max_tables;
  const size_t n = twts->size();
  constexpr size_t kParallelBytes = size_t{1} << 20;
  if (grain == 0) grain = size < kParallelBytes ? n : std::max<size_t>(1024, n / (4 * size_t{parallel::Threads()}));
  const parallel::Pieces pieces = parallel::Split(n, grain);
  std::atomic<bool> bad{false};
  std::atomic<size_t> tables{below};
  parallel::For(pieces.count, [&](size_t p) {
    if (bad.load(std::memory_order_relaxed)) return;
    // A range may visit what the finished ranges left of the limit, so
    // that shared tables cost the threads together a few times what they
    // cost one verifier, not that for every range.
    const size_t used = tables.load(std::memory_order_relaxed);
    if (used > opts.max_tables) {
      bad.store(true, std::memory_order_relaxed);
      return;
    }
    fb::Verifier::Options left = opts;
    left.max_tables = static_cast<fb::uoffset_t>(opts.max_tables - used);
    fb::Verifier r(buf, size, left);
    size_t count = 0;
    for (size_t i = pieces.Begin(p), end = pieces.End(p); i < end; ++i) {
      const Twt& t = *twts->Get(static_cast<fb::uoffset_t>(i));
      if (!t.Verify(r)) {
        bad.store(true, std::memory_order_relaxed);
        return;
      }
      count += postTables(t);
    }
    if (tables.fetch_add(count, std::memory_order_relaxed) + count > opts.max_tables)
      bad.store(true, std::memory_order_relaxed);
  });
  return !bad.load();
}

}  // namespace

void Init() {}

int32_t ZoneOffsetFromStored(int16_t stored) {
  // The widest offset a text timestamp can name: the hours group 9999 is
  // 99 hours and 99 minutes.
  constexpr int32_t kLimit = 99 * 3600 + 99 * 60;
  // 65536 is 16 modulo 60, so of the values that share these low 16 bits
  // at most one in any 15 consecutive ones is a whole minute: within
  // +-kLimit (under twelve periods of 65536) there is at most one.
  for (int32_t k = -6; k <= 6; ++k) {
    const int32_t v = stored + k * 65536;
    if (v >= -kLimit && v <= kLimit && v % 60 == 0) return v;
  }
  return stored;
}

std::string CodeTypeString(int8_t value) {
  const char* name = EnumNameCodeType(static_cast<CodeType>(value));
  if (name && *name) return name;
  return "CodeType(" + std::to_string(value) + ")";
}

std::string LinkTypeString(int8_t value) {
  const char* name = EnumNameLinkType(static_cast<LinkType>(value));
  if (name && *name) return name;
  return "LinkType(" + std::to_string(value) + ")";
}

namespace {

Result<std::string> encode(const ::tessel::TwtRegistry& registry, types::Twts* release, size_t max_bytes,
                           size_t grain) {
  if (max_bytes > kMaxBufferSize) max_bytes = kMaxBufferSize;
  try {
    registryEncoder e(registry, release, max_bytes, grain);
    return e.Encode();
  } catch (const std::bad_alloc&) {
    return Error("fbs: out of memory while encoding the registry");
  }
}

Error encodeTo(::tessel::tesselRegistry& registry, Writer& w, size_t max_bytes, size_t grain) {
  if (max_bytes > kMaxBufferSize) max_bytes = kMaxBufferSize;
  try {
    registryEncoder e(registry, &registry.ReleasableTwts(), max_bytes, grain);
    return e.EncodeTo(w);
  } catch (const std::bad_alloc&) {
    return Error("fbs: out of memory while encoding the registry");
  }
}

}  // namespace

Error EncodeRegistryReleasingTo(::tessel::tesselRegistry& registry, Writer& w) {
  return encodeTo(registry, w, kMaxBufferSize, 0);
}

Result<std::string> EncodeRegistry(const ::tessel::TwtRegistry& registry) {
  return EncodeRegistryWithin(registry, kMaxBufferSize);
}

Result<std::string> EncodeRegistryWithin(const ::tessel::TwtRegistry& registry, size_t max_bytes) {
  return encode(registry, nullptr, max_bytes, 0);
}

Result<std::string> EncodeRegistryReleasing(::tessel::tesselRegistry& registry) {
  return encode(registry, &registry.ReleasableTwts(), kMaxBufferSize, 0);
}

Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data) {
  return detail::DecodeRegistryInRanges(data, 0);
}

Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data, const DoneWith& done) {
  return detail::DecodeRegistryInRanges(data, 0, done);
}

namespace detail {

Result<std::string> EncodeRegistryInRanges(const ::tessel::TwtRegistry& registry, size_t grain, size_t max_bytes) {
  return encode(registry, nullptr, max_bytes, grain);
}

Result<std::string> EncodeRegistryReleasingInRanges(::tessel::tesselRegistry& registry, size_t grain) {
  return encode(registry, &registry.ReleasableTwts(), kMaxBufferSize, grain);
}

Error EncodeRegistryReleasingTo(::tessel::tesselRegistry& registry, Writer& w, size_t grain, size_t max_bytes) {
  return encodeTo(registry, w, max_bytes, grain);
}

Result<Ref<::tessel::TwtRegistry>> DecodeRegistryInRanges(std::string_view data, size_t grain, const DoneWith& done) {
  if (data.size() < sizeof(fb::uoffset_t))
    return Error("fbs: input of " + std::to_string(data.size()) +
                 " bytes is too short for a FlatBuffers buffer (at least 4 bytes)");
  if (data.size() >= kMaxBufferSize)
    return Error("fbs: input of " + std::to_string(data.size()) + " bytes is larger than any FlatBuffers buffer");

  // Reads are aligned relative to the buffer's start; a start that is not
  // 8-aligned gets an aligned copy so that no read is misaligned.
  const uint8_t* buf = reinterpret_cast<const uint8_t*>(data.data());
  std::unique_ptr<uint64_t[]> aligned;
  if (reinterpret_cast<uintptr_t>(buf) % alignof(uint64_t) != 0) {
    aligned.reset(new uint64_t[(data.size() + 7) / 8]);
    std::memcpy(aligned.get(), data.data(), data.size());
    buf = reinterpret_cast<const uint8_t*>(aligned.get());
  }

  fb::Verifier::Options opts;
  opts.max_depth = kMaxDepth;
  // A table takes at least 4 bytes, and a well-formed buffer shares none,
  // so it holds at most size/4 of them; the limit also bounds the work on a
  // buffer whose offsets point many times at the same tables.
  opts.max_tables = static_cast<fb::uoffset_t>(data.size() / 4 + 1);
  if (!verifyRegistry(buf, data.size(), opts, grain))
    return Error(
        "fbs: not a twt registry buffer: an offset or length points outside the input, a table has the wrong "
        "shape, or tables are referred to more often than the input could hold them");

  // A copy is all that is read from here on.
  if (aligned && done) done(data);
  const DoneWith none;
  registryReader r(buf, data.size(), grain, aligned ? none : done);
  return r.Read(*GetTwtRegistry(buf));
}

}  // namespace detail

}  // namespace tessel::fbs
