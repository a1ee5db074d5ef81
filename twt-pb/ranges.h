// The "pb" codec's machinery for working on a registry in ranges on
// several threads: the encoder's range buffers and the join of finished
// ranges into the output in order, the first bad entry seen by any range,
// heap warming, author records shared by the threads of a decode, a list
// of idle objects for ranges to take up, and telling a decode's caller of
// the input that is done with.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/parallel.h"
#include "types/io.h"
#include "types/twt.h"

namespace tessel::pb {

// ---- the encoder's ranges ----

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
  bool Reserve(size_t n) { return n <= cap_ - size_ || Enlarge(n); }
  // The `n` bytes after size() have been written.
  void Grow(size_t n) { size_ += n; }
  // No bytes; the pages stay for the next range.
  void Clear() { size_ = 0; }
  // Whether the bytes counted are not all here (released to measure only).
  bool Measured() const { return size_ > 0 && !data_; }
  // Gives the pages back; the size stays what it was, for the sums.
  void Release();

 private:
  bool Enlarge(size_t n);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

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
  // The ranges of the entries, of which those from `posts_from` on are
  // twts.
  RangeJoin(const parallel::Pieces& ranges, size_t posts_from)
      : ranges_(ranges), posts_from_(posts_from), done_(ranges.count, false), bytes_(ranges.count) {}

  // A buffer for the next range: one that an appended range left.
  std::unique_ptr<RangeBytes> Buffer();

  // Range `i` is written into `bytes`, of which `post_bytes` are those of
  // its `posts` twts entries; `clean`: nothing went wrong, so that its
  // bytes belong in the output.
  void Finished(size_t i, std::unique_ptr<RangeBytes> bytes, size_t posts, size_t post_bytes, bool clean);

  // The output, once every range has finished; meaningless when a range
  // was not clean or there was no memory for it.
  std::string Take() { return std::move(out_); }
  bool NoMemory() const { return no_memory_; }

 private:
  void Append(const RangeBytes& b);
  // Nothing more is appended: there is no memory for the output.
  void Fail();
  // Makes sure that the output can take the range at next_; false while
  // there is not yet enough to tell how large the output will be.
  bool Reserved();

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

// ---- the decoder's ranges ----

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
// wait for one another across threads. Blocks just below the size that
// would be mapped apart grow it in fewer, larger steps; freed, they leave
// the heap's size in place (the pages are given back, the growth need not
// be repeated). Once per thread.
void WarmHeap(size_t bytes);

// Objects that ranges take up one after another: a range takes one that
// no other range is using, so there are never more than threads.
template <class T>
class IdleList {
 public:
  // An idle object, or a new one from `make`.
  template <class Make>
  std::unique_ptr<T> Take(Make&& make) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto t = std::move(idle_.back());
        idle_.pop_back();
        return t;
      }
    }
    return make();
  }
  void Give(std::unique_ptr<T> t) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// Tells `done` of the input of one range as its entries get into the
// model: in order, each byte once, a stretch at a time.
class DoneTeller {
 public:
  // How much of a range's input is decoded before `done` hears of it. A
  // range of the default size is told of about when it ends; a larger one
  // (a big grain, or one huge entry) gives its bytes back as it goes, so
  // that a decode on few threads still does not hold the whole input.
  static constexpr size_t kStep = size_t{1} << 20;

  DoneTeller(const DoneWith& done, const uint8_t* from) : done_(done), told_(from) {}
  // The entries before `upto` are in the model.
  void Passed(const uint8_t* upto) {
    if (done_ && static_cast<size_t>(upto - told_) >= kStep) Tell(upto);
  }
  // Every entry of the range, up to `to`, is in the model.
  void Finish(const uint8_t* to) {
    if (done_ && told_ < to) Tell(to);
  }

 private:
  void Tell(const uint8_t* upto) {
    done_(std::string_view(reinterpret_cast<const char*>(told_), static_cast<size_t>(upto - told_)));
    told_ = upto;
  }

  const DoneWith& done_;
  const uint8_t* told_;  // the range's bytes before this are told of
};

// ---- authors ----

inline uint64_t AuthorHash(std::string_view nick, std::string_view uri) {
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
  Ref<types::Twter> Get(uint64_t hash, const std::string& nick, const std::string& uri);

 private:
  static constexpr int kShardBits = 6;
  struct alignas(64) Shard {
    std::mutex mu;
    AuthorTable table;
  };
  Shard shards_[1 << kShardBits];
};

}  // namespace tessel::pb
