// A failed allocation anywhere in a codec call, on the calling thread or
// on one of the threads the call runs, ends the call with an "out of
// memory" error naming the phase, or is absorbed with the very result of
// a call whose allocations all succeed: never an exception, never other
// output. This file replaces the global operator new of its test binary
// to fail one chosen allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "codec_table.h"
#include "tests/codec_fixtures.h"
#include "types/io.h"

namespace {

// Counts allocations while armed; the one numbered `g_failAt` (from 1)
// fails, 0 fails none.
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_count{0};
std::atomic<size_t> g_failAt{0};

}  // namespace

// The replacements pair malloc with free themselves; gcc cannot see that
// once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    const size_t k = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (k == g_failAt.load(std::memory_order_relaxed)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tessel {
namespace {

// Runs `call` with allocation `failAt` failing (0: none); returns how many
// allocations it made.
template <class F>
size_t WithFailure(size_t failAt, F&& call) {
  g_count = 0;
  g_failAt = failAt;
  g_armed = true;
  call();
  g_armed = false;
  return g_count.load();
}

// The allocations to fail in turn: every one of a call that makes a few
// hundred, else a spread of them over the whole call.
std::vector<size_t> Victims(size_t total) {
  std::vector<size_t> out;
  const size_t step = std::max<size_t>(1, total / 300);
  for (size_t k = 1; k <= total; k += step) out.push_back(k);
  return out;
}

// Posts on four threads, one post or a few bytes per range, so that
// failures land on helper threads and in the joins too.
CodecOptions Threaded() {
  CodecOptions o;
  o.threads = 4;
  o.postsPerRange = 1;
  o.bytesPerRange = 64;
  return o;
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override { InitCodecs(); }
};

TEST_F(OutOfMemory, EveryCodecCallTurnsAFailedAllocationIntoAnError) {
  const auto fixtures = testing::CodecFixtures();
  const TwtRegistry& reg = *fixtures.back().registry;
  for (const Codec& c : Codecs()) {
    if (!c.Available()) continue;
    SCOPED_TRACE(std::string(c.name));
    auto encoded = EncodeToString(c, reg, Threaded());
    ASSERT_TRUE(encoded.ok()) << encoded.error().Text();
    const std::string bytes = encoded.value();
    const std::string prefix = std::string(c.name) + ": out of memory while ";

    // Writing.
    const size_t writes = WithFailure(0, [&] { (void)EncodeToString(c, reg, Threaded()); });
    for (const size_t k : Victims(writes)) {
      SCOPED_TRACE("writing, allocation " + std::to_string(k) + " of " + std::to_string(writes));
      Result<std::string> out = std::string();
      WithFailure(k, [&] { out = EncodeToString(c, reg, Threaded()); });
      if (out.ok())
        EXPECT_EQ(out.value(), bytes);
      else
        EXPECT_NE(out.error().Text().find("out of memory"), std::string::npos) << out.error().Text();
    }

    // Reading, from bytes and from a stream.
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "stream" : "bytes");
      auto read = [&]() -> Result<Ref<TwtRegistry>> {
        if (!stream) return c.decode(bytes, Threaded());
        StringReader in(bytes);
        return c.read(in, Threaded());
      };
      const size_t reads = WithFailure(0, [&] { (void)read(); });
      for (const size_t k : Victims(reads)) {
        SCOPED_TRACE("reading, allocation " + std::to_string(k) + " of " + std::to_string(reads));
        Result<Ref<TwtRegistry>> got = Error("not run");
        WithFailure(k, [&] { got = read(); });
        if (!got.ok()) {
          EXPECT_EQ(got.error().Text(), prefix + "reading the registry");
          continue;
        }
        auto again = EncodeToString(c, *got.value());
        ASSERT_TRUE(again.ok()) << again.error().Text();
        EXPECT_EQ(again.value(), bytes);
      }
    }
  }
}

}  // namespace
}  // namespace tessel
