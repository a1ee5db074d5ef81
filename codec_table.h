// The table of registry encodings that the command-line tools, the tests
// and the benchmarks share: the registry text first, then the binary
// codecs, every one of them named whether or not this build includes it.
#pragma once

#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>

#include "tessel/codec.h"

namespace tessel {

// "txt", "pb", "fbs", "avro", in that order. A row whose codec this build
// does not include has its name and no functions (Codec::Available).
std::span<const Codec> Codecs();

// The row named exactly `name` (byte for byte), or nullptr.
const Codec* FindCodec(std::string_view name);

// The start-up of the library and of every codec this build includes.
// Idempotent.
void InitCodecs();

// The number of threads a command-line tool runs with: TESSEL_THREADS when
// it holds a whole number from 1 up (1: everything on one thread), else 0
// (the machine's). Inline, for tools that use no codec.
inline unsigned ThreadsFromEnvironment() {
  const char* env = std::getenv("TESSEL_THREADS");
  if (!env || !*env) return 0;
  char* end = nullptr;
  const long v = std::strtol(env, &end, 10);
  if (!end || *end != '\0' || v < 1) return 0;
  return v > long{std::numeric_limits<unsigned>::max()} ? std::numeric_limits<unsigned>::max()
                                                        : static_cast<unsigned>(v);
}

}  // namespace tessel
