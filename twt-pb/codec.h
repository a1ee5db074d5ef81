// The "pb" registry codec as the converter, the tests and the benchmarks
// drive it (see tessel/codec.h).
#pragma once

#include "tessel/codec.h"

namespace tessel::pb {

extern const ::tessel::Codec kCodec;

}  // namespace tessel::pb
