/*
 * Checks that work shared among threads comes out as one pass in order would give it, and that
 * small texts reach a writer in large blocks. The join tests fill buffers on up to 16 threads and
 * look at what the sink receives. State that fill touches is atomic or split by range index; state
 * that the sink alone touches is plain, because sink calls come one at a time. The block tests use
 * one thread and a writer that records what it is given and can be told to fail.
 */
#include "tessel/ordered_join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessel::parallel {
namespace {

// Makes ranges finish out of order: a few ranges take longer than others.
void Jitter(size_t i) {
  // Gives 0 to 6 yields, the same for a given i in each run: range 0 yields 0 times, range 1
  // yields 5 times and also sleeps below, so range 2 may well finish before it.
  for (size_t k = (i * 2654435761u) % 7; k > 0; --k) std::this_thread::yield();
  if (i % 5 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The number makes each text unique, so a lost, repeated or swapped range changes the joined
// output; range 14 gives "14:x" and a line feed.
std::string TextOf(size_t i) { return std::to_string(i) + ":" + std::string(i % 13, 'x') + "\n"; }

TEST(OrderedJoin, OutputInRangeOrderForEverySplit) {
  // No ranges at all must still count as complete. 17 ranges fit inside the window of 64, so
  // nothing waits there, while 300 exceed every window tried.
  for (size_t ranges : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{300}}) {
    std::string want;
    for (size_t i = 0; i < ranges; ++i) want += TextOf(i);
    for (unsigned threads : {1u, 2u, 4u, 16u}) {
      for (size_t window : {size_t{1}, size_t{2}, size_t{threads} + 2, size_t{64}}) {
        SCOPED_TRACE(std::to_string(ranges) + " ranges, " + std::to_string(threads) + " threads, window " +
                     std::to_string(window));
        OrderedJoin<std::string> join(ranges, window);
        std::string out;
        size_t expect = 0;
        std::atomic<size_t> started{0}, sunk{0};
        std::atomic<size_t> mostInHand{0};
        const bool all = join.Run(
            threads,
            [&](size_t i, std::string& buf) {
              const size_t inHand = started.fetch_add(1) + 1 - sunk.load();
              size_t seen = mostInHand.load();
              while (inHand > seen && !mostInHand.compare_exchange_weak(seen, inHand)) {
              }
              // A reused buffer still holds an earlier range's text, which would otherwise be
              // output again.
              buf.clear();
              Jitter(i);
              buf += TextOf(i);
            },
            [&](size_t i, std::string& buf) {
              EXPECT_EQ(i, expect);
              ++expect;
              out += buf;
              sunk.fetch_add(1);
              return true;
            });
        EXPECT_TRUE(all);
        EXPECT_EQ(out, want);
        EXPECT_LE(join.Buffers(), window);
        EXPECT_LE(mostInHand.load(), window);
      }
    }
  }
}

TEST(OrderedJoin, BuffersAreReusedAsTheyWereLeft) {
  // A range sees what the range that used its buffer before left in it.
  OrderedJoin<std::vector<size_t>> join(50, 3);
  // SIZE_MAX marks a range that got an empty buffer. Each range writes its own element only, so
  // the threads need no lock.
  std::vector<size_t> lastUser(50, SIZE_MAX);
  join.Run(
      4,
      [&](size_t i, std::vector<size_t>& buf) {
        lastUser[i] = buf.empty() ? SIZE_MAX : buf.back();
        buf.push_back(i);
      },
      [&](size_t, std::vector<size_t>&) { return true; });
  EXPECT_LE(join.Buffers(), 3u);
  size_t fresh = 0;
  for (size_t i = 0; i < 50; ++i) {
    // A buffer falls idle only after its range is sunk, and by then all lower ranges are sunk too,
    // so only a higher one can take it.
    if (lastUser[i] == SIZE_MAX)
      ++fresh;
    else
      EXPECT_LT(lastUser[i], i);  // a buffer goes to a later range only
  }
  // Nothing empties the buffers here, so each is found empty once, by its first range.
  EXPECT_EQ(fresh, join.Buffers());
}

TEST(OrderedJoin, SinkStopsTheJoin) {
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    OrderedJoin<std::string> join(200, threads + 2);
    std::vector<size_t> sunk;
    std::atomic<size_t> filled{0};
    const bool all = join.Run(
        threads,
        [&](size_t i, std::string& buf) {
          filled.fetch_add(1);
          Jitter(i);
          buf = TextOf(i);
        },
        [&](size_t i, std::string&) {
          sunk.push_back(i);
          // Range 10 is the first to return false and has itself been sunk by then, hence 11
          // calls.
          return i < 10;
        });
    EXPECT_FALSE(all);
    ASSERT_EQ(sunk.size(), 11u);
    for (size_t i = 0; i < sunk.size(); ++i) EXPECT_EQ(sunk[i], i);
    // The window keeps ranges far behind the stop from starting.
    EXPECT_LE(filled.load(), 11 + threads + 2);
  }
}

TEST(OrderedJoin, ExceptionReachesTheCaller) {
  struct Case {
    const char* where;
    bool inFill;
  } cases[] = {{"fill", true}, {"sink", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // A small window: threads wait for a range that never finishes unless
    // the join lets them go.
    OrderedJoin<std::string> join(100, 2);
    // Range 5 never counts as sunk in either case, so range 7 cannot enter the window of 2; its
    // thread returns only because the join stops and wakes it.
    EXPECT_THROW(join.Run(
                     4,
                     [&](size_t i, std::string& buf) {
                       if (c.inFill && i == 5) throw std::runtime_error("fill");
                       buf = TextOf(i);
                     },
                     [&](size_t i, std::string&) {
                       if (!c.inFill && i == 5) throw std::runtime_error("sink");
                       return true;
                     }),
                 std::runtime_error);
  }
}

TEST(FirstFailure, EarliestByOrderWins) {
  // Failures offered from many threads in a scrambled order: the one at the
  // lowest position is kept, whatever thread offered it when.
  for (unsigned threads : {1u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    FirstFailure<std::string> first;
    EXPECT_FALSE(first.Failed());
    EXPECT_FALSE(first.Before(0));
    std::vector<size_t> at(400);
    // 7919 and 400 share no factor, so the positions are distinct: 1000 to 2197 in steps of 3,
    // beginning 1000, 1957, 1714.
    for (size_t i = 0; i < at.size(); ++i) at[i] = 1000 + (i * 7919) % at.size() * 3;
    For(
        at.size(), [&](size_t i) { first.Offer(at[i], "failure at " + std::to_string(at[i])); }, threads);
    EXPECT_TRUE(first.Failed());
    EXPECT_EQ(first.At(), 1000u);
    EXPECT_EQ(first.Get(), "failure at 1000");
    EXPECT_TRUE(first.Before(1001));
    EXPECT_FALSE(first.Before(1000));
    // An equal position does not replace the failure kept; only a strictly lower one does.
    first.Offer(1000, "same place, later");
    EXPECT_EQ(first.Get(), "failure at 1000");
  }
}

class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  WriteResult Write(std::string_view data) override {
    // A failed write is not recorded, so the count stays at failAt_ and later writes fail as well.
    if (writes.size() == failAt_) return {0, Error("disk full")};
    // Copies the bytes, since BlockSink clears and refills the buffer that the view may point
    // into.
    writes.emplace_back(data);
    return {static_cast<int64_t>(data.size()), {}};
  }
  std::vector<std::string> writes;

 private:
  size_t failAt_;
};

TEST(BlockSink, GathersTextsIntoBlocks) {
  struct Case {
    std::vector<size_t> texts;  // sizes
    std::vector<size_t> writes;
  } cases[] = {
      {{}, {}},
      {{3}, {3}},
      {{3, 4, 2}, {9}},
      {{6, 5, 1}, {11, 1}},  // a block is written once full
      {{12, 3}, {12, 3}},    // a large text goes alone
      {{3, 12}, {15}},       // ... unless there is something gathered
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    // With blocks of 10, sizes 6 and 5 go out together as 11, and the last 1 waits for Finish.
    BlockSink sink(w, 10);
    std::string all;
    for (size_t k = 0; k < c.texts.size(); ++k) {
      const std::string text(c.texts[k], static_cast<char>('a' + k));
      all += text;
      EXPECT_TRUE(sink.Add(text));
    }
    const WriteResult r = sink.Finish();
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.n, static_cast<int64_t>(all.size()));
    std::string joined;
    std::vector<size_t> sizes;
    for (const std::string& s : w.writes) {
      joined += s;
      sizes.push_back(s.size());
    }
    EXPECT_EQ(joined, all);
    EXPECT_EQ(sizes, c.writes);
  }
}

TEST(BlockSink, StopsAtTheFirstFailedWrite) {
  RecordingWriter w(1);
  BlockSink sink(w, 4);
  EXPECT_TRUE(sink.Add("abcd"));
  EXPECT_FALSE(sink.Add("efgh"));
  // The error is kept, so this text is neither gathered nor written, and Finish reports only the 4
  // bytes of the first write.
  EXPECT_FALSE(sink.Add("ij"));
  const WriteResult r = sink.Finish();
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.n, 4);
  EXPECT_EQ(w.writes.size(), 1u);
}

}  // namespace
}  // namespace tessel::parallel
