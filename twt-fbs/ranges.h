// The codec's machinery for work in ranges on the threads: joining the
// encoder's finished pieces in order, warming a thread's heap, numbering
// and interning the authors of ranges of posts, and telling the caller of
// the input the decoder is done with. Nothing here reads or writes the
// buffer's tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/io.h"
#include "types/twt.h"

namespace tessel::fbs {

// Joins `pieces`, first to last, into one string of `total` bytes (their
// sizes added up). The string's pages are taken a stretch at a time and
// `letGo(a, b)` is called, in order, for each run [a, b) of pieces wholly
// copied, whose bytes are not read after; so the pieces and the string do
// not both count in full. The threads make the pages of the next stretches
// present (one thread taking them one fault at a time costs more than the
// copying), one of them zeroes and adds each stretch to the string once its
// pages are there, and the others copy the pieces into the stretches added,
// all at once.
std::string joinPieces(const std::vector<std::string_view>& pieces, size_t total,
                       const std::function<void(size_t, size_t)>& letGo);

// Lets the heap of the calling thread grow by about `bytes` in large
// steps. The C library grows the heap of a thread other than the first a
// page at a time as its blocks are taken, with a call that stops every
// other thread of the process meanwhile; threads that make many small
// blocks then wait on each other most of the time. Blocks of a size still
// taken from the heap, made and released at once, leave the heap that large
// for the blocks that follow.
void growHeap(size_t bytes);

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

// Posts of many feeds interleave, but a feed's posts often come in runs, so
// the author of the previous post is tried first.
struct lastAuthor {
  std::string_view nick, uri;
  bool set = false;
  bool Is(std::string_view n, std::string_view u) const { return set && n == nick && u == uri; }
  void Remember(std::string_view n, std::string_view u) { nick = n, uri = u, set = true; }
};


// Author records by nick and URI, in shards by their hash, so that the
// records of many posts are found on several threads, one thread at a time
// per shard.
template <class V>
class authorShards {
 public:
  static constexpr size_t kShards = 16;
  static size_t ShardOf(uint64_t hash) { return static_cast<size_t>(hash >> 59) & (kShards - 1); }

  // As authorTable::Find, in the shard of `h`.
  std::pair<V*, bool> Find(uint64_t h, std::string_view nick, std::string_view uri) {
    return shards_[ShardOf(h)].Find(h, nick, uri);
  }

 private:
  authorTable<V> shards_[kShards];
};

// The authors of one range of posts: each post's number for its author
// (kNobody for a post without an author record) and, by number, the
// record of the input (`Src`) where the range met the author first; then
// the records those numbers stand for.
template <class Src>
struct rangeAuthors {
  static constexpr uint32_t kNobody = UINT32_MAX;
  std::vector<const Src*> first;
  std::vector<uint64_t> hashes;  // of `first`
  std::vector<Ref<types::Twter>> records;
  bool nobody = false;  // whether some post has no author record
};

// Numbers the authors of posts [begin, end) into `ids` and `out`:
// `authorOf(i)` is post i's author record in the input (null for none) and
// `names(a)` the record's nick and URI as the input spells them.
template <class Src, class AuthorOf, class Names>
void numberAuthors(size_t begin, size_t end, uint32_t* ids, rangeAuthors<Src>& out, const AuthorOf& authorOf,
                   const Names& names) {
  authorTable<uint32_t> table;
  lastAuthor last;
  uint32_t lastId = 0;
  for (size_t i = begin; i < end; ++i) {
    const Src* t = authorOf(i);
    if (!t) {
      ids[i] = rangeAuthors<Src>::kNobody;
      out.nobody = true;
      continue;
    }
    const auto [nick, uri] = names(*t);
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

// Tells the caller which bytes of the input the decoder is done with,
// range by range: the posts of range p fill the stretch from starts[p] up
// to starts[p + 1], and a range tells of its stretch as it reads its posts.
class doneTeller {
 public:
  // `starts`: where each range's stretch starts, then where the last one
  // ends, within the input from `buf`. A teller that tells nothing when
  // `done` is empty or the stretches do not go up through the input, so
  // that no byte is told of twice.
  doneTeller(const DoneWith& done, std::vector<const uint8_t*> starts, const uint8_t* buf);

  // One range's account: a step after every post read, all of the range
  // at its end.
  class Range {
   public:
    Range(const doneTeller& t, size_t piece)
        : t_(t), told_(t.starts_.empty() ? nullptr : t.starts_[piece]),
          end_(t.starts_.empty() ? nullptr : t.starts_[piece + 1]) {}

    // The posts of the range before `next` (the first byte of a post) are
    // read.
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

 private:
  // Steps of a mebibyte give memory back as the posts are read, in few
  // calls.
  static constexpr size_t kStep = size_t{1} << 20;
  const DoneWith& done_;
  const uintptr_t page_;
  std::vector<const uint8_t*> starts_;  // of every range and the input's end; empty to tell nothing
};

}  // namespace tessel::fbs
