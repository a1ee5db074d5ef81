// The registry decoder: one buffer to the model, verified before anything
// is read from it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/author_pool.h"
#include "tessel/done_teller.h"
#include "tessel/heap.h"
#include "tessel/parallel.h"
#include "twt-fbs/checked.h"
#include "twt-fbs/decoder.h"
#include "twt-fbs/helper.h"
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

Error NotARegistry() {
  return Error(
      "fbs: not a twt registry buffer: an offset or length points outside the input, a table has the wrong "
      "shape, or tables are referred to more often than the input could hold them");
}

class registryReader {
 public:
  // `done` is told of the posts' bytes of the buffer [buf, buf + input_size).
  // The tables below the posts, `tables` of them, are verified already; the
  // posts' tables are checked as they are read, all of them together
  // within `maxTables`.
  registryReader(const uint8_t* buf, size_t input_size, size_t tables, size_t maxTables, unsigned threads,
                 size_t grain, const DoneWith& done)
      : buf_(buf), input_size_(input_size), below_(tables), maxTables_(maxTables), budget_(input_size),
        threads_(threads), grain_(grain), done_(done) {}

  Result<Ref<::tessel::TwtRegistry>> Read(const TwtRegistry& root) {
    stringCopier copier(budget_);
    nobody_ = MakeRef<types::Twter>();
    std::vector<Ref<types::Twter>> twters;
    // A post that fails its checks makes the buffer no registry, whatever
    // else is wrong with it: the errors of the lists wait for the posts.
    invalidString invalidTwters, invalidPreamble, invalidTwts;
    if (const auto* v = root.twters()) {
      const size_t n = v->size();
      twters.resize(n);
      lastAuthor last;
      for (size_t i = 0; i < n; ++i) {
        const Twter& t = *v->Get(static_cast<fb::uoffset_t>(i));
        twters[n - 1 - i] = author(view(t.nick()), view(t.uri()), last, copier);
        invalidTwters.Note(n - 1 - i, copier.TakeInvalid());
      }
    }

    // The preamble before the posts: its tables share vtables that lie
    // among the posts, whose bytes are given back as the posts are read.
    ::tessel::Comments preamble;
    if (const auto* v = root.preamble()) {
      postReader r(budget_);
      const size_t n = v->size();
      preamble.resize(n);
      for (size_t i = 0; i < n; ++i) {
        preamble[n - 1 - i] = r.Comment(*v->Get(static_cast<fb::uoffset_t>(i)));
        invalidPreamble.Note(n - 1 - i, r.Copier().TakeInvalid());
      }
      r.Flush();
    }

    types::Twts twts;
    if (const auto* v = root.twts(); v && !posts(*v, twts, invalidTwts)) return NotARegistry();
    if (invalidTwters.field) return invalidTwters.Report("twters");
    if (invalidPreamble.field) return invalidPreamble.Report("preamble");
    copier.Flush();
    if (budget_.Over()) return copyBudget::OverError();
    if (invalidTwts.field) return invalidTwts.Report("twts");
    return Ref<::tessel::TwtRegistry>(NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble)));
  }

 private:
  // The first entry of a list, in the model's order, with a string that is
  // not UTF-8, and that string's field.
  struct invalidString {
    size_t at = 0;
    const char* field = nullptr;

    // Notes entry `i` when `f` is a field of it that is not UTF-8.
    void Note(size_t i, const char* f) {
      if (f && (!field || i < at)) *this = {i, f};
    }
    ::tessel::Error Report(const char* list) const {
      return ::tessel::Error("fbs: " + std::string(list) + "[" + std::to_string(at) + "]: " + field +
                             " is not valid UTF-8");
    }
  };

  // The posts of `v` into `out`, checked and read in ranges of about
  // grain_ posts on the threads. Posts of one nick and URI share one
  // record, whichever range they are in. False when a post's tables fail
  // their checks; else `invalid` notes the first post with a string that
  // is not UTF-8. A range goes on past such a post, and once the strings
  // exceed the budget it goes on checking the posts without reading them,
  // so that which error comes does not depend on the ranges.
  bool posts(const fb::Vector<fb::Offset<Twt>>& v, types::Twts& out, invalidString& invalid) {
    const size_t n = v.size();
    if (n == 0) return true;
    const parallel::Pieces pieces = parallel::Split(n, grain_ != 0 ? grain_ : rangeFor(n), threads_);
    out.resize(n);

    // The posts of a range fill the stretch from its first post up to the
    // next range's (see postAt); a buffer laid out otherwise by another
    // writer is told of as a whole, by the caller, or not at all.
    std::vector<size_t> starts(pieces.count + 1);
    bool rising = true;
    for (size_t p = 0; p < pieces.count; ++p) starts[p] = static_cast<size_t>(postAt(v, pieces.Begin(p)) - buf_);
    starts[pieces.count] = input_size_;
    for (size_t p = 0; p < pieces.count; ++p) rising = rising && starts[p] < starts[p + 1];
    const DoneWith none;
    const parallel::DoneTeller teller(std::string_view(reinterpret_cast<const char*>(buf_), input_size_),
                                      rising ? done_ : none, /*atPages=*/true);

    // What a thread's posts take on the heap, about: three times their
    // bytes in the buffer.
    const size_t used = std::min<size_t>(parallel::ThreadsOr(threads_), pieces.count);
    const size_t heap = used > 1 ? 3 * input_size_ / used : 0;
    std::vector<invalidString> invalids(pieces.count);
    std::atomic<bool> bad{false};
    std::atomic<size_t> tables{below_};
    parallel::For(
        pieces.count,
        [&](size_t p) {
          if (bad.load(std::memory_order_relaxed)) return;
          // A range may start what the finished ranges left of the limit,
          // so that shared tables cost the threads together a few times
          // what they cost one verifier, not that for every range.
          const size_t before = tables.load(std::memory_order_relaxed);
          if (before > maxTables_) {
            bad.store(true, std::memory_order_relaxed);
            return;
          }
          checkedTables in(buf_, input_size_, maxTables_ - before);
          if (heap) parallel::WarmHeap(heap);
          postReader r(budget_);
          parallel::DoneTeller::Range told(teller, starts[p], starts[p + 1]);
          lastAuthor last;
          for (size_t i = pieces.Begin(p), end = pieces.End(p); i < end; ++i) {
            if (bad.load(std::memory_order_relaxed)) return;  // another range failed: the buffer is no registry
            postHead h;
            const bool checked = r.Head(in, static_cast<size_t>(postAt(v, i) - buf_), h);
            const Ref<types::Twter>& who = checked ? author(h, last, r.Copier()) : nobody_;
            if (!checked || !r.Message(in, h)) {
              bad.store(true, std::memory_order_relaxed);
              return;
            }
            if (!r.Over()) out[n - 1 - i] = r.Post(h, who);
            invalids[p].Note(n - 1 - i, r.Copier().TakeInvalid());
            // The posts' strings are copied: nothing of post i is read again.
            if (i + 1 < end) told.ReadUpTo(static_cast<size_t>(postAt(v, i + 1) - buf_));
          }
          r.Flush();
          told.ReadAll();
          if (tables.fetch_add(in.Tables(), std::memory_order_relaxed) + in.Tables() > maxTables_)
            bad.store(true, std::memory_order_relaxed);
        },
        threads_);
    for (const invalidString& s : invalids) invalid.Note(s.at, s.field);
    return !bad.load();
  }

  // A small buffer is read on the calling thread alone; a large one in
  // about two ranges of posts per thread.
  size_t rangeFor(size_t posts) const {
    constexpr size_t kParallelBytes = size_t{1} << 20;
    constexpr size_t kMinRange = 4096;
    if (input_size_ < kParallelBytes) return posts;
    return std::max(kMinRange, posts / (2 * size_t{parallel::ThreadsOr(threads_)}));
  }

  // Posts of a feed often come in runs, so the author of the previous post
  // is tried first.
  struct lastAuthor {
    std::string_view nick, uri;
    const Ref<types::Twter>* rec = nullptr;
  };

  // Posts of one author share one record, and so do equal authors of the
  // twters list. The nick and URI count against `copier` at every use, as
  // every writer writes them again for each post: many posts pointing at
  // one author with long strings would otherwise be a small buffer that
  // writes out many times its size.
  const Ref<types::Twter>& author(const postHead& h, lastAuthor& last, stringCopier& copier) {
    if (!h.twter) return nobody_;
    return author(h.nick, h.uri, last, copier);
  }
  const Ref<types::Twter>& author(std::string_view nick, std::string_view uri, lastAuthor& last,
                                  stringCopier& copier) {
    if (!copier.Count(nick.size() + uri.size())) return nobody_;
    if (last.rec && last.nick == nick && last.uri == uri) return *last.rec;
    // Checked at every use: which thread makes the shared record differs
    // from run to run, and the error names the first post it is in.
    if (!copier.Check(nick, "Twter.nick") || !copier.Check(uri, "Twter.uri")) return nobody_;
    const Ref<types::Twter>& rec = authors_.Get(parallel::AuthorPool::Hash(nick, uri), nick, uri, [&] {
      auto fresh = MakeRef<types::Twter>();
      // Counted and checked above, at every use.
      fresh->Nick = std::string(nick);
      fresh->URI = std::string(uri);
      return fresh;
    });
    last = {nick, uri, &rec};
    return rec;
  }

  const uint8_t* const buf_;
  const size_t input_size_;
  const size_t below_;      // the tables verified below the posts
  const size_t maxTables_;  // the limit on all the tables
  copyBudget budget_;
  const unsigned threads_;  // 0: the library's default
  const size_t grain_;      // posts per range; 0 to choose by the input
  const DoneWith& done_;
  parallel::AuthorPool authors_;
  Ref<types::Twter> nobody_;
};

}  // namespace

Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data) { return Decode(data, {}); }

Result<Ref<::tessel::TwtRegistry>> Decode(std::string_view data, const CodecOptions& options) {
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
  size_t tables = 0;
  if (!VerifyRoot(buf, data.size(), opts, tables)) return NotARegistry();

  // A copy is all that is read from here on.
  if (aligned && options.consumed) options.consumed(data);
  const DoneWith none;
  registryReader r(buf, data.size(), tables, opts.max_tables, options.threads, options.postsPerRange,
                   aligned ? none : options.consumed);
  return r.Read(*GetTwtRegistry(buf));
}

}  // namespace tessel::fbs
