#include "twt-avro/decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tessel/arena.h"
#include "tessel/author_pool.h"
#include "tessel/done_teller.h"
#include "tessel/parallel.h"
#include "twt-avro/helper.h"
#include "twt-avro/message.h"
#include "twt-avro/records.h"
#include "twt-avro/ranges.h"
#include "twt-avro/wire.h"

namespace tessel::avro {
namespace {

// Walks over the message items at `c` with every check, in the order, that
// GetElems makes, building nothing: the same input fails with the same
// error. A block's count and byte size are checked against all the input
// that remains; `reach` grows to the furthest offset those checks needed,
// so that the message's bytes alone pass them too when it lies within them.
// `line_feed` is set when the message's written text may hold a line feed:
// one of its strings holds one, or it has a comment with a text (which is
// written as that text and a line feed). Every other part of an element's
// written form is punctuation around its strings.
bool SkipElems(Cursor& c, const Node& items, size_t& reach, bool& line_feed) {
  const size_t least = items.min_size ? items.min_size : 1;
  for (;;) {
    int64_t count, size;
    if (!c.BlockHeader(items, count, size)) return false;
    if (count == 0) return true;
    // BlockHeader has checked both against the input after this point.
    const size_t at = c.offset();
    reach = std::max(reach, at + static_cast<size_t>(count) * least);
    if (size >= 0) reach = std::max(reach, at + static_cast<size_t>(size));
    for (int64_t i = 0; i < count; ++i) {
      int alt;
      View v;
      if (!GetItem(c, items, alt, v)) return false;
      if (line_feed) continue;
      if (alt == static_cast<int>(Rec::Comment) && !v.s[slot::kCommentText].empty()) line_feed = true;
      for (std::string_view s : v.s)
        if (s.find('\n') != std::string_view::npos) line_feed = true;
    }
    if (!c.BlockEnd(at, size)) return false;
  }
}

// A thread's way to the authors of the posts it reads: the pool's cache
// behind a small table of the authors met lately, found by a cheap key. A
// registry interleaves the posts of its feeds, so the previous post's
// author is seldom the next one's, and hashing every post's nick and URI in
// full costs about as much as reading the rest of its fields.
class RecentAuthors {
 public:
  explicit RecentAuthors(parallel::AuthorPool& pool) : cache_(pool) {}
  const Ref<types::Twter>& Get(std::string_view nick, std::string_view uri) {
    const Ref<types::Twter>*& seen = seen_[Key(nick, uri)];
    if (seen && (*seen)->URI == uri && (*seen)->Nick == nick) return *seen;
    seen = &cache_.Get(nick, uri);  // the pool keeps its records in place
    return *seen;
  }

 private:
  static constexpr int kBits = 8;
  // Up to eight bytes of `s` from `at` (fewer where it ends).
  static uint64_t Word(std::string_view s, size_t at) {
    uint64_t w = 0;
    if (at < s.size()) std::memcpy(&w, s.data() + at, std::min<size_t>(8, s.size() - at));
    return w;
  }
  // The sizes, the nick's first bytes and the URI's bytes after its scheme
  // (where feeds' hosts differ), mixed.
  static size_t Key(std::string_view nick, std::string_view uri) {
    uint64_t h = (uri.size() << 8 ^ nick.size()) * 0x9e3779b97f4a7c15u;
    h = (h ^ Word(uri, 8)) * 0xbf58476d1ce4e5b9u;
    h = (h ^ Word(nick, 0)) * 0x94d049bb133111ebu;
    return static_cast<size_t>(h >> (64 - kBits));
  }

  parallel::AuthorCache cache_;
  const Ref<types::Twter>* seen_[size_t{1} << kBits] = {};
};

// What a reader of posts keeps from one post to the next, so that runs of
// equal entries cost one record: the previous timestamp, and the previous
// post without a message. A registry of tiny or empty posts would
// otherwise take a hundred times its size. Records shared so are never
// changed by the model.
struct Runs {
  int64_t created = 0, offset = 0;
  std::string zone;
  // The literal of the timestamp (MakeStamp's), and whether a twt line
  // can hold it.
  std::string lit;
  bool line_stamp = false;
  bool any = false;
  Ref<DateTime> stamp;  // made on first need in a run
  Ref<tessel::Twt> bare;

  // Takes the timestamp fields of the next post; true when they are the
  // previous post's.
  bool Next(int64_t created_ms, std::string_view z, int64_t off) {
    if (any && created == created_ms && offset == off && zone == z) return true;
    any = true;
    created = created_ms;
    offset = off;
    zone.assign(z);
    lit.clear();
    line_stamp = AppendStampLiteral(created, zone, offset, lit);
    stamp.reset();
    return false;
  }
  // The timestamp of the run.
  const Ref<DateTime>& Stamp() {
    if (!stamp) stamp = MakeStampAs(created, zone, offset, lit);
    return stamp;
  }
};

// Reads one post; `elems` is scratch room for its elements, reused from
// post to post. The message is checked but only its bytes are kept (a
// copy, as the input may go away): its elements are built on first need.
// A message whose checks reached past its bytes, or that holds nothing,
// is built at once. A kept message holds the post's timestamp too, so that
// a text writer writes its literal without making the timestamp object;
// not when the post shares the previous post's timestamp, or when a line
// cannot hold its literal.
bool GetPost(Cursor& c, const Node& n, RecentAuthors& authors, std::vector<ElemRef>& elems, Runs& runs,
             Ref<types::Twt>& post) {
  View v;
  elems.clear();
  size_t from = 0, to = 0;
  bool keep = false, line_feed = false;
  auto message = [&](Cursor& c1, uint8_t, const Node& items) {
    from = c1.offset();
    size_t reach = 0;
    if (!SkipElems(c1, items, reach, line_feed)) return false;
    to = c1.offset();
    // One byte is the empty message.
    keep = reach <= to && to - from > 1 && to - from <= UINT32_MAX - KeptAvroMessage::kMostBeside;
    if (keep) return true;
    c1.Seek(from);
    return GetElems(c1, items, elems);
  };
  if (!GetRecord(c, n, v, message)) return false;
  // NewTwtShared would take the list itself; the scratch list keeps its
  // room for the next post instead.
  const Ref<types::Twter>& author = authors.Get(v.s[slot::kTwtNick], v.s[slot::kTwtURI]);
  const std::string_view zone = v.s[slot::kTwtZone];
  const bool run = runs.Next(v.n[0], zone, v.n[1]);
  if (!keep && elems.empty()) {
    const Ref<DateTime>& stamp = runs.Stamp();
    if (!runs.bare || runs.bare->TwterRef() != author || runs.bare->Timestamp() != stamp) {
      runs.bare = MakeArenaRef<tessel::Twt>(author);
      runs.bare->SetTimestamp(stamp);
    }
    post = runs.bare;
    return true;
  }
  auto t = MakeArenaRef<tessel::Twt>(author);
  if (keep) {
    // A text writer need not read a message to check it for line feeds
    // when none can be there.
    const std::string_view bytes = c.Bytes(from, to);
    if (!run && runs.line_stamp && zone.size() <= KeptAvroMessage::kMaxZone &&
        runs.lit.size() <= KeptAvroMessage::kMaxStamp) {
      const StampFields fields{v.n[0], v.n[1], zone};
      t->Keep(KeptAvroMessage::Make(bytes, line_feed, fields, runs.lit));
    } else {
      t->SetTimestamp(runs.Stamp());
      t->Keep(KeptAvroMessage::Make(bytes, line_feed));
    }
  } else {
    t->SetTimestamp(runs.Stamp());
    t->ReserveElems(elems.size());
    for (auto& e : elems) t->append(std::move(e));
  }
  post = std::move(t);
  return true;
}

// What became of one range.
enum class RangeEnd : uint8_t { kMatched, kFailed, kOff };

// Reads `n` posts into `out` from `c`, `left` items of the current block
// still to come; `left` is what remains of the block at the end.
// A block whose header lies in the range has its byte size checked where
// it ends, as the one-thread reader does; one that the range starts inside
// was walked whole by PlanPosts, which checked it.
RangeEnd GetRange(Cursor& c, const Node& items, size_t& left, size_t n, RecentAuthors& authors, Ref<types::Twt>* out) {
  std::vector<ElemRef> elems;
  Runs runs;
  size_t from = 0;    // where the current block's items start
  int64_t size = -1;  // its byte size; -1 for none, or a header before the range
  for (size_t i = 0; i < n; ++i) {
    if (left == 0) {
      int64_t count;
      if (!c.BlockHeader(items, count, size)) return RangeEnd::kFailed;
      if (count == 0) return RangeEnd::kOff;
      left = static_cast<size_t>(count);
      from = c.offset();
    }
    if (!GetPost(c, items, authors, elems, runs, out[i])) return RangeEnd::kFailed;
    if (--left == 0 && !c.BlockEnd(from, size)) return RangeEnd::kFailed;
  }
  return RangeEnd::kMatched;
}

// The outcome of reading the posts on the threads.
enum class PostsRead : uint8_t { kDone, kFailed, kRedo };

// Reads the posts array at `c` on the threads, ranges of about `grain`
// posts. kDone leaves `c` on the 0 that ends the array; kFailed sets
// `error` to the first failure in input order; kRedo asks for the
// one-thread reader. `done` is told of ranges that have been read and
// ended where the next one starts.
PostsRead GetPostsOnThreads(Cursor& c, const Node& items, size_t grain, unsigned threads, parallel::AuthorPool& pool,
                            types::Twts& posts, Error& error, std::string_view data, const DoneWith& done) {
  std::vector<Cut> cuts;
  size_t total = 0, end = 0;
  if (!PlanPosts(c, items, grain, cuts, total, end)) return PostsRead::kRedo;
  // The walk checked every count against the input, so the total is no
  // more than the input can hold.
  posts.resize(total);
  if (total == 0) cuts.clear();
  const size_t ranges = cuts.size();
  std::vector<Cursor> cursors(ranges, c);
  std::vector<RangeEnd> ends(ranges, RangeEnd::kFailed);
  std::vector<size_t> lefts(ranges, 0);
  // Where a range must end: where the next one starts.
  auto NextOffset = [&](size_t r) { return r + 1 < ranges ? cuts[r + 1].offset : end; };
  auto NextLeft = [&](size_t r) { return r + 1 < ranges ? cuts[r + 1].left : 0; };
  std::vector<size_t> ends_at(ranges);
  for (size_t r = 0; r < ranges; ++r) ends_at[r] = NextOffset(r);
  parallel::DoneFront front(data, done, ranges ? cuts[0].offset : 0, std::move(ends_at));
  parallel::For(
      ranges,
      [&](size_t r) {
    Cursor& rc = cursors[r];
    rc.Seek(cuts[r].offset);
    lefts[r] = cuts[r].left;
    const size_t first = cuts[r].post, stop = r + 1 < ranges ? cuts[r + 1].post : total;
    RecentAuthors authors(pool);
    ends[r] = GetRange(rc, items, lefts[r], stop - first, authors, posts.data() + first);
    if (ends[r] == RangeEnd::kMatched && rc.offset() == NextOffset(r) && lefts[r] == NextLeft(r))
      front.Finished(r);
  },
      threads);
  for (size_t r = 0; r < ranges; ++r) {
    if (ends[r] == RangeEnd::kFailed) {
      error = cursors[r].error();
      return PostsRead::kFailed;
    }
    if (ends[r] == RangeEnd::kOff || cursors[r].offset() != NextOffset(r) || lefts[r] != NextLeft(r))
      return PostsRead::kRedo;
  }
  c.Seek(end);
  return PostsRead::kDone;
}

// The registry datum `data`, its posts read in ranges of about `grain` posts
// on up to `threads` threads (0: in one pass on the calling thread).
Result<Ref<TwtRegistry>> DecodeWith(std::string_view data, size_t grain, unsigned threads, const DoneWith& done) {
  const Node& layout = RegistryLayout();
  Cursor c(data);
  parallel::AuthorPool pool;
  RecentAuthors authors(pool);
  types::Twts posts;
  std::vector<Ref<types::Twter>> twters;
  Comments preamble;
  View v;
  std::vector<ElemRef> elems;
  Runs runs;
  Error range_error;
  bool failed_in_range = false, redo = false;
  const bool ok = GetRecord(c, layout, v, [&](Cursor& c1, uint8_t id, const Node& items) {
    switch (id) {
      case kRegTwts:
        if (grain) {
          switch (GetPostsOnThreads(c1, items, grain, threads, pool, posts, range_error, data, done)) {
            case PostsRead::kDone:
              break;
            case PostsRead::kFailed:
              failed_in_range = true;
              return false;
            case PostsRead::kRedo:
              redo = true;
              return false;
          }
          // Only the 0 that ends the array is left.
          return c1.Array(items, [](size_t) {}, [] { return false; });
        }
        posts.reserve(c1.PeekCount(items));
        {
          const parallel::DoneTeller teller(data, done);
          ReadThrough read(teller, c1.offset());
          if (!c1.Array(
                  items, [&](size_t k) { Grow(posts, k); },
                  [&] {
                    posts.emplace_back();
                    if (!GetPost(c1, items, authors, elems, runs, posts.back())) return false;
                    read.Step(c1.offset());
                    return true;
                  }))
            return false;
          read.Tell(c1.offset());
          return true;
        }
      case kRegTwters:
        twters.reserve(c1.PeekCount(items));
        return c1.Array(
            items, [&](size_t k) { Grow(twters, k); },
            [&] {
              View tv;
              if (!GetRecord(c1, items, tv, kNoArraysIn)) return false;
              twters.push_back(authors.Get(tv.s[slot::kTwterNick], tv.s[slot::kTwterURI]));
              return true;
            });
      default:
        preamble.reserve(c1.PeekCount(items));
        return c1.Array(
            items, [&](size_t k) { Grow(preamble, k); },
            [&] {
              View cv;
              if (!GetRecord(c1, items, cv, kNoArraysIn)) return false;
              using namespace slot;
              auto s = [&](uint8_t i) { return std::string(cv.s[i]); };
              preamble.push_back(!cv.s[kCommentKey].empty()
                                     ? NewCommentValue(s(kCommentText), s(kCommentKey), s(kCommentValue))
                                     : NewComment(s(kCommentText)));
              return true;
            });
    }
  });
  // Some ranges may have told of their bytes already; the one-thread
  // reader tells of none rather than of some twice.
  if (redo) return DecodeWith(data, 0, 1, DoneWith());
  if (failed_in_range) return range_error;
  if (!ok) return c.error();
  return Ref<TwtRegistry>(NewTwtRegistry(std::move(twters), std::move(posts), std::move(preamble)));
}

}  // namespace

Result<Ref<TwtRegistry>> DecodeDatum(std::string_view data, const CodecOptions& options) {
  size_t grain = options.postsPerRange;
  if (grain == 0 && data.size() >= kThreadedBytes && parallel::ThreadsOr(options.threads) > 1) grain = kPostsPerRange;
  return DecodeWith(data, grain, options.threads, options.consumed);
}

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data) { return DecodeDatum(data, CodecOptions{}); }

}  // namespace tessel::avro
