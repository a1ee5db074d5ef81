#include "twt-fbs/codec.h"

#include "twt-fbs/decoder.h"
#include "twt-fbs/encoder.h"

namespace tessel::fbs {

// The fbs codec splits posts, never bytes: CodecOptions::bytesPerRange is
// not read.
const ::tessel::Codec kCodec = MakeCodec<"fbs", Decode, ReadWhole<Decode>, EncodeTo>();

}  // namespace tessel::fbs
