// Running independent pieces of one job on several threads. Readers and
// writers split a registry into ranges of lines or posts, work on each
// range alone and join the results in order, so the output is the same
// whatever the number of threads.
//
// The module around this file, one subsystem each:
//   tessel/parallel.h      splitting into ranges, running them on N threads
//   tessel/ordered_join.h  joining finished ranges in order, first failure
//                          by order
//   tessel/author_pool.h   one author record per nick and URI across threads
//   tessel/done_teller.h   telling a DoneWith of input read through
//   tessel/heap.h          warming a helper thread's heap
#pragma once

#include <cstddef>
#include <functional>

namespace tessel::parallel {

// The threads a job may use: the number SetDefaultThreads set when it is
// from 1 up (1 means the calling thread alone), else the processors the
// process may run on (its affinity mask); never more than kMaxThreads. The library's default for
// callers that pass 0 threads.
unsigned Threads();
void SetDefaultThreads(unsigned n);
inline constexpr unsigned kMaxThreads = 16;

// `threads` as given, or Threads() for 0; at most kMaxThreads.
unsigned ThreadsOr(unsigned threads);

// Calls fn(i) once for every i in [0, n), spread over up to `threads`
// threads (0: Threads()) of which the caller is one, and returns when every
// call has returned. Indices are handed out in increasing order as threads
// become free, so that when fn(i) starts every fn(j) with j < i has
// started. When no thread can be started the caller runs them all. An
// exception thrown by a call reaches the caller after the others finished;
// the remaining indices are then skipped.
void For(size_t n, const std::function<void(size_t)>& fn, unsigned threads = 0);

// [0, total) cut into `count` ranges of nearly equal size; range i is
// [Begin(i), End(i)).
struct Pieces {
  size_t total = 0;
  size_t count = 0;
  size_t Begin(size_t i) const { return count == 0 ? 0 : total * i / count; }
  size_t End(size_t i) const { return Begin(i + 1); }
};

// Splits [0, total) into ranges of about `grain` items each. A grain of 0
// leaves the size to the work: about four ranges per thread, so that
// threads finishing at different times still share the last ones. Either
// way there are at most 64 ranges per thread (of `threads`, 0: Threads()),
// since every range costs a hand-over.
Pieces Split(size_t total, size_t grain, unsigned threads = 0);

}  // namespace tessel::parallel
