#include "tessel/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(Parallel, EveryIndexOnce) {
  for (const char* threads : {"1", "4", "16"}) {
    SCOPED_TRACE(threads);
    ThreadsEnv env(threads);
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
  EXPECT_GE(calls.load(), 4);
}

TEST(Parallel, SplitCoversTheRange) {
  ThreadsEnv env("2");
  struct Case {
    size_t total, grain, count;
  } cases[] = {{0, 10, 0}, {1, 10, 1}, {10, 10, 1}, {11, 10, 2}, {100, 0, 100}, {1000000, 1, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.grain));
    Pieces p = Split(c.total, c.grain);
    EXPECT_EQ(p.count, c.count);
    if (p.count == 0) continue;
    EXPECT_EQ(p.Begin(0), 0u);
    EXPECT_EQ(p.End(p.count - 1), c.total);
    for (size_t i = 0; i < p.count; ++i) EXPECT_LE(p.Begin(i), p.End(i));
  }
}

}  // namespace
}  // namespace tessel::parallel
