/*
 * Checks that the tellers report each byte of an input once, in stretches of the right size,
 * whatever the order and threads of reading. Told stands in as the DoneWith and records each call
 * as a pair of offsets; the tests drive a DoneTeller or DoneFront with it and then compare the
 * stretches with the bounds they expect. The inputs span several MiB so that the 1 MiB step is
 * passed.
 */
#include "tessel/done_teller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tessel/parallel.h"

namespace tessel::parallel {
namespace {

// What a DoneWith was told, as [from, to) offsets into the input.
struct Told {
  explicit Told(std::string_view data) : data_(data) {
    // The function holds this, so a Told must stay where it is and outlive its teller. The lock is
    // needed because ranges tell from several threads at once.
    done = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      const auto from = static_cast<size_t>(s.data() - data_.data());
      stretches.emplace_back(from, from + s.size());
    };
  }
  // Whether the stretches cover [from, to) with every byte once.
  ::testing::AssertionResult EachByteOnce(size_t from, size_t to) {
    // Threads append in any order, so sorting comes first; then a gap or an overlap shows as a
    // start that differs from the last end. With [0, 5) and [4, 9) the second starts at 4 where 5
    // is expected. Takes no lock, so call it only when the telling is over.
    std::sort(stretches.begin(), stretches.end());
    size_t at = from;
    for (const auto& [a, b] : stretches) {
      if (a != at) return ::testing::AssertionFailure() << "stretch at " << a << ", expected " << at;
      if (b <= a) return ::testing::AssertionFailure() << "empty stretch at " << a;
      at = b;
    }
    if (at != to) return ::testing::AssertionFailure() << "told up to " << at << " of " << to;
    return ::testing::AssertionSuccess();
  }
  DoneWith done;
  std::vector<std::pair<size_t, size_t>> stretches;

 private:
  std::string_view data_;
  std::mutex mu_;
};

TEST(DoneTeller, RangesOnThreadsTellEachByteOnce) {
  const std::string input(size_t{9} << 20, 'x');
  const long page = sysconf(_SC_PAGESIZE);
  struct Case {
    size_t ranges;
    size_t readStep;  // how far a reader gets between calls
    // With one range and steps of 1000, the first stretch is [0, 1049000), the first multiple to
    // reach 1048576. Forty ranges average under 1 MiB, so those shorter than a step are told by
    // ReadAll alone.
    bool atPages;
  } cases[] = {{1, 1000, false}, {7, 4093, false}, {7, 4093, true}, {40, 100000, true}, {3, size_t{3} << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ranges) + " ranges, steps of " + std::to_string(c.readStep) +
                 (c.atPages ? ", at pages" : ""));
    Told told(input);
    DoneTeller teller(input, told.done, c.atPages);
    const Pieces pieces{input.size(), c.ranges};
    For(
        c.ranges,
        [&](size_t r) {
          DoneTeller::Range range(teller, pieces.Begin(r), pieces.End(r));
          for (size_t at = pieces.Begin(r); at < pieces.End(r); at += c.readStep) {
            range.ReadUpTo(at);
            range.ReadUpTo(at / 2);  // going back tells nothing
          }
          range.ReadAll();
          // Nothing is left for the second call; an empty stretch told here would fail
          // EachByteOnce.
          range.ReadAll();
        },
        8);
    EXPECT_TRUE(told.EachByteOnce(0, input.size()));
    // Every stretch but a range's last is a step at least; cut at a page
    // when asked to.
    for (const auto& [a, b] : told.stretches) {
      bool rangeEnd = false;
      for (size_t r = 0; r < c.ranges; ++r) rangeEnd = rangeEnd || b == pieces.End(r);
      if (rangeEnd) continue;
      // Rounding down to a page takes off less than one page: with pages of 4096 bytes a stretch
      // may be as short as 1048576 - 4095.
      EXPECT_GE(b - a + (c.atPages ? static_cast<size_t>(page) : 0), kDoneStep) << a;
      if (c.atPages) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(input.data() + b) % static_cast<uintptr_t>(page), 0u);
      }
    }
  }
}

TEST(DoneTeller, NothingToTell) {
  const std::string input(size_t{3} << 20, 'x');
  // A named object, since the teller keeps only a reference to it.
  const DoneWith none;
  DoneTeller teller(input, none);
  EXPECT_FALSE(teller.Telling());
  DoneTeller::Range r = teller.Of(input.data(), input.data() + input.size());
  r.ReadUpTo(input.size() - 1);
  r.ReadAll();  // would call the empty function
}

TEST(DoneFront, TellsOnlyWhatFollowsTheFirstRange) {
  const std::string input(size_t{12} << 20, 'x');
  struct Case {
    size_t ranges;
    size_t from;
  } cases[] = {{1, 0}, {5, 100}, {48, 7}, {300, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ranges) + " ranges");
    std::vector<size_t> ends(c.ranges);
    // Multiplying before dividing makes the last end exactly input.size(). Of the 300 ranges from
    // 0, it takes 25 to fill a step, as 12 MiB * 25 / 300 is 1 MiB.
    for (size_t r = 0; r < c.ranges; ++r) ends[r] = c.from + (input.size() - c.from) * (r + 1) / c.ranges;
    Told told(input);
    DoneFront front(input, told.done, c.from, ends);
    // Finished in a scrambled order (37 is prime to every count here) from
    // several threads.
    For(
        c.ranges, [&](size_t k) { front.Finished((k * 37 + 11) % c.ranges); }, 6);
    EXPECT_TRUE(told.EachByteOnce(c.from, input.size()));
  }
}

TEST(DoneFront, WaitsForAGap) {
  const std::string input(size_t{4} << 20, 'x');
  Told told(input);
  const std::vector<size_t> ends{size_t{1} << 20, size_t{2} << 20, size_t{3} << 20, size_t{4} << 20};
  DoneFront front(input, told.done, 0, ends);
  front.Finished(1);
  front.Finished(2);
  EXPECT_TRUE(told.stretches.empty());  // range 0 is still being read
  // Closing the gap moves the front over ranges 0 to 2 in one go, hence a single stretch of 3 MiB.
  front.Finished(0);
  ASSERT_EQ(told.stretches.size(), 1u);
  EXPECT_EQ(told.stretches[0], std::make_pair(size_t{0}, size_t{3} << 20));
  front.Finished(3);
  EXPECT_TRUE(told.EachByteOnce(0, input.size()));
}

}  // namespace
}  // namespace tessel::parallel
