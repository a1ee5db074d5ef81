// Every fixture registry survives a round trip through every encoding with
// the same model and the same hashes, and encoding what was decoded gives
// the same bytes again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "codecs.h"

namespace tessel {
namespace {

using testing::Codec;
using testing::Codecs;

class CrossCodec : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }
};

TEST_F(CrossCodec, EveryFixtureSurvivesEveryEncoding) {
  for (const auto& codec : Codecs()) {
    for (const auto& fx : testing::CodecFixtures()) {
      SCOPED_TRACE(codec.name + ": " + fx.name);
      const std::string want = testing::DumpRegistry(*fx.registry, codec.keeps_millis);
      auto bytes = codec.encode(*fx.registry);
      ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
      auto back = codec.decode(bytes.value());
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(testing::DumpRegistry(*back.value(), codec.keeps_millis), want);
      auto again = codec.encode(*back.value());
      ASSERT_TRUE(again.ok()) << again.error().Text();
      EXPECT_EQ(again.value(), bytes.value()) << "encoding is not stable";
    }
  }
}

// A registry that went through all encodings in a chain ends as it began.
TEST_F(CrossCodec, ChainThroughAllEncodings) {
  const auto codecs = Codecs();
  for (const auto& fx : testing::CodecFixtures()) {
    SCOPED_TRACE(fx.name);
    Ref<TwtRegistry> reg = fx.registry;
    for (const auto& codec : codecs) {
      auto bytes = codec.encode(*reg);
      ASSERT_TRUE(bytes.ok()) << codec.name << ": " << bytes.error().Text();
      auto back = codec.decode(bytes.value());
      ASSERT_TRUE(back.ok()) << codec.name << ": " << back.error().Text();
      reg = back.value();
    }
    EXPECT_EQ(testing::DumpRegistry(*reg, false), testing::DumpRegistry(*fx.registry, false));
  }
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// Equal empty entries read from a binary encoding one after another take
// one record (a registry of millions of them would otherwise take a hundred
// times its size); an entry that differs in anything gets its own, and the
// model reads and writes back as before.
TEST_F(CrossCodec, RunsOfEqualEmptyEntriesShareOneRecord) {
  const auto alice = testing::Author("alice", "https://alice.example/twtxt.txt");
  const auto bob = testing::Author("bob", "https://bob.example/twtxt.txt");
  const std::vector<Ref<Twt>> posts = {
      NewTwt(alice, testing::Stamp(1000, 0), {}),   // 0
      NewTwt(alice, testing::Stamp(1000, 0), {}),   // 1: as 0
      NewTwt(alice, testing::Stamp(1000, 0), {NewText("x")}),
      NewTwt(alice, testing::Stamp(1000, 0), {}),   // 3: as 0, after a post with a message
      NewTwt(bob, testing::Stamp(1000, 0), {}),     // 4: another author
      NewTwt(bob, testing::Stamp(2000, 0), {}),     // 5: another time
      NewTwt(bob, testing::Stamp(2000, 3600), {}),  // 6: another zone
      NewTwt(bob, testing::Stamp(2000, 3600), {}),  // 7: as 6
  };
  const auto reg = testing::MakeRegistry({{"carol", "u"}, {"carol", "u"}, {"dave", "u"}}, posts,
                                         Comments{NewComment(""), NewComment(""), NewComment("# x"), NewComment("")});
  // Which entries are the record of an earlier one.
  auto same = [](const auto& list) {
    std::vector<size_t> first;
    for (size_t i = 0; i < list.size(); ++i) {
      size_t j = 0;
      while (list[j].get() != list[i].get()) ++j;
      first.push_back(j);
    }
    return first;
  };
  for (const auto& codec : testing::BinaryCodecs()) {
    SCOPED_TRACE(codec.name);
    auto bytes = codec.encode(*reg);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    auto back = codec.decode(bytes.value());
    ASSERT_TRUE(back.ok()) << back.error().Text();
    const TwtRegistry& got = *back.value();
    EXPECT_EQ(testing::DumpRegistry(got), testing::DumpRegistry(*reg));
    EXPECT_EQ(same(got.Twts()), (std::vector<size_t>{0, 0, 2, 0, 4, 5, 6, 6}));
    EXPECT_EQ(same(got.Twters()), (std::vector<size_t>{0, 0, 2}));
    // pb shares runs of equal comments; the other readers make one each.
    if (codec.name == "pb") {
      EXPECT_EQ(same(got.Preamble()), (std::vector<size_t>{0, 0, 2, 3}));
    }
    auto again = codec.encode(got);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(again.value(), bytes.value());
  }
}

}  // namespace
}  // namespace tessel
