#include "tessel/registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/codec.h"
#include "tessel/ordered_join.h"
#include "tessel/parallel.h"

namespace tessel {
namespace {

// Lines are gathered into one buffer and handed to the writer in large
// blocks: a registry holds millions of posts.
constexpr size_t kBlock = 1 << 20;

// Registries of fewer posts than this are written by the calling thread
// alone: starting threads would cost more than it saves.
constexpr size_t kParallelPosts = 4096;

// The text of one range, about. Every thread has a range in hand and two
// more wait for the writer, so their size is memory held; a range is also a
// hand-over between threads and is copied into a block. Once lines are
// copied rather than formatted from elements, a range is done so quickly
// that ranges of a quarter block cost little time for memory that a block
// and a quarter per thread would hold.
constexpr size_t kRangeBytes = kBlock / 4 + kBlock / 16;

class BlockWriter {
 public:
  explicit BlockWriter(Writer& w) : w_(w) { buf_.reserve(kBlock + 4096); }
  std::string& buf() { return buf_; }
  // Writes the buffer when it is full (or always with `force`).
  bool Flush(bool force) {
    if (buf_.empty() || (!force && buf_.size() < kBlock)) return true;
    const WriteResult r = w_.Write(buf_);
    n_ += r.n;
    buf_.clear();
    if (r.err) err_ = r.err;
    return !err_;
  }
  WriteResult Result() const { return {n_, err_}; }

 private:
  Writer& w_;
  std::string buf_;
  int64_t n_ = 0;
  Error err_;
};

// Writing a registry chases pointers from each post to its timestamp and
// elements and from them to their texts, all scattered over the heap, so
// the loop waits on memory more than it copies. Touching the posts a few
// iterations ahead lets those loads overlap: the post itself eight ahead,
// its element list four ahead, its elements and their texts two ahead.
// Only posts before `end` are touched.
void PrefetchAhead(const types::Twts& twts, size_t i, size_t end) {
  if (i + 8 < end) __builtin_prefetch(twts[i + 8].get());
  if (i + 4 < end) {
    if (const Twt* t = twts[i + 4] ? twts[i + 4]->AsRecord() : nullptr) {
      if (!t->HasPendingMessage()) {
        __builtin_prefetch(t->Elems().data());
        __builtin_prefetch(t->Timestamp().get());
      }
      __builtin_prefetch(t->TwterRef().get());
    }
  }
  if (i + 2 < end) {
    if (const Twt* t = twts[i + 2] ? twts[i + 2]->AsRecord() : nullptr) {
      if (!t->HasPendingMessage()) {
        if (const auto& dt = t->Timestamp()) __builtin_prefetch(dt->Literal().data());
        for (const auto& e : t->Elems()) __builtin_prefetch(e.get());
      }
    }
  }
}

bool HasLineBreak(std::string_view s) { return std::memchr(s.data(), '\n', s.size()) != nullptr; }
// Nicks and URIs are short and checked for every post, so they are
// scanned eight bytes at a time rather than by a search per character.
bool HasTabOrLineBreak(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  const auto hasByte = [](uint64_t word, uint8_t b) {
    const uint64_t x = word ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (hasByte(word, '\t') || hasByte(word, '\n')) return true;
  }
  for (; i < s.size(); ++i)
    if (s[i] == '\t' || s[i] == '\n') return true;
  return false;
}

// The error for entry `i` (from 0) of a list the text cannot carry, counted
// from 1 as every writer's errors count posts.
Error Unwritable(std::string_view what, size_t i, std::string_view why) {
  return Error("txt: " + std::string(what) + " " + std::to_string(i + 1) + " cannot be written: " + std::string(why));
}

// The registry text has no escapes: one line per post, its columns split
// at tabs, a comment line begins with "#". A registry decoded from a binary
// encoding can hold strings that the text cannot carry, and written as they
// are they would drop, split or forge posts and comments when read back.
// Such a registry is refused before anything is written.
Error CheckPreamble(const Comments& preamble) {
  for (size_t i = 0; i < preamble.size(); ++i) {
    if (!preamble[i]) continue;  // absent comments are not written
    const Comment& c = *preamble[i];
    if (c.Text().empty()) {
      if (HasLineBreak(c.KeyRef()) || HasLineBreak(c.Value()))
        return Unwritable("preamble comment", i, "the comment holds a line feed");
    } else if (c.Text()[0] != '#') {
      return Unwritable("preamble comment", i, "the comment does not begin with \"#\"");
    } else if (HasLineBreak(c.Text())) {
      return Unwritable("preamble comment", i, "the comment holds a line feed");
    }
  }
  return {};
}

// A post whose instant no line can hold: the text reader reads four-digit
// years only.
Error UnwritableStamp(size_t i, const Twt& t) {
  return Error("txt: post " + std::to_string(i + 1) + " is timestamped " + t.Created().FormatRFC3339() +
               ", outside the years 0000 to 9999; it cannot be written");
}

// Why an author's columns cannot be written, or nullptr.
const char* AuthorFault(const types::Twter& a) {
  if (HasTabOrLineBreak(a.Nick)) return "the nick holds a tab or a line feed";
  if (!a.Nick.empty() && a.Nick[0] == '#') return "the nick begins with \"#\"";
  if (HasTabOrLineBreak(a.URI)) return "the URI holds a tab or a line feed";
  return nullptr;
}

// Posts of one feed share their author record: a record found writable
// needs no second look. The records last found so are kept by address for
// the whole registry, on every thread (records are not changed while it
// is written, and a slot that two threads fill at once only costs a
// second look), with room for the feeds of a large registry.
class WritableAuthors {
 public:
  // Why `a` cannot be written, or nullptr.
  const char* Fault(const types::Twter* a) {
    std::atomic<const types::Twter*>& seen = seen_[(reinterpret_cast<uintptr_t>(a) >> 4) % kSlots];
    if (seen.load(std::memory_order_relaxed) == a) return nullptr;
    if (const char* why = AuthorFault(*a)) return why;
    seen.store(a, std::memory_order_relaxed);
    return nullptr;
  }

 private:
  static constexpr size_t kSlots = 1024;
  std::atomic<const types::Twter*> seen_[kSlots] = {};
};

// Whether AppendLines checks what it writes.
enum class Checked { Yes, No };

// Appends the lines of posts [begin, end) to `buf`: nick, tab, URI, tab,
// the timestamp as a line writes it (Twt::AppendLineStamp), tab, message,
// line feed: the post's Literal() where its timestamp reads back.
//
// Checked::Yes stops at the first post that cannot be written and returns
// why; the buffer then holds a partial range. Formatting and checking are
// one pass, so that a range is read from memory once, and the check sees
// exactly the bytes that would be written; the checks run in line order,
// so the first fault of a range is the one reported. Checked::No is for
// posts that CheckLines found writable.
Error AppendLines(const types::Twts& twts, size_t begin, size_t end, std::string& buf, Checked checked,
                  WritableAuthors* authors = nullptr) {
  const bool check = checked == Checked::Yes;
  for (size_t i = begin; i < end; ++i) {
    PrefetchAhead(twts, i, end);
    const auto& p = twts[i];
    const Twt* t = p ? p->AsRecord() : nullptr;
    if (!t) return ForeignPostError("txt", i);
    if (const auto& a = t->TwterRef()) {
      if (check) {
        const char* why = authors ? authors->Fault(a.get()) : AuthorFault(*a);
        if (why) return Unwritable("post", i, why);
      }
      buf += a->Nick;
      buf.push_back('\t');
      buf += a->URI;
      buf.push_back('\t');
    } else {
      buf += "\t\t";
    }
    // A post still holding the line it was read from writes a part of that
    // line, which holds no line feed: nothing to check, and reading its
    // message is the costly part.
    if (t->PendingHasNoLineFeed() && t->AppendKeptLiteral(buf)) continue;
    if (!t->AppendLineStamp(buf)) return UnwritableStamp(i, *t);
    buf.push_back('\t');
    const size_t text = buf.size();
    t->AppendLiteralText(buf);
    if (check && std::memchr(buf.data() + text, '\n', buf.size() - text))
      return Unwritable("post", i, "the message holds a line feed");
    EndLine(buf);
  }
  return {};
}

// The fault AppendLines with Checked::Yes would find in posts [begin, end),
// without writing them where that can be told: a post whose message is
// known to hold no line feed is only asked whether its timestamp can be
// written; the others have their message written into a scratch buffer
// to look for one.
Error CheckLines(const types::Twts& twts, size_t begin, size_t end, WritableAuthors& authors) {
  std::string scratch;
  for (size_t i = begin; i < end; ++i) {
    const auto& p = twts[i];
    const Twt* t = p ? p->AsRecord() : nullptr;
    if (!t) return ForeignPostError("txt", i);
    if (const auto& a = t->TwterRef()) {
      if (const char* why = authors.Fault(a.get())) return Unwritable("post", i, why);
    }
    const bool noLineFeed = t->PendingHasNoLineFeed();
    if (!t->LineStampFits()) {
      // A post that writes back as its line needs no timestamp of its own.
      scratch.clear();
      if (!noLineFeed || !t->AppendKeptLiteral(scratch)) return UnwritableStamp(i, *t);
    }
    if (noLineFeed) continue;
    scratch.clear();
    t->AppendLiteralText(scratch);
    if (std::memchr(scratch.data(), '\n', scratch.size())) return Unwritable("post", i, "the message holds a line feed");
  }
  return {};
}

// Writes the posts of a registry range by range, each range formatted
// (and checked) into a buffer of its own on the threads.
//
// Nothing may be written before the whole registry is known to be
// writable, and the output is not held whole, so the work has two passes:
//  1. every range is checked to find the first fault by post order; the
//     first `window` ranges are formatted and keep their text, the others
//     are only checked (CheckLines), which for posts that hold their line
//     or a message known to hold no line feed formats nothing;
//  2. once no range holds a fault, the ranges are joined in order into the
//     writer, the kept texts as they are and the others formatted, without
//     checks, with no more than `window` range buffers at a time.
// Posts are only read: a range's formatting touches no cache, and the
// author records, which posts share, are read only.
class RangeWriter {
 public:
  // `reserve`: the bytes a range's text is expected to take.
  RangeWriter(const types::Twts& twts, parallel::Pieces ranges, unsigned threads, size_t reserve)
      : twts_(twts),
        ranges_(ranges),
        threads_(threads),
        window_(std::min<size_t>(size_t{threads} + 2, std::max<size_t>(ranges.count, 1))),
        reserve_(reserve),
        kept_(window_) {}

  // Runs pass one; the first fault in post order, if any.
  Error Check() {
    parallel::FirstFailure<Error> fault;
    parallel::For(
        ranges_.count,
        [&](size_t i) {
          if (fault.Before(i)) return;  // an earlier range decides the outcome
          Error e = i < kept_.size()
                        ? AppendLines(twts_, ranges_.Begin(i), ranges_.End(i), Reserved(kept_[i]), Checked::Yes,
                                      &authors_)
                        : CheckLines(twts_, ranges_.Begin(i), ranges_.End(i), authors_);
          if (e) fault.Offer(i, std::move(e));
        },
        threads_);
    return fault.Failed() ? fault.Get() : Error();
  }

  // Runs pass two after a Check() without fault: hands the ranges' text
  // to `w` in order, stopping at the first failed write.
  WriteResult Write(Writer& w) {
    parallel::BlockSink out(w, kBlock);
    parallel::OrderedJoin<std::string> join(ranges_.count, window_);
    join.Run(
        threads_,
        [&](size_t i, std::string& buf) {
          if (i < kept_.size()) {
            buf.swap(kept_[i]);
            return;
          }
          buf.clear();
          // Pass one found no fault in any range: none can appear now.
          (void)AppendLines(twts_, ranges_.Begin(i), ranges_.End(i), Reserved(buf), Checked::No);
        },
        [&](size_t, std::string& buf) { return out.Add(buf); });
    return out.Finish();
  }

 private:
  // A range's buffer, sized on first use for a range of the expected
  // length so that it does not grow by doubling past it.
  std::string& Reserved(std::string& buf) const {
    if (buf.capacity() < reserve_) buf.reserve(reserve_);
    return buf;
  }

  const types::Twts& twts_;
  const parallel::Pieces ranges_;
  const unsigned threads_;
  const size_t window_;
  const size_t reserve_;
  std::vector<std::string> kept_;  // pass one's texts of the first ranges
  WritableAuthors authors_;        // pass one's, on every thread
};

// The mean length of a post's line, taken from a few hundred posts spread
// over the registry (at least 1).
size_t SampleLineLength(const types::Twts& twts) {
  const size_t n = twts.size();
  const size_t samples = std::min<size_t>(n, 256);
  if (samples == 0) return 1;
  std::string scratch;
  for (size_t s = 0; s < samples; ++s) {
    const size_t i = s * n / samples;
    (void)AppendLines(twts, i, i + 1, scratch, Checked::Yes);
  }
  return std::max<size_t>(scratch.size() / samples, 1);
}

}  // namespace

namespace detail {

WriteResult WriteRegistryText(const tesselRegistry& reg, Writer& w, size_t grain, unsigned threads) {
  if (Error e = CheckPreamble(reg.Preamble())) return {0, e};
  const types::Twts& twts = reg.Twts();
  const size_t lineLength = SampleLineLength(twts);
  // By default, ranges of about a block: the writer gets large blocks, and
  // a registry of up to a dozen blocks or more is kept whole in pass one
  // and formatted once.
  if (grain == 0) grain = std::max<size_t>(kRangeBytes / lineLength, 1);
  parallel::Pieces ranges;
  ranges.total = twts.size();
  ranges.count = twts.empty() ? 0 : (twts.size() - 1) / grain + 1;
  if (threads == 0) threads = twts.size() < kParallelPosts ? 1 : parallel::Threads();
  // A range's buffer is reserved with room to spare; only the pages a
  // range fills become resident.
  const size_t rangeBytes = std::min(grain, twts.size()) * lineLength;
  RangeWriter out(twts, ranges, threads, rangeBytes + rangeBytes / 4);
  if (Error e = out.Check()) return {0, e};
  const WriteResult pre = reg.Preamble().WriteTo(w);
  if (pre.err) return pre;
  WriteResult r = out.Write(w);
  r.n += pre.n;
  return r;
}

}  // namespace detail

WriteResult tesselRegistry::WriteTo(Writer& w) const { return detail::WriteRegistryText(*this, w, 0, 0); }

Ref<tesselRegistry> NewTwtRegistry(std::vector<Ref<types::Twter>> twters, types::Twts twts, Comments preamble) {
  return MakeRef<tesselRegistry>(std::move(twters), std::move(twts), std::move(preamble));
}

WriteResult tesselFile::WriteTo(Writer& w) const {
  std::string stamp;
  for (size_t i = 0; i < twts_.size(); ++i) {
    const Twt* t = twts_[i] ? twts_[i]->AsRecord() : nullptr;
    if (!t) return {0, ForeignPostError("txt", i)};
    stamp.clear();
    if (!t->AppendLineStamp(stamp)) return {0, UnwritableStamp(i, *t)};
  }
  const WriteResult pre = comments_.WriteTo(w);
  if (pre.err) return pre;
  BlockWriter out(w);
  for (const auto& p : twts_) {
    const Twt* t = p->AsRecord();
    if (!t->AppendKeptLiteral(out.buf())) {
      (void)t->AppendLineStamp(out.buf());  // checked above
      out.buf().push_back('\t');
      t->AppendLiteralText(out.buf());
      out.buf().push_back('\n');
    }
    if (!out.Flush(false)) break;
  }
  out.Flush(true);
  WriteResult r = out.Result();
  r.n += pre.n;
  return r;
}

}  // namespace tessel
