// Hostile lengths must never make the decoder allocate what they claim.
// This file replaces the global operator new of the test binary to record
// the largest single request while a decode runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "twt-pb/helper.h"

namespace {

std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};

}  // namespace

// The replacements pair malloc with free themselves; gcc cannot see that
// once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  if (g_watch.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tessel::pb {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(PbHostileLengths, AllocateNothingOfTheirSize) {
  Init();
  // Each claims close to 2 GiB (or 256 MiB) somewhere a reader could be
  // tempted to reserve it: a top-level entry, a post's element, a string.
  const std::string cases[] = {
      B({0x1a, 0xff, 0xff, 0xff, 0xff, 0x07}),
      B({0x1a, 0x06, 0x1a, 0xff, 0xff, 0xff, 0xff, 0x07}),
      B({0x1a, 0x08, 0x1a, 0x06, 0x4a, 0x04, 0x0a, 0x80, 0x80, 0x80, 0x01}),
      B({0x12, 0x06, 0x0a, 0xff, 0xff, 0xff, 0xff, 0x07}),
      B({0x1a, 0x0a, 0x12, 0x08, 0x1a, 0xff, 0xff, 0xff, 0xff, 0x07, 0x41, 0x42}),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    g_largest = 0;
    g_watch = true;
    auto reg = DecodeRegistry(bytes);
    g_watch = false;
    EXPECT_FALSE(reg.ok());
    EXPECT_LT(g_largest.load(), size_t{1} << 20);
  }
}

}  // namespace
}  // namespace tessel::pb
