// The machinery of the "avro" registry writer and reader for splitting the
// posts into ranges handled on several threads: joining the written pieces
// in order (and recycling their writers), interning authors across the
// reading threads, finding where reading ranges start, and telling the
// caller of the input it is done with. Internal to twt-avro.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/parallel.h"
#include "twt-avro/wire.h"
#include "types/io.h"
#include "types/twt.h"

namespace tessel::avro {

// ---- writing the posts on several threads ----------------------------------

// Joins the pieces of the posts array into the output in order while
// the pieces are still being written: whichever thread finishes the piece
// that the output waits for appends it, and every finished piece after
// it, while the other threads go on writing. A piece's writer is emptied
// as soon as it is appended and taken up by a piece that starts later, so
// the output is never held twice and the writers stay a few pieces large;
// the last piece is appended about when it is written.
//
// The output is reserved once, when the first piece is appended, for what
// the pieces written so far say the whole will take, with a margin: the
// reserved pages are only address space until written, so the margin
// costs no memory. Posts later in the registry that are larger than the
// margin allows grow the output once more.
class PieceJoin {
 public:
  // `head`: the datum's bytes before the posts' blocks; `tail_size`: how
  // many follow them (from the 0 that ends the array on). `out` receives
  // the datum but for the tail; `bad` takes each piece's first int out of
  // range, in order, unless it has one.
  PieceJoin(size_t pieces, size_t posts, size_t grain, std::string_view head, size_t tail_size, std::string& out,
            GapWriter& bad);

  // A writer for the next piece: one that an appended piece left.
  std::unique_ptr<GapWriter> Writer();

  // Piece `j` is written; `foreign` is its first post that is not one of
  // the library's, or SIZE_MAX.
  void Finished(size_t j, std::unique_ptr<GapWriter> w, size_t foreign);

  // The first post that is not one of the library's, or SIZE_MAX; once
  // every piece is appended.
  size_t Foreign() const { return first_foreign_; }
  // Whether there was no memory for the output, which is then empty.
  bool NoMemory() const { return no_memory_; }

 private:
  void Append(const GapWriter& w);
  void Drop();

  size_t Posts(size_t j) const { return std::min(posts_, (j + 1) * grain_) - j * grain_; }
  // Bytes per post, in 1/16 of a byte.
  static size_t Rate(size_t bytes, size_t posts) { return posts ? (16 * bytes + posts - 1) / posts : 0; }

  // Room for the output: what is appended, the piece at next_ (`more`
  // bytes), the pieces after it (written or to come) and the tail.
  void Reserve(size_t more);

  const size_t kIdle = 2 * size_t{parallel::Threads()} + 4;
  const size_t pieces_, posts_, grain_, tail_size_;
  std::string& out_;
  GapWriter& bad_;
  std::mutex mu_;
  std::vector<bool> done_;
  std::vector<std::unique_ptr<GapWriter>> writers_;  // finished, not yet appended
  std::vector<std::unique_ptr<GapWriter>> idle_;
  std::vector<size_t> foreign_;
  size_t next_ = 0;  // the piece the output waits for
  bool appending_ = false;
  size_t rate_ = 0;
  size_t first_foreign_ = SIZE_MAX;
  bool no_memory_ = false;
};

// ---- authors met on several threads ----------------------------------------

// The hash of an author's (nick, URI), shared by the author tables.
inline uint64_t AuthorHash(std::string_view nick, std::string_view uri) {
  const uint64_t hu = std::hash<std::string_view>{}(uri), hn = std::hash<std::string_view>{}(nick);
  return hu ^ (hn + 0x9e3779b97f4a7c15 + (hu << 6) + (hu >> 2));
}

// The author table shared by ranges of posts read on several threads at
// once: whichever thread meets an author first makes the record, and every
// post and list entry of that author shares it. Records are never written
// after they are made. Looking up a known author takes no lock: the slots
// of a shard's table are filled once, each published by the release store
// of its record; a look-up that meets an empty slot takes the shard's lock
// and looks again, in the shard's current table, before it adds the
// author. A full table is copied into one twice as large; the old ones
// stay until the end of the reading, for threads still probing them.
class SharedAuthors {
 public:
  Ref<types::Twter> Get(std::string_view nick, std::string_view uri) {
    const uint64_t h = AuthorHash(nick, uri);
    Shard& shard = shards_[h >> 58];  // the top bits; the tables use the low ones
    if (const Ref<types::Twter>* r = Find(*shard.table.load(std::memory_order_acquire), nick, uri, h)) return *r;
    std::lock_guard<std::mutex> lock(shard.mu);
    Table* t = shard.table.load(std::memory_order_relaxed);
    if (const Ref<types::Twter>* r = Find(*t, nick, uri, h)) return *r;
    if (2 * (shard.used + 1) > t->size) {
      auto bigger = std::make_unique<Table>(2 * t->size);
      for (size_t i = 0; i < t->size; ++i)
        if (const Ref<types::Twter>* r = t->slots[i].rec.load(std::memory_order_relaxed))
          Put(*bigger, t->slots[i].hash, r);
      t = bigger.get();
      shard.tables.push_back(std::move(bigger));
      shard.table.store(t, std::memory_order_release);
    }
    auto rec = MakeRef<types::Twter>();
    rec->Nick = nick;
    rec->URI = uri;
    shard.records.push_back(std::move(rec));
    ++shard.used;
    Put(*t, h, &shard.records.back());
    return shard.records.back();
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::atomic<const Ref<types::Twter>*> rec{nullptr};
  };
  struct Table {
    explicit Table(size_t n) : size(n), slots(new Slot[n]) {}
    size_t size;
    std::unique_ptr<Slot[]> slots;
  };
  struct Shard {
    Shard() : tables(1), table(nullptr) {
      tables[0] = std::make_unique<Table>(64);
      table.store(tables[0].get(), std::memory_order_relaxed);
    }
    std::mutex mu;
    std::vector<std::unique_ptr<Table>> tables;
    std::deque<Ref<types::Twter>> records;  // stable addresses
    size_t used = 0;
    std::atomic<Table*> table;
  };

  static const Ref<types::Twter>* Find(const Table& t, std::string_view nick, std::string_view uri, uint64_t h) {
    const size_t mask = t.size - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = t.slots[i];
      const Ref<types::Twter>* r = s.rec.load(std::memory_order_acquire);
      if (!r) return nullptr;
      if (s.hash == h && (*r)->URI == uri && (*r)->Nick == nick) return r;
    }
  }
  // Fills a free slot; the caller holds the shard's lock.
  static void Put(Table& t, uint64_t h, const Ref<types::Twter>* r) {
    const size_t mask = t.size - 1;
    size_t i = h & mask;
    while (t.slots[i].rec.load(std::memory_order_relaxed)) i = (i + 1) & mask;
    t.slots[i].hash = h;
    t.slots[i].rec.store(r, std::memory_order_release);
  }

  Shard shards_[64];
};

// ---- reading the posts on several threads ----------------------------------
//
// A quick walk over the posts array finds where ranges of posts start (it
// jumps over blocks by their byte sizes, and walks the posts of blocks
// without one, building nothing); the ranges are then read on the threads,
// each exactly as the one-thread reader would from that point. A range that
// does not end where the next one starts (a block whose byte size does not
// match its items) leaves the work to the one-thread reader, and so does
// any failure of the walk: the error is always the one that reader reports.

// Where a range of posts starts: the byte offset, the items of the current
// block still to come (0: at a block header) and the index of its first post.
struct Cut {
  size_t offset = 0, left = 0, post = 0;
};

// The ranges of the posts array at `c`: a cut at least every `grain` posts
// where possible (block boundaries of blocks with byte sizes, any post
// otherwise), the number of posts and the offset of the 0 that ends the
// array. False when the walk meets bad input.
bool PlanPosts(Cursor c, const Node& items, size_t grain, std::vector<Cut>& cuts, size_t& total, size_t& end);

// ---- telling of the input done with ----------------------------------------

// Tells `done` of the bytes of the posts array read through so far, from
// the first one not told yet: every `kStep` bytes or so, and the rest when
// the caller says so. A post copies all it keeps of the input, so the
// bytes of the posts read are done with.
class Teller {
 public:
  Teller(std::string_view data, const DoneWith& done, size_t from) : data_(data), done_(done), told_(from) {}
  void Step(size_t at) {
    if (at - told_ >= kStep && done_) Tell(at);
  }
  void Tell(size_t at) {
    if (!done_ || at <= told_) return;
    done_(data_.substr(told_, at - told_));
    told_ = at;
  }

 private:
  // Large enough that a call costs nothing beside the reading, small
  // enough that the input shrinks as the posts grow.
  static constexpr size_t kStep = size_t{1} << 20;
  std::string_view data_;
  const DoneWith& done_;
  size_t told_;
};

// Tells `done` of the ranges read so far, as far as they follow each other
// from the first one without a gap, once that stretch has grown by kStep
// (and of the rest when the last one is read). Handing back only what lies
// behind every range still being read, in few large stretches, keeps the
// threads that are still reading the input from contending with the
// handing back; ranges are handed out in order, so the front lags behind
// the reading by about a range per thread.
class ReadFront {
 public:
  // `ends[r]` is where range r ends; the first one starts at `from`.
  ReadFront(std::string_view data, const DoneWith& done, size_t from, const std::vector<size_t>& ends)
      : data_(data), done_(done), ends_(ends), read_(ends.size(), false), told_(from) {}

  // Range r has been read and ended where the next one starts.
  void Finished(size_t r);

 private:
  static constexpr size_t kStep = size_t{1} << 20;
  std::string_view data_;
  const DoneWith& done_;
  const std::vector<size_t>& ends_;
  std::mutex mu_;
  std::vector<bool> read_;
  size_t next_ = 0;  // the first range not read
  size_t told_;
};

}  // namespace tessel::avro
