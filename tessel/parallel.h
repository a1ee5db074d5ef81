// Running independent pieces of one job on several threads. Readers and
// writers split a registry into ranges of lines or posts, work on each
// range alone and join the results in order, so the output is the same
// whatever the number of threads.
#pragma once

#include <cstddef>
#include <functional>

namespace tessel::parallel {

// The threads a job may use: the number SetDefaultThreads set when it is
// from 1 up (1 means the calling thread alone), else the machine's
// hardware threads; never more than kMaxThreads.
unsigned Threads();
void SetDefaultThreads(unsigned n);
inline constexpr unsigned kMaxThreads = 16;

// Calls fn(i) once for every i in [0, n), spread over up to Threads()
// threads of which the caller is one, and returns when every call has
// returned. Indices are handed out in increasing order as threads become
// free. When no thread can be started the caller runs them all. An
// exception thrown by a call reaches the caller after the others finished;
// the remaining indices are then skipped.
void For(size_t n, const std::function<void(size_t)>& fn);

// Splits [0, total) into pieces of about `grain` (at least 1) items, at
// most 64 per thread, and returns the number of pieces; piece i is
// [PieceBegin(i), PieceBegin(i+1)).
struct Pieces {
  size_t total = 0;
  size_t count = 0;
  size_t Begin(size_t i) const { return count == 0 ? 0 : total * i / count; }
  size_t End(size_t i) const { return Begin(i + 1); }
};
Pieces Split(size_t total, size_t grain);

}  // namespace tessel::parallel
