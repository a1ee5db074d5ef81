// The registry encoder of the "pb" codec: the entries of a registry in
// write order, written range by range on the codec's threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "tessel/codec.h"
#include "tessel/registry.h"
#include "twt-pb/ranges.h"

namespace tessel::pb {

// Entries per range of the encoder when the options leave it to the work
// (postsPerRange 0): a registry of fewer is written on the calling thread.
// A range of posts takes a few milliseconds, so that the threads finish
// within about that of each other.
inline constexpr size_t kEncodeGrain = 1024;

// The registry in this encoding (see EncodeRegistry), written on
// `options.threads` threads in ranges of `options.postsPerRange` entries
// (preamble comments and authors count as entries too). With `release`,
// the registry's own posts (TwtRegistry::AsModel()->ReleasableTwts()),
// each reset once written. Any range size and thread count give the same
// bytes and error.
Result<std::string> Encode(const TwtRegistry& registry, types::Twts* release, const CodecOptions& options);

// The entries of a registry in the order they are written (preamble,
// twters, twts), numbered as one sequence so that it can be cut anywhere.
class EncodeEntries {
 public:
  // With `release`, the registry's own posts (its Twts()), each of which is
  // reset once written.
  explicit EncodeEntries(const TwtRegistry& r, types::Twts* release = nullptr)
      : preamble_(r.Preamble()), twters_(r.Twters()), twts_(r.Twts()), release_(release) {}
  size_t size() const { return preamble_.size() + twters_.size() + twts_.size(); }

  // What writing a range found wrong, if anything.
  struct Outcome {
    bool mismatch = false;  // an entry did not write its measured size
    bool no_memory = false;
    Error problem;          // the range's first entry that cannot be encoded
    size_t post_bytes = 0;  // what the range's twts entries took
  };

  // Writes entries [from, to) into `out`, measuring each entry just before
  // it is written, so that each post's message is read once: a post that
  // keeps its message unread reads it into a scratch post that lives only
  // while the post is written, and the post itself stays as it is. Once
  // `total` (the bytes of the ranges done) and this range's own bytes pass
  // what the format can hold, the rest is measured only and `out` released:
  // the registry cannot be encoded, and only its size is still wanted.
  // A releasing encoder resets each post once it is written.
  Outcome Write(size_t from, size_t to, RangeBytes& out, const std::atomic<size_t>& total) const;

 private:
  const Comments& preamble_;
  const std::vector<Ref<types::Twter>>& twters_;
  const types::Twts& twts_;
  types::Twts* release_ = nullptr;  // the same posts, to reset
};

}  // namespace tessel::pb
