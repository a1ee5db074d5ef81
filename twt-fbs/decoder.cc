// The registry decoder: one buffer to the model, verified before anything
// is read from it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tessel/parallel.h"
#include "twt-fbs/decoder.h"
#include "twt-fbs/helper.h"
#include "twt-fbs/ranges.h"
#include "twt-fbs/verifier.h"
#include "twt-fbs/wire.h"

namespace tessel::fbs {
namespace {

// The first byte of post i of `v`: its Twt table. The writer puts a post's
// author, timestamp and elements just above its Twt table and the next post
// of the twts vector just above those, so the posts of a range fill the
// stretch from the range's first Twt table up to the next range's; what is
// shared (the vectors, the twters list, the preamble, the root) lies below
// the first post. Only vtables, shared but first written among the posts,
// lie within those stretches: a thread that needs one of them after
// another range let go of it reads it back from the page cache once.
const uint8_t* postAt(const fb::Vector<fb::Offset<Twt>>& v, size_t i) {
  return reinterpret_cast<const uint8_t*>(v.Get(static_cast<fb::uoffset_t>(i)));
}

using postAuthors = rangeAuthors<Twter>;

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
    std::vector<postAuthors> authors(pieces.count);
    parallel::For(pieces.count, [&](size_t p) {
      numberAuthors(
          pieces.Begin(p), pieces.End(p), ids.data(), authors[p],
          [&](size_t i) { return v.Get(static_cast<fb::uoffset_t>(i))->twter(); },
          [](const Twter& t) { return std::pair{view(t.nick()), view(t.uri())}; });
    });
    bool nobody = false;
    for (size_t p = 0; p < pieces.count; ++p) {
      authors[p].records.resize(authors[p].first.size());
      nobody = nobody || authors[p].nobody;
    }
    if (nobody && !nobody_) nobody_ = MakeRef<types::Twter>();
    // Each shard of the records on a thread of its own, through the ranges
    // in order.
    parallel::For(shards::kShards, [&](size_t s) {
      stringCopier mine(budget_);
      for (size_t p = 0; p < pieces.count; ++p) {
        postAuthors& a = authors[p];
        for (size_t k = 0; k < a.first.size(); ++k)
          if (shards::ShardOf(a.hashes[k]) == s) a.records[k] = author(a.first[k], a.hashes[k], mine);
      }
      mine.Flush();
    });
    if (!copier.Flush() || budget_.Over()) return false;

    out.resize(n);
    std::vector<const uint8_t*> starts(pieces.count + 1);
    for (size_t p = 0; p < pieces.count; ++p) starts[p] = postAt(v, pieces.Begin(p));
    starts[pieces.count] = buf_ + input_size_;
    const doneTeller teller(done_, std::move(starts), buf_);
    // What the posts of a range take on the heap, about: three times their
    // bytes in the buffer.
    // The calling thread's heap grows in large steps already.
    const size_t heap = pieces.count > 1 ? 3 * input_size_ / pieces.count : 0;
    const std::thread::id caller = std::this_thread::get_id();
    parallel::For(pieces.count, [&](size_t p) {
      if (std::this_thread::get_id() != caller) growHeap(heap);
      postReader r(budget_);
      doneTeller::Range told(teller, p);
      const postAuthors& a = authors[p];
      for (size_t i = pieces.Begin(p), end = pieces.End(p); i < end; ++i) {
        const uint32_t id = ids[i];
        out[n - 1 - i] = r.Post(*v.Get(static_cast<fb::uoffset_t>(i)), id == postAuthors::kNobody ? nobody_ : a.records[id]);
        if (r.Over()) return;
        // The posts' strings are copied: nothing of post i is read again.
        if (i + 1 < end) told.ReadUpTo(postAt(v, i + 1));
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
    auto [rec, made] = authors_.Find(hash, view(t->nick()), view(t->uri()));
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
  // The author records by nick and URI, so that the posts' records are
  // found on several threads.
  using shards = authorShards<Ref<types::Twter>>;
  shards authors_;
  Ref<types::Twter> nobody_;
};

}  // namespace

Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data) {
  return detail::DecodeRegistryInRanges(data, 0);
}

Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data, const DoneWith& done) {
  return detail::DecodeRegistryInRanges(data, 0, done);
}

namespace detail {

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
  if (!VerifyRegistry(buf, data.size(), opts, grain))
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
