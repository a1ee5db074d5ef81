/*
 * Pins down how many threads a job gets, how indices are handed to them and how a total is cut
 * into ranges. The thread setting and the processor mask outlive a single call, so the tests set
 * the one through a scoped ThreadsEnv and put the other back by hand. Calls made on several
 * threads report through atomics or under a mutex, and the results are read after For has joined
 * its helpers.
 */
#include "tessel/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/threads_env.h"

namespace tessel::parallel {
namespace {

using testing::ThreadsEnv;

TEST(Parallel, ThreadsSetting) {
  struct Case {
    const char* env;
    unsigned want;  // 0: whatever the machine has, within bounds
  } cases[] = {{"1", 1}, {"3", 3}, {"999", kMaxThreads}, {"0", 0}, {"-2", 0}, {"4x", 0}, {"", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ThreadsEnv env(c.env);
    if (c.want) {
      EXPECT_EQ(Threads(), c.want);
    } else {
      EXPECT_GE(Threads(), 1u);
      EXPECT_LE(Threads(), kMaxThreads);
    }
  }
}

// Without a setting, as many threads as processors the process may run
// on, however many the machine has.
TEST(Parallel, ThreadsFollowTheProcessorsAllowed) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  ThreadsEnv env(nullptr);
  // With one processor, 2 is skipped and the case of 1 runs twice.
  for (size_t allowed : {size_t{1}, size_t{2}, cpus.size()}) {
    if (allowed > cpus.size()) continue;
    SCOPED_TRACE(allowed);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t k = 0; k < allowed; ++k) CPU_SET(cpus[k], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(Threads(), std::min<unsigned>(static_cast<unsigned>(allowed), kMaxThreads));
  }
  // The mask stays with this thread and passes to threads it starts, so later tests would run
  // under the last one set.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(Parallel, EveryIndexOnce) {
  for (const char* threads : {"1", "4", "16"}) {
    SCOPED_TRACE(threads);
    ThreadsEnv env(threads);
    // For uses no more threads than indices: 0 makes no call, 1 runs on the caller even at a
    // setting of 16, and 7 takes at most seven threads.
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
      std::vector<std::atomic<int>> hits(n);
      For(n, [&](size_t i) { hits[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    }
  }
}

TEST(Parallel, ExceptionReachesCaller) {
  ThreadsEnv env("4");
  std::atomic<int> calls{0};
  EXPECT_THROW(For(100,
                   [&](size_t i) {
                     calls.fetch_add(1);
                     if (i == 3) throw std::runtime_error("boom");
                   }),
               std::runtime_error);
  // Indices go out in order and one taken is still run, so 0 to 2 count besides the 3 that throws.
  // Other threads may add more before they see the failure.
  EXPECT_GE(calls.load(), 4);
}

TEST(Parallel, ThreadsGivenWinOverTheSetting) {
  ThreadsEnv env("1");
  for (unsigned threads : {2u, 4u}) {
    std::mutex mu;
    std::set<std::thread::id> seen;
    // Never counted down, so the last arrival releases every waiting call.
    std::atomic<unsigned> inside{0};
    // Every call waits until `threads` calls are inside at once, which only
    // that many threads can do.
    For(
        threads,
        [&](size_t) {
          {
            std::lock_guard<std::mutex> lock(mu);
            seen.insert(std::this_thread::get_id());
          }
          inside.fetch_add(1);
          while (inside.load() < threads) std::this_thread::yield();
        },
        threads);
    EXPECT_EQ(seen.size(), threads);
  }
  EXPECT_EQ(ThreadsOr(0), 1u);
  EXPECT_EQ(ThreadsOr(3), 3u);
  EXPECT_EQ(ThreadsOr(999), kMaxThreads);
}

TEST(Parallel, SplitCoversTheRange) {
  // A grain of 0 asks for about four ranges per thread.
  struct Case {
    size_t total, grain;
    unsigned threads;
    // For 1000000 items, grain 0 and 3 threads, the grain becomes 83334, giving 999999 / 83334 + 1
    // = 12. Grain 1 on 2 threads meets the cap of 2 * 64 = 128.
    size_t count;
  } cases[] = {{0, 10, 2, 0},   {1, 10, 2, 1},  {10, 10, 2, 1},  {11, 10, 2, 2},      {100, 1, 2, 100},
               {100, 0, 2, 8},  {5, 0, 2, 5},   {1, 0, 16, 1},   {1000000, 0, 3, 12}, {1000000, 1, 2, 128},
               {1000000, 1, 0, 64}};
  ThreadsEnv env("1");  // for the case of 0 threads
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.grain) + "/" + std::to_string(c.threads));
    Pieces p = Split(c.total, c.grain, c.threads);
    EXPECT_EQ(p.count, c.count);
    // Without ranges, p.count - 1 below would wrap around.
    if (p.count == 0) continue;
    EXPECT_EQ(p.Begin(0), 0u);
    EXPECT_EQ(p.End(p.count - 1), c.total);
    // End(i) is Begin(i + 1), so neighbours always meet; only their order is left to check.
    for (size_t i = 0; i < p.count; ++i) EXPECT_LE(p.Begin(i), p.End(i));
  }
}

}  // namespace
}  // namespace tessel::parallel
