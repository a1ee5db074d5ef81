#include "twt-avro/encoder.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include "tessel/ordered_join.h"
#include "tessel/parallel.h"
#include "twt-avro/helper.h"

namespace tessel::avro {
namespace {

// One piece of the posts array as one thread writes it: whole blocks, and
// the first of its posts that cannot be written, absent or not the
// library's (SIZE_MAX: none).
struct Piece {
  GapWriter w{size_t{64} << 10};
  size_t foreign = SIZE_MAX;
};

// The output the pieces are joined into, in order, after `head` and with
// room for `tail_size` bytes after them. The output is reserved once, when
// the first piece is appended, for what the pieces written so far say the
// whole will take, with a margin: the reserved pages are only address space
// until written, so the margin costs no memory. Posts later in the
// registry that are larger than the margin allows grow the output once
// more. The estimate counts pieces that are written but still wait for an
// earlier one, which the join does not hand out: each piece's size is
// recorded here as soon as it is written.
class PieceOutput {
 public:
  PieceOutput(size_t pieces, size_t posts, size_t grain, std::string_view head, size_t tail_size, std::string& out,
              GapWriter& bad)
      : pieces_(pieces), posts_(posts), grain_(grain), tail_size_(tail_size), out_(out), bad_(bad), sizes_(pieces) {
    out_.append(head);
  }

  // Piece `j` has been written (any thread).
  void Written(size_t j, const Piece& p) {
    const size_t bytes = p.w.size(), rate = Rate(bytes, Posts(j));
    sizes_[j].store(bytes, std::memory_order_relaxed);
    size_t seen = rate_.load(std::memory_order_relaxed);
    while (seen < rate && !rate_.compare_exchange_weak(seen, rate, std::memory_order_relaxed)) {
    }
  }

  // Piece `j` in order, one at a time: its first int out of range and its
  // first post that cannot be written are kept, its bytes appended.
  void Append(size_t j, const Piece& p) {
    if (first_foreign_ == SIZE_MAX) first_foreign_ = p.foreign;
    bad_.TakeBadInt(p.w);
    if (no_memory_) return;
    try {
      if (out_.size() + p.w.size() + tail_size_ > out_.capacity()) Reserve(j, p.w.size());
      out_.append(p.w.data(), p.w.size());
    } catch (const std::exception&) {
      no_memory_ = true;
      std::string().swap(out_);
    }
  }

  size_t Foreign() const { return first_foreign_; }
  // Whether there was no memory for the output, which is then empty.
  bool NoMemory() const { return no_memory_; }

 private:
  size_t Posts(size_t j) const { return std::min(posts_, (j + 1) * grain_) - j * grain_; }
  // Bytes per post, in 1/16 of a byte.
  static size_t Rate(size_t bytes, size_t posts) { return posts ? (16 * bytes + posts - 1) / posts : 0; }

  // Room for what is appended, piece `j` (`more` bytes), the pieces after
  // it (written or to come) and the tail.
  void Reserve(size_t j, size_t more) {
    const double rate = static_cast<double>(rate_.load(std::memory_order_relaxed));
    double rest = 0;
    for (size_t k = j + 1; k < pieces_; ++k) {
      const size_t written = sizes_[k].load(std::memory_order_relaxed);
      rest += written ? static_cast<double>(written) : static_cast<double>(Posts(k)) * rate / 16 * 1.25;
    }
    const double want = static_cast<double>(out_.size() + more + tail_size_) + rest + (1 << 20);
    out_.reserve(static_cast<size_t>(std::min(want, static_cast<double>(SIZE_MAX / 4))));
  }

  const size_t pieces_, posts_, grain_, tail_size_;
  std::string& out_;
  GapWriter& bad_;
  std::vector<std::atomic<size_t>> sizes_;  // 0: not written yet
  std::atomic<size_t> rate_{0};
  size_t first_foreign_ = SIZE_MAX;
  bool no_memory_ = false;
};

// Writes the blocks of the posts array on up to `threads` threads, into
// `out` after `head` and with room for `tail_size` bytes after them:
// pieces of `grain` posts (whole blocks). Every post is written by one
// thread, which alone fills its elements' lazy caches; the author records
// are only read. With `release`, the registry's own posts, each post is
// reset once written. `foreign` becomes the first post that is absent or
// not one of the library's. False when there is no memory for the output.
bool PutPostsOnThreads(std::string& out, std::string_view head, size_t tail_size, GapWriter& bad, const Node& items,
                       const types::Twts& twts, types::Twts* release, size_t grain, unsigned threads,
                       size_t& foreign) {
  const size_t n = twts.size();
  // A piece need not hold more than every post (a size beyond that would
  // overflow when rounded).
  grain = std::min(grain, std::max<size_t>(n, 1));
  grain = (grain + kBlockItems - 1) / kBlockItems * kBlockItems;
  const size_t pieces = (n + grain - 1) / grain;
  PieceOutput output(pieces, n, grain, head, tail_size, out, bad);
  // No piece waits for the output to catch up: a piece takes a few
  // milliseconds, so few pile up behind a slow one, and holding the threads
  // back costs more time than their buffers cost memory.
  parallel::OrderedJoin<Piece> join(pieces, pieces);
  join.Run(
      threads,
      [&](size_t j, Piece& p) {
        p.w.Clear();
        p.foreign = SIZE_MAX;
        const size_t begin = j * grain, end = std::min(n, begin + grain);
        p.w.Blocks(begin, end, [&](GapWriter& e2, size_t i) {
          const tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
          if (!t && p.foreign == SIZE_MAX) p.foreign = i;
          PutPost(e2, items, t);
          if (release) (*release)[i].reset();
        });
        output.Written(j, p);
      },
      [&](size_t j, Piece& p) {
        output.Append(j, p);
        return true;
      });
  foreign = output.Foreign();
  return !output.NoMemory();
}

// The registry datum, its posts written in pieces of `grain` posts on up to
// `threads` threads; with `release` (the registry's own posts), each post
// is reset once written.
Result<std::string> EncodeWith(const TwtRegistry& registry, types::Twts* release, size_t grain, unsigned threads) {
  const Node& layout = RegistryLayout();
  const types::Twts& twts = registry.Twts();
  const auto& twters = registry.Twters();
  const Comments& preamble = registry.Preamble();
  // The datum but for the posts' blocks is written first, so that the
  // output is reserved for it whole.
  size_t split = 0;  // where the posts' blocks go
  bool head_bad = false;
  const Node* post_items = nullptr;

  auto put = [&](auto& e) {
    PutRecord(e, layout, View{}, [&](auto& e1, uint8_t id, const Node& items) {
      switch (id) {
        case kRegTwts:
          split = e1.size();
          head_bad = e1.bad_int();
          post_items = &items;
          e1.End();
          break;
        case kRegTwters:
          e1.Array(twters.size(), [&](auto& e2, size_t i) {
            View v;
            if (const auto& t = twters[i]) {
              v.s[slot::kTwterNick] = t->Nick;
              v.s[slot::kTwterURI] = t->URI;
            }
            PutRecord(e2, items, v, kNoArrays);
          });
          break;
        default:
          // Every preamble comment as it is: text, key and value.
          e1.Array(preamble.size(), [&](auto& e2, size_t i) {
            View v;
            if (const auto& c = preamble[i]) {
              v.s[slot::kCommentText] = c->Text();
              v.s[slot::kCommentKey] = c->KeyRef();
              v.s[slot::kCommentValue] = c->Value();
            }
            PutRecord(e2, items, v, kNoArrays);
          });
          break;
      }
    });
  };
  // Room for the authors and the preamble as they are: a fixed guess per
  // entry would be many times the datum for millions of empty ones.
  size_t capacity = 256;
  for (const auto& t : twters) capacity += 2 + (t ? t->Nick.size() + t->URI.size() : 0);
  for (const auto& c : preamble) capacity += 3 + (c ? c->Text().size() + c->KeyRef().size() + c->Value().size() : 0);
  GapWriter rest(capacity);  // the datum without the posts' blocks
  put(rest);
  // Only the library's own post records are written: a post of another
  // implementation, or an absent one, fails the whole encoding, which then
  // names the first such post (it is written as the empty record meanwhile,
  // and the bytes are dropped). The first int out of range in byte order:
  // the head's, the posts', or the tail's (a writer keeps the first it met).
  size_t foreign = SIZE_MAX;
  GapWriter bad(64);
  if (head_bad) bad.TakeBadInt(rest);
  std::string out;
  const bool room = PutPostsOnThreads(out, std::string_view(rest.data(), split), rest.size() - split, bad,
                                      *post_items, twts, release, grain, threads, foreign);
  bad.TakeBadInt(rest);
  if (foreign != SIZE_MAX) return ForeignPostError("avro", foreign);
  if (bad.bad_int()) return Error("avro: value " + std::to_string(bad.bad_value()) + " does not fit an int field");
  if (!room) return Error("avro: cannot encode the registry: out of memory");
  out.append(rest.data() + split, rest.size() - split);
  return out;
}

}  // namespace

Result<std::string> EncodeDatum(TwtRegistry& registry, const CodecOptions& options) {
  tesselRegistry* model = options.release ? registry.AsModel() : nullptr;
  size_t grain = options.postsPerRange;
  unsigned threads = options.threads;
  if (grain == 0) grain = kPostsPerPiece;
  if (options.postsPerRange == 0 && registry.Twts().size() < kThreadedPosts) threads = 1;
  return EncodeWith(registry, model ? &model->ReleasableTwts() : nullptr, grain, threads);
}

Result<std::string> EncodeRegistry(const TwtRegistry& registry) {
  // Without release the registry is only read.
  return EncodeDatum(const_cast<TwtRegistry&>(registry), CodecOptions{});
}

}  // namespace tessel::avro
