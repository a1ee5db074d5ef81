#include "twt-avro/encoder.h"

#include <algorithm>
#include <memory>
#include <string>

#include "tessel/parallel.h"
#include "twt-avro/helper.h"
#include "twt-avro/ranges.h"

namespace tessel::avro {
namespace {

// Writes the blocks of the posts array on the threads, into `out` after
// `head` and with room for `tail_size` bytes after them (see PieceJoin):
// pieces of `grain` posts (whole blocks), each by a writer of its own.
// Every post is written by one thread, which alone fills its elements'
// lazy caches; the author records are only read. With `release`, the
// registry's own posts, each post is reset once written. `foreign` becomes
// the first post that is not one of the library's. False when there is no
// memory for the output.
bool PutPostsOnThreads(std::string& out, std::string_view head, size_t tail_size, GapWriter& bad, const Node& items,
                       const types::Twts& twts, types::Twts* release, size_t grain, size_t& foreign) {
  grain = (grain + kBlockItems - 1) / kBlockItems * kBlockItems;
  const size_t n = twts.size(), pieces = (n + grain - 1) / grain;
  PieceJoin join(pieces, n, grain, head, tail_size, out, bad);
  parallel::For(pieces, [&](size_t j) {
    std::unique_ptr<GapWriter> pw = join.Writer();
    size_t foreign_in = SIZE_MAX;
    const size_t begin = j * grain, end = std::min(n, begin + grain);
    pw->Blocks(begin, end, [&](GapWriter& e2, size_t i) {
      const tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
      if (twts[i] && !t && foreign_in == SIZE_MAX) foreign_in = i;
      PutPost(e2, items, t);
      if (release) (*release)[i].reset();
    });
    join.Finished(j, std::move(pw), foreign_in);
  });
  foreign = join.Foreign();
  return !join.NoMemory();
}

// The registry datum; with `release` (the registry's own posts), each post
// is reset once written.
Result<std::string> EncodeWith(const TwtRegistry& registry, types::Twts* release, size_t grain) {
  const Node& layout = RegistryLayout();
  const types::Twts& twts = registry.Twts();
  const auto& twters = registry.Twters();
  const Comments& preamble = registry.Preamble();
  // A post of another implementation cannot be written in full; it is
  // written empty and the whole encoding fails.
  size_t foreign = SIZE_MAX;
  // On the threads, the datum but for the posts' blocks is written first,
  // so that the output is reserved for it whole.
  const bool threaded = grain && twts.size() > grain;
  size_t split = 0;  // where the posts' blocks go
  bool head_bad = false;
  const Node* post_items = nullptr;

  auto put = [&](auto& e) {
    PutRecord(e, layout, View{}, [&](auto& e1, uint8_t id, const Node& items) {
      switch (id) {
        case kRegTwts:
          if (threaded) {
            split = e1.size();
            head_bad = e1.bad_int();
            post_items = &items;
            e1.End();
            break;
          }
          e1.Array(twts.size(), [&](auto& e2, size_t i) {
            // After the first block, size the buffer for the whole datum
            // by what the posts took so far.
            if (i == kBlockItems) e2.Reserve(e2.size() / i * twts.size() / 8 * 9 + 4096);
            const tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
            if (twts[i] && !t && foreign == SIZE_MAX) foreign = i;
            PutPost(e2, items, t);
            if (release) (*release)[i].reset();
          });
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
  const size_t capacity = 256 + 64 * (twters.size() + preamble.size());
  if (!threaded) {
    auto bytes = Encode(put, capacity + 256 * std::min<size_t>(twts.size(), kBlockItems));
    if (foreign != SIZE_MAX)
      return Error("avro: post " + std::to_string(foreign) + " is not a tessel post and cannot be encoded");
    return bytes;
  }
  GapWriter rest(capacity);  // the datum without the posts' blocks
  put(rest);
  // The first int out of range in byte order: the head's, the posts', or
  // the tail's (a writer keeps the first it met).
  GapWriter bad(64);
  if (head_bad) bad.TakeBadInt(rest);
  std::string out;
  const bool room = PutPostsOnThreads(out, std::string_view(rest.data(), split), rest.size() - split, bad,
                                      *post_items, twts, release, grain, foreign);
  bad.TakeBadInt(rest);
  if (foreign != SIZE_MAX)
    return Error("avro: post " + std::to_string(foreign) + " is not a tessel post and cannot be encoded");
  if (bad.bad_int()) return Error("avro: value " + std::to_string(bad.bad_value()) + " does not fit an int field");
  if (!room) return Error("avro: cannot encode the registry: out of memory");
  out.append(rest.data() + split, rest.size() - split);
  return out;
}

}  // namespace

namespace detail {

Result<std::string> EncodeRegistry(const TwtRegistry& registry, size_t grain) {
  return EncodeWith(registry, nullptr, grain);
}

Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry, size_t grain) {
  return EncodeWith(registry, &registry.ReleasableTwts(), grain);
}

}  // namespace detail

Result<std::string> EncodeRegistry(const TwtRegistry& registry) {
  const bool threads = registry.Twts().size() >= kThreadedPosts && parallel::Threads() > 1;
  return detail::EncodeRegistry(registry, threads ? kPostsPerPiece : 0);
}

Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry) {
  const bool threads = registry.Twts().size() >= kThreadedPosts && parallel::Threads() > 1;
  return detail::EncodeRegistryReleasing(registry, threads ? kPostsPerPiece : 0);
}

}  // namespace tessel::avro
