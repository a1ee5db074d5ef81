// The "avro" registry codec as the converter, the tests and the benchmarks
// drive it (see tessel/codec.h).
#pragma once

#include "tessel/codec.h"

namespace tessel::avro {

extern const ::tessel::Codec kCodec;

}  // namespace tessel::avro
