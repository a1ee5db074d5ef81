// Every fixture registry survives a round trip through every encoding with
// the same model and the same hashes, and encoding what was decoded gives
// the same bytes again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "tessel/tessel.h"
#ifdef TESSEL_HAVE_PB
#include "twt-pb/helper.h"
#endif
#ifdef TESSEL_HAVE_FBS
#include "twt-fbs/helper.h"
#endif
#ifdef TESSEL_HAVE_AVRO
#include "twt-avro/helper.h"
#endif

namespace tessel {
namespace {

struct Codec {
  std::string name;
  std::function<Result<std::string>(const TwtRegistry&)> encode;
  std::function<Result<Ref<TwtRegistry>>(std::string_view)> decode;
  bool keeps_millis;  // the text keeps only the timestamp as written
};

Result<std::string> EncodeText(const TwtRegistry& reg) {
  StringWriter w;
  if (auto r = reg.WriteTo(w); r.err) return r.err;
  return std::move(w.out);
}

Result<Ref<TwtRegistry>> DecodeText(std::string_view data) {
  StringReader r(data);
  auto reg = ParseRegistry(r);
  if (!reg.ok()) return reg.error();
  return Ref<TwtRegistry>(reg.value());
}

std::vector<Codec> Codecs() {
  std::vector<Codec> codecs = {{"txt", EncodeText, DecodeText, false}};
#ifdef TESSEL_HAVE_PB
  codecs.push_back({"pb", pb::EncodeRegistry, pb::DecodeRegistry, true});
#endif
#ifdef TESSEL_HAVE_FBS
  codecs.push_back({"fbs", fbs::EncodeRegistry, fbs::DecodeRegistry, true});
#endif
#ifdef TESSEL_HAVE_AVRO
  codecs.push_back({"avro", avro::EncodeRegistry, avro::DecodeRegistry, true});
#endif
  return codecs;
}

class CrossCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
#ifdef TESSEL_HAVE_PB
    pb::Init();
#endif
#ifdef TESSEL_HAVE_FBS
    fbs::Init();
#endif
#ifdef TESSEL_HAVE_AVRO
    avro::Init();
#endif
  }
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
