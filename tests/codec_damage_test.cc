// For every codec: damaged input reads alike whatever the split. A byte
// changed or the input cut short anywhere, most of all past the first
// ranges, gives the error (or, where the codec still reads it, the model)
// that one pass on the calling thread gives, on one thread and on many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_splits.h"

namespace tessel {
namespace {

using testing::Split;
using testing::WithSplit;

class CodecDamage : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }
};

// Splits that put range boundaries everywhere, and the codec's own.
const std::vector<Split> kDamageSplits = {
    {"ranges of 1, 8 threads", 8, 1, 1},
    {"ranges of 3 posts or 64 bytes, 4 threads", 4, 3, 64},
    {"ranges of 64 posts or 1000 bytes, 8 threads", 8, 64, 1000},
    {"the codec's own ranges and threads", 0, 0, 0},
};

void ExpectSameReading(const tessel::Codec& codec, std::string_view bytes) {
  std::string want;
  WithSplit(testing::kOnePass, [&](const CodecOptions& o) { want = testing::QuickOutcome(codec, codec.decode(bytes, o)); });
  for (const Split& s : kDamageSplits) {
    SCOPED_TRACE(s.name);
    WithSplit(s, [&](const CodecOptions& o) {
      EXPECT_EQ(testing::Difference(testing::QuickOutcome(codec, codec.decode(bytes, o)), want), "");
    });
  }
}

TEST_F(CodecDamage, DamagedBytesReadAlikeOnOneThreadAndOnMany) {
  const auto reg = testing::ManyFixturePosts();
  for (const auto& codec : testing::Codecs()) {
    const tessel::Codec& row = *codec.row;
    const std::string good = testing::Encoded(row, *reg);
    ASSERT_GT(good.size(), 5000u) << codec.name;
    {
      SCOPED_TRACE(codec.name + ": undamaged");
      ExpectSameReading(row, good);
    }
    for (size_t at = 0; at < good.size(); at += good.size() / 120) {
      SCOPED_TRACE(codec.name + ": at byte " + std::to_string(at));
      {
        SCOPED_TRACE("cut short");
        ExpectSameReading(row, std::string_view(good).substr(0, at));
      }
      for (const int b : {0x00, 0x01, 0x09, 0x0a, 0x7f, 0x80, 0xff}) {
        SCOPED_TRACE("set to " + std::to_string(b));
        std::string bad = good;
        bad[at] = static_cast<char>(b);
        ExpectSameReading(row, bad);
      }
    }
  }
}

// Input that is no registry at all, or hardly one.
TEST_F(CodecDamage, InputThatIsNoRegistryReadsAlike) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\x01"},
      {"all ones", std::string(64, '\xff')},
      {"zeros", std::string(4096, '\0')},
      {"words", "hello world, this is not a registry at all\n"},
      {"a lone long varint", std::string(11, '\x80') + "\x01"},
  };
  for (const auto& codec : testing::Codecs())
    for (const auto& c : cases) {
      SCOPED_TRACE(codec.name + ": " + c.name);
      ExpectSameReading(*codec.row, c.bytes);
    }
}

}  // namespace
}  // namespace tessel
