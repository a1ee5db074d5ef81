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
