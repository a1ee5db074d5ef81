// The "avro" registry decoder (bytes to model): the reader builds the model
// straight from the input, each post's message checked but kept as its
// bytes until its elements are needed. Internal to twt-avro.
#pragma once

#include <cstddef>

#include "tessel/codec.h"
#include "tessel/done_teller.h"

namespace tessel::avro {

// The registry a datum encodes, as the codec reads it (see Codec::decode).
// Without `options.postsPerRange`, inputs from kThreadedBytes up are read in
// ranges of kPostsPerRange posts on the threads, smaller ones in one pass.
// `options.consumed` is told of stretches of the posts array that have been
// turned into posts; the author list and the preamble after it are not
// told of.
Result<Ref<TwtRegistry>> DecodeDatum(std::string_view data, const CodecOptions& options);

// Inputs from this size up are read on several threads.
inline constexpr size_t kThreadedBytes = size_t{1} << 20;
// Posts per range on the threads: large enough that a range's start-up
// is small beside its work, small enough that the threads finish together.
inline constexpr size_t kPostsPerRange = 2048;

// Tells a DoneTeller of the posts array read through so far, from the first
// byte not told yet: a stretch once a step of it is untold, and the rest
// when the reader says so. A post copies all it keeps of the input, so the
// bytes of the posts read are done with. The one-thread reader does not know
// where the array ends until it gets there, so each stretch is a range of
// the teller of its own.
class ReadThrough {
 public:
  ReadThrough(const parallel::DoneTeller& teller, size_t from) : teller_(teller), told_(from) {}
  void Step(size_t at) {
    if (at - told_ >= parallel::kDoneStep) Tell(at);
  }
  void Tell(size_t at) {
    if (!teller_.Telling() || at <= told_) return;
    parallel::DoneTeller::Range(teller_, told_, at).ReadAll();
    told_ = at;
  }

 private:
  const parallel::DoneTeller& teller_;
  size_t told_;
};

}  // namespace tessel::avro
