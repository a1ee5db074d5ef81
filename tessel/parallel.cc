#include "tessel/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::parallel {

namespace {
std::atomic<unsigned> defaultThreads{0};
}  // namespace

namespace {

// The processors this process may run on: those of its affinity mask
// (taskset, a container's cpuset), which may be far fewer than the
// machine's. Threads beyond them only take turns on the same processors,
// and a range that the output waits for then waits for its turn too.
unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned Threads() {
  if (const unsigned n = defaultThreads.load(std::memory_order_relaxed); n >= 1) return std::min(n, kMaxThreads);
  return std::clamp(UsableProcessors(), 1u, kMaxThreads);
}

void SetDefaultThreads(unsigned n) { defaultThreads.store(n, std::memory_order_relaxed); }

unsigned ThreadsOr(unsigned threads) { return threads == 0 ? Threads() : std::min(threads, kMaxThreads); }

void For(size_t n, const std::function<void(size_t)>& fn, unsigned threads) {
  if (n == 0) return;
  const size_t want = std::min<size_t>(ThreadsOr(threads), n);
  if (want <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorMu;
  auto work = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(errorMu);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(want - 1);
  for (size_t t = 1; t < want; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break;  // fewer threads (none to start, or no memory for one): the ones running share the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
}

Pieces Split(size_t total, size_t grain, unsigned threads) {
  Pieces p;
  p.total = total;
  if (total == 0) return p;
  const size_t n = ThreadsOr(threads);
  if (grain == 0) grain = std::max<size_t>((total + 4 * n - 1) / (4 * n), 1);
  const size_t cap = n * 64;
  p.count = std::clamp<size_t>((total - 1) / grain + 1, 1, cap);
  return p;
}

}  // namespace tessel::parallel
