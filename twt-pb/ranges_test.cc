// Splitting a registry into ranges for several threads must change nothing:
// the same bytes, the same model (down to which posts share an author
// record) and the same error as one pass over the whole registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessel.pb.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "twt-pb/codec.h"
#include "twt-pb/helper.h"
#include "types/io.h"
#include "tests/corpus.h"

namespace tessel::pb {
namespace {

namespace fs = std::filesystem;
using testing::DumpRegistry;

constexpr size_t kWhole = SIZE_MAX;  // one range: the calling thread alone
// Entries per range for the encoder, bytes per range for the decoder.
constexpr size_t kEncodeGrains[] = {1, 2, 7, 100};
constexpr size_t kDecodeGrains[] = {1, 5, 64, 1000};

using testing::Slurp;

// The codec with the size of its ranges given (0: the codec's choice).
Result<std::string> EncodeIn(const TwtRegistry& reg, size_t grain) {
  CodecOptions o;
  o.postsPerRange = grain;
  return EncodeToString(kCodec, reg, o);
}
Result<std::string> EncodeReleasingIn(TwtRegistry& reg, size_t grain) {
  CodecOptions o;
  o.postsPerRange = grain;
  o.release = true;
  StringWriter out;
  if (Error e = kCodec.encode(reg, out, o)) return e;
  return std::move(out.out);
}
Result<Ref<TwtRegistry>> DecodeIn(std::string_view bytes, size_t grain, const DoneWith& done = {}) {
  CodecOptions o;
  o.bytesPerRange = grain;
  o.consumed = done;
  return kCodec.decode(bytes, o);
}

// A registry of its own over the posts, authors and preamble of `reg`, for
// an encoder to release the posts of.
Ref<tesselRegistry> OverTheSame(const Ref<tesselRegistry>& reg) {
  return NewTwtRegistry(reg->Twters(), reg->Twts(), reg->Preamble());
}

// The encoder that releases the posts it has written gives the bytes, or
// the error, of the one that keeps them, with any range size; afterwards
// the registry holds no post, and its authors and preamble as they were.
// `make` gives a fresh registry each time, the same one every time.
void ExpectReleasingChangesNothing(const std::function<Ref<tesselRegistry>()>& make) {
  const auto kept = make();
  ASSERT_TRUE(kept);
  const auto want = EncodeIn(*kept, kWhole);
  std::vector<size_t> grains{kWhole};
  grains.insert(grains.end(), std::begin(kEncodeGrains), std::end(kEncodeGrains));
  for (size_t grain : grains) {
    SCOPED_TRACE("released in ranges of " + std::to_string(grain) + " entries");
    const auto reg = make();
    const auto twters = reg->Twters();
    const auto preamble = reg->Preamble();
    auto got = EncodeReleasingIn(*reg, grain);
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().Text() : got.error().Text());
    if (want.ok())
      EXPECT_TRUE(got.value() == want.value());
    else
      EXPECT_EQ(got.error().Text(), want.error().Text());
    if (!want.ok()) continue;  // posts after a failure may be left
    EXPECT_EQ(reg->Twts().size(), kept->Twts().size());
    EXPECT_EQ(std::count(reg->Twts().begin(), reg->Twts().end(), nullptr), static_cast<long>(reg->Twts().size()));
    EXPECT_EQ(reg->Twters(), twters);
    EXPECT_EQ(reg->Preamble(), preamble);
  }
}

class PbRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    tessel::Init();
  }
};

// ---- errors ----

std::string Entry(int field, const std::string& body) {
  std::string out(1, static_cast<char>((field << 3) | 2));
  for (uint64_t n = body.size(); ; n >>= 7) {
    out.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  return out + body;
}

std::string GoodPost(int i) {
  ::Twt t;
  t.mutable_twter()->set_nick(i % 3 ? "alice" : "bob");
  t.mutable_twter()->set_uri(i % 3 ? "https://a.example/twtxt.txt" : "https://b.example/twtxt.txt");
  t.mutable_created()->set_timestamp(1600000000000000 + i);
  t.add_msg()->mutable_text()->set_text("post number " + std::to_string(i));
  return Entry(3, t.SerializeAsString());
}

// A post whose text is not UTF-8, and one whose element claims more bytes
// than the post holds.
std::string BadTextPost() { return Entry(3, std::string("\x1a\x06\x4a\x04\x0a\x02\x68\xff", 8)); }
std::string BadLengthPost() { return Entry(3, std::string("\x1a\x7f\x4a\x00", 4)); }
std::string BadNick() { return Entry(2, std::string("\x0a\x01\x80", 3)); }
std::string BadComment() { return Entry(1, std::string("\x1a\x01\xc0", 3)); }

// Forty good posts with `bad` put in before post i (keyed by i).
std::string Posts(const std::map<int, std::string>& bad, int count = 40) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (auto it = bad.find(i); it != bad.end()) out += it->second;
    out += GoodPost(i);
  }
  return out;
}

TEST_F(PbRanges, DecodeReportsTheFirstBadEntryInWireOrder) {
  const struct {
    const char* name;
    std::string bytes;
    std::string want;  // part of the error; empty: no error
  } cases[] = {
      {"bad text early, bad length late", Posts({{5, BadTextPost()}, {30, BadLengthPost()}}),
       "string field twts[5].msg[0].text.text is not valid UTF-8"},
      {"bad length early, bad text late", Posts({{3, BadLengthPost()}, {35, BadTextPost()}}), "twts[3]"},
      {"the last post alone", Posts({}) + BadTextPost(), "twts[40].msg[0].text.text"},
      {"a twter between bad posts", Posts({{20, BadNick()}, {25, BadTextPost()}}),
       "string field twters[0].nick is not valid UTF-8"},
      {"a preamble comment after the posts that precede it", Posts({{12, BadComment()}, {31, BadTextPost()}}),
       "string field preamble[0].value is not valid UTF-8"},
      {"a broken top level beats a bad post before it", Posts({{2, BadTextPost()}}) + std::string("\x1a\x05\x0a", 3),
       "field 3 is 5 bytes long, but only 1 bytes remain"},
      {"unknown top-level fields between posts",
       Posts({{4, std::string("\x20\x96\x01", 3)}, {9, std::string("\x2b\x33\x08\x01\x34\x2c", 6)},
              {17, std::string("\x2d\x01\x02\x03\x04", 5)}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = DecodeIn(c.bytes, kWhole);
    if (c.want.empty()) {
      ASSERT_TRUE(whole.ok()) << whole.error().Text();
      EXPECT_EQ(whole.value()->Twts().size(), 40u);
    } else {
      ASSERT_FALSE(whole.ok());
      EXPECT_NE(whole.error().Text().find(c.want), std::string::npos) << whole.error().Text();
    }
    for (size_t grain : kDecodeGrains) {
      SCOPED_TRACE("ranges of " + std::to_string(grain) + " bytes");
      auto split = DecodeIn(c.bytes, grain);
      ASSERT_EQ(split.ok(), whole.ok());
      if (whole.ok())
        EXPECT_EQ(DumpRegistry(*split.value()), DumpRegistry(*whole.value()));
      else
        EXPECT_EQ(split.error().Text(), whole.error().Text());
    }
  }
}

TEST_F(PbRanges, EncodeReportsTheFirstBadEntryInWireOrder) {
  const std::string bad = "no \xff";
  auto alice = MakeRef<types::Twter>();
  alice->Nick = "alice";
  alice->URI = "https://a.example/twtxt.txt";
  auto broken = MakeRef<types::Twter>();
  broken->Nick = bad;
  // Fifty posts by alice; post `by_broken` by an author whose nick is not UTF-8.
  auto registry = [&](std::map<int, ElemRef> bad_text, std::map<int, Ref<DateTime>> bad_time, int by_broken = -1,
                      std::vector<Ref<types::Twter>> twters = {}, Comments preamble = {}) {
    types::Twts twts;
    for (int i = 0; i < 50; ++i) {
      auto text = bad_text.count(i) ? bad_text[i] : NewText("post " + std::to_string(i));
      auto when = bad_time.count(i) ? bad_time[i] : testing::Stamp(1600000000000 + i, 0);
      twts.push_back(NewTwtShared(i == by_broken ? broken : alice, when, {text}));
    }
    return NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble));
  };
  const auto far = NewDateTime(Time::FromUnix(INT64_MAX / 1000, 0, Zone{"", 0}), "far");
  const struct {
    const char* name;
    Ref<tesselRegistry> reg;
    std::string want;
  } cases[] = {
      {"two bad texts", registry({{7, NewText(bad)}, {33, NewTag(bad, "")}}, {}), "twts[7]: Text.text"},
      {"an instant out of range before a bad text", registry({{41, NewText(bad)}}, {{40, far}}),
       "twts[40]: DateTime.timestamp is out of range"},
      {"a twter before every post", registry({{2, NewText(bad)}}, {}, -1, {alice, alice, broken}), "twters[2]: Twter.nick"},
      {"the preamble before everything",
       registry({{0, NewText(bad)}}, {}, -1, {broken}, Comments{NewComment("# ok"), NewComment(bad)}),
       "preamble[1]: Comment.comment"},
      {"a bad author late", registry({{46, NewText(bad)}}, {}, 44), "twts[44]: Twter.nick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = EncodeIn(*c.reg, kWhole);
    ASSERT_FALSE(whole.ok());
    EXPECT_NE(whole.error().Text().find(c.want), std::string::npos) << whole.error().Text();
    for (size_t grain : kEncodeGrains) {
      SCOPED_TRACE("ranges of " + std::to_string(grain) + " entries");
      auto split = EncodeIn(*c.reg, grain);
      ASSERT_FALSE(split.ok());
      EXPECT_EQ(split.error().Text(), whole.error().Text());
    }
    ExpectReleasingChangesNothing([&] { return OverTheSame(c.reg); });
  }
}

}  // namespace
}  // namespace tessel::pb
