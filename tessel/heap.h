// Making a helper thread's heap ready for the blocks it is about to take.
#pragma once

#include <cstddef>

namespace tessel::parallel {

// Lets the heap of the calling thread grow by about `bytes` (at most
// kWarmMost) in large steps, once per thread; does nothing on the process's
// first thread, whose heap grows in large steps already.
//
// Why: the C library gives each other thread a heap of its own and grows it
// a page at a time as blocks are taken, with a call that waits for the
// same call on every other thread; threads that build a model of many
// small blocks then spend much of their time waiting on each other.
// Blocks just below the size from which blocks are mapped apart, taken and
// freed at once, leave the heap that large for the blocks that follow.
void WarmHeap(size_t bytes);
inline constexpr size_t kWarmMost = size_t{56} << 20;  // within one thread heap of 64 MiB

}  // namespace tessel::parallel
