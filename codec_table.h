// The table of registry encodings that the command-line tools, the tests
// and the benchmarks share: the registry text first, then the binary
// codecs, every one of them named whether or not this build includes it.
#pragma once

#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>

#include "tessel/budget.h"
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

// The memory budget a command-line tool runs with (see SetMemoryBudget):
// TESSEL_MEMORY when it holds a whole number of bytes, optionally followed
// by K, M, G or T (powers of 1024); 0 for none. Otherwise half of the
// machine's memory: the budget counts what is reserved as well as what is
// touched, and the mapped input, the page cache and the machine's other
// processes need the rest, so that a conversion too large for the machine
// ends with "out of memory" instead of swapping the machine or meeting the
// kernel's out-of-memory killer.
inline size_t MemoryBudgetFromEnvironment() {
  const size_t fallback = MachineMemory() / 2;
  const char* env = std::getenv("TESSEL_MEMORY");
  if (!env || !*env || *env < '0' || *env > '9') return fallback;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(env, &end, 10);
  unsigned shift = 0;
  switch (*end) {
    case '\0': break;
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: return fallback;
  }
  if (*end != '\0' && end[1] != '\0') return fallback;
  if (v > (std::numeric_limits<size_t>::max() >> shift)) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(v) << shift;
}

}  // namespace tessel
