// The "avro" writer and reader with the posts split into ranges on several
// threads: the same bytes, the same registry (down to which posts share an
// author record) and the same error as on one thread, whatever the ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessel/registry.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "twt-avro/helper.h"
#include "twt-avro/test_ranges.h"
#include "types/io.h"
#include "tests/corpus.h"

namespace tessel::avro {
namespace {

namespace fs = std::filesystem;
using testing::DumpRegistry;

using testing::Slurp;

// Which posts and list entries share an author record: each record numbered
// by its first appearance.
std::string Sharing(const TwtRegistry& reg) {
  std::map<const types::Twter*, size_t> ids;
  std::string out;
  auto id = [&](const Ref<types::Twter>& t) {
    auto it = ids.emplace(t.get(), ids.size()).first;
    out += std::to_string(it->second) + " ";
  };
  for (const auto& p : reg.Twts())
    if (const tessel::Twt* t = p ? p->AsRecord() : nullptr) id(t->TwterRef());
  out += "| ";
  for (const auto& t : reg.Twters()) id(t);
  return out;
}

// What a reader made of some bytes: the registry and its sharing, or the
// error text.
std::string Outcome(const Result<Ref<TwtRegistry>>& reg) {
  if (!reg.ok()) return "error: " + reg.error().Text();
  return DumpRegistry(*reg.value()) + Sharing(*reg.value());
}

// The same, with the registry as the bytes it writes (no hashes).
std::string QuickOutcome(const Result<Ref<TwtRegistry>>& reg) {
  if (!reg.ok()) return "error: " + reg.error().Text();
  auto bytes = EncodeIn(*reg.value(), 0);
  return (bytes.ok() ? bytes.value() : bytes.error().Text()) + Sharing(*reg.value());
}

// Post ranges of one post and of a few, and ranges spanning several blocks.
constexpr size_t kReadGrains[] = {1, 3, 64, 250};
// Pieces of one block, of two, and of more blocks than the registry has.
constexpr size_t kWriteGrains[] = {1, 100, 200, 100000};

class AvroThreads : public ::testing::Test {
 protected:
  void SetUp() override { avro::Init(); }

  // Writes `reg` with every grain and reads the bytes back with every
  // grain, against the one-thread writer and reader.
  static void ExpectSameEverywhere(const TwtRegistry& reg) {
    auto want = EncodeIn(reg, 0);
    ASSERT_TRUE(want.ok()) << want.error().Text();
    for (size_t grain : kWriteGrains) {
      SCOPED_TRACE("write grain " + std::to_string(grain));
      auto got = EncodeIn(reg, grain);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got.value() == want.value());
    }
    ExpectSameReading(want.value());
  }

  static void ExpectSameReading(std::string_view bytes, bool quick = false) {
    auto outcome = quick ? QuickOutcome : Outcome;
    const std::string want = outcome(DecodeIn(bytes, 0));
    for (size_t grain : kReadGrains) {
      if (quick && grain == 1) continue;  // the others cut inside blocks too
      SCOPED_TRACE("read grain " + std::to_string(grain));
      EXPECT_EQ(outcome(DecodeIn(bytes, grain)), want);
    }
  }
};

// A datum of a few hundred posts of every element kind.
std::string ManyPosts() {
  auto every = testing::CodecFixtures().back().registry;
  auto plain = testing::CodecFixtures()[2].registry;
  types::Twts posts;
  for (int i = 0; i < 100; ++i) {
    for (const auto& p : plain->Twts()) posts.push_back(p->Clone());
    if (i % 10 == 0)
      for (const auto& p : every->Twts()) posts.push_back(p->Clone());
  }
  std::vector<Ref<types::Twter>> twters(every->Twters().begin(), every->Twters().end());
  auto reg = NewTwtRegistry(std::move(twters), std::move(posts), every->Preamble());
  auto bytes = EncodeIn(*reg, 0);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? bytes.value() : std::string();
}


// A post with a one-word message, by one of two authors.
std::string OnePost(int i) {
  return S(i % 3 ? "n" : "m") + S("u") + L(i * 1000) + S("") + L(0) + L(1) + L(1) + S("w" + std::to_string(i)) + L(0);
}
std::string PostsOf(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += OnePost(i);
  return s;
}
std::string Sized(int from, int to) { return L(from - to) + L(static_cast<int64_t>(PostsOf(from, to).size())); }
// What follows the posts array: one twter, no preamble.
const std::string kTail = L(1) + S("n") + S("u") + L(0) + L(0);

TEST_F(AvroThreads, EveryBlockLayoutReadsAlike) {
  auto post = OnePost;
  auto posts = PostsOf;
  const std::string& tail = kTail;
  struct Case {
    const char* name;
    std::string twts;
  } cases[] = {
      {"one block without a size", L(40) + posts(0, 40) + L(0)},
      {"one sized block", L(-40) + L(static_cast<int64_t>(posts(0, 40).size())) + posts(0, 40) + L(0)},
      {"blocks of one", [&] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += L(1) + post(i);
         return s + L(0);
       }()},
      {"mixed", L(5) + posts(0, 5) + L(-7) + L(static_cast<int64_t>(posts(5, 12).size())) + posts(5, 12) + L(9) +
                    posts(12, 21) + L(0)},
      {"a size too small", L(-7) + L(3) + posts(0, 7) + L(-3) + L(static_cast<int64_t>(posts(7, 10).size())) +
                               posts(7, 10) + L(0)},
      {"a size too large", L(-3) + L(static_cast<int64_t>(posts(0, 3).size() + 4)) + posts(0, 3) + L(2) +
                               posts(3, 5) + L(0)},
      {"a count too small", L(-3) + L(static_cast<int64_t>(posts(0, 4).size())) + posts(0, 4) + L(0)},
      {"a count too large", L(-5) + L(static_cast<int64_t>(posts(0, 4).size())) + posts(0, 4) + L(0) + L(0)},
      {"no end", L(6) + posts(0, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameReading(c.twts + tail);
  }
}

// The reader tells of what it has read through as it goes, each byte at
// most once, and reads the same registry as without being asked to.
TEST_F(AvroThreads, ToldStretchesAreReadOnceAndChangeNothing) {
  // Posts well beyond the step in which the reader tells of them.
  std::string large;
  for (int b = 0; b < 1200; ++b) large += Sized(b * 100, b * 100 + 100) + PostsOf(b * 100, b * 100 + 100);
  ASSERT_GT(large.size(), size_t{2} << 20);
  // A last block whose size takes in the block after it: the last range
  // fails on it after the other ranges told of their bytes, with the error
  // of the one-thread reader.
  const int n = 120000;
  const std::string after = Sized(n + 2, n + 5) + PostsOf(n + 2, n + 5);
  const std::string misread =
      large + L(-2) + L(static_cast<int64_t>(PostsOf(n, n + 2).size() + after.size())) + PostsOf(n, n + 2) + after;
  struct Case {
    const char* name;
    std::string data;
    bool whole;  // every byte of the posts array is told of
    std::vector<size_t> grains;
    bool fails = false;
  } cases[] = {
      {"many posts", ManyPosts(), true, {0, 1, 3, 64}},
      {"large", large + L(0) + kTail, true, {0, 2048}},
      {"a block of the wrong size", misread + L(0) + kTail, false, {2048}, true},
  };
  for (const auto& c : cases) {
    const std::string_view data = c.data;
    const std::string want = QuickOutcome(DecodeIn(data, 0));
    ASSERT_EQ(want.rfind("error", 0) == 0, c.fails) << c.name << ": " << want;
    for (size_t grain : c.grains) {
      SCOPED_TRACE(std::string(c.name) + ", grain " + std::to_string(grain));
      std::mutex mu;
      std::vector<std::pair<size_t, size_t>> told;
      const DoneWith done = [&](std::string_view s) {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_GE(s.data(), data.data());
        EXPECT_LE(s.data() + s.size(), data.data() + data.size());
        told.emplace_back(static_cast<size_t>(s.data() - data.data()), s.size());
      };
      EXPECT_EQ(QuickOutcome(DecodeIn(data, grain, done)), want);
      std::sort(told.begin(), told.end());
      for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_GT(told[i].second, 0u);
        if (i == 0) continue;
        const size_t end_before = told[i - 1].first + told[i - 1].second;
        EXPECT_LE(end_before, told[i].first) << "overlap at " << told[i].first;
        if (c.whole) {
          EXPECT_EQ(end_before, told[i].first) << "gap before " << told[i].first;
        }
      }
      // Told of as the reading goes, not all at once at the end (on the
      // threads, how often depends on the order in which ranges end).
      if (c.whole) {
        EXPECT_GT(told.size(), grain == 0 && data.size() > (size_t{2} << 20) ? 1u : 0u);
      }
    }
  }
}

// Authors alike in every byte a reader may look at first (sizes, the
// nick's start, the URI's host) are still told apart: each post gets its
// own author's record, one record per author, on one thread and on many.
TEST_F(AvroThreads, LookalikeAuthorsKeepTheirOwnRecords) {
  Registry rec;
  std::string want;
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(100 + i % 40);
    avro::Twt t;
    t.Nick = "lookalike-" + n;
    t.URI = "https://feeds.example/" + n + "/twtxt.txt";
    t.Msg.push_back(Item(std::in_place_index<1>, "post"));
    rec.Twts.push_back(std::move(t));
    want += std::to_string(i % 40) + " ";
  }
  want += "| ";
  auto bytes = rec.Marshal();
  ASSERT_TRUE(bytes.ok());
  for (size_t grain : {size_t{0}, size_t{7}}) {
    auto reg = DecodeIn(bytes.value(), grain);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    EXPECT_EQ(Sharing(*reg.value()), want);
    for (size_t i = 0; i < rec.Twts.size(); ++i) {
      const auto& who = reg.value()->Twts()[i]->AsRecord()->TwterRef();
      ASSERT_EQ(who->Nick, rec.Twts[i].Nick);
      ASSERT_EQ(who->URI, rec.Twts[i].URI);
    }
  }
}

}  // namespace
}  // namespace tessel::avro
