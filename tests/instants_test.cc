// Timestamps at the edges of what each encoding holds, through every codec
// to the registry text and back: every instant the text writer writes reads
// back the same, to the second; a post without timestamp is written at the
// zero instant; an instant that no line can hold stops the text writer with
// an error that names the post, and the converter writes nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codecs.h"
#include "process.h"
#ifdef TESSEL_HAVE_FBS
#include <flatbuffers/flatbuffers.h>

#include "twt-fbs/tessel_generated.h"
#endif

namespace tessel {
namespace {

using testing::Codec;
using testing::Codecs;
using testing::DecodeText;

// ---- pb bytes, by hand: TwtRegistry.twts = 3; Twt.twter = 1, created = 2,
// msg = 3; Twter.nick = 1, uri = 2; DateTime.timestamp = 1, offset = 2,
// zone = 3; Elem.text = 9; Text.text = 1.

std::string Varint(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s.push_back(static_cast<char>(v | 0x80));
  s.push_back(static_cast<char>(v));
  return s;
}
std::string Bytes(int field, const std::string& body) { return Varint(uint64_t(field) << 3 | 2) + Varint(body.size()) + body; }
std::string Number(int field, int64_t v) { return Varint(uint64_t(field) << 3) + Varint(static_cast<uint64_t>(v)); }

struct PbStamp {
  int64_t micros;
  int32_t offset;
  std::string zone;
};

std::string PbTwt(const std::string& text, const std::optional<PbStamp>& when) {
  std::string twt = Bytes(1, Bytes(1, "al") + Bytes(2, "https://a.example/twtxt.txt"));
  if (when) twt += Bytes(2, Number(1, when->micros) + Number(2, when->offset) + Bytes(3, when->zone));
  return Bytes(3, twt + Bytes(3, Bytes(9, Bytes(1, text))));
}

constexpr int64_t kMay1 = 1714555800;  // 2024-05-01T09:30:00Z

// Two posts: "plain" at an ordinary instant, then "edge" at `when` (or
// without created).
std::string Pb(const std::optional<PbStamp>& when) {
  return PbTwt("plain", PbStamp{kMay1 * 1000000, 0, "UTC"}) + PbTwt("edge", when);
}

#ifdef TESSEL_HAVE_FBS
// The same two posts in fbs, "edge" without created.
std::string FbsWithoutCreated() {
  namespace gen = ::tessel::fbs;
  ::flatbuffers::FlatBufferBuilder b;
  const auto post = [&](const char* text, bool stamped) {
    const auto who = gen::CreateTwter(b, b.CreateString("al"), b.CreateString("https://a.example/twtxt.txt"));
    const auto elem = gen::CreateMsg(b, gen::Elem_Text, gen::CreateText(b, b.CreateString(text)).Union());
    const auto created = stamped ? gen::CreateDateTime(b, kMay1 * 1000, 0) : 0;
    return gen::CreateTwt(b, who, created, b.CreateVector(&elem, 1));
  };
  // Vectors hold the last item first.
  const std::vector<::flatbuffers::Offset<gen::Twt>> posts = {post("edge", false), post("plain", true)};
  b.Finish(gen::CreateTwtRegistry(b, 0, 0, b.CreateVector(posts)));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}
#endif

std::string Txt(const std::string& stamp) {
  return "al\thttps://a.example/twtxt.txt\t2024-05-01T09:30:00Z\tplain\n"
         "al\thttps://a.example/twtxt.txt\t" + stamp + "\tedge\n";
}

// Each post's instant in whole seconds, by its message.
std::map<std::string, int64_t> InstantsOf(const TwtRegistry& reg) {
  std::map<std::string, int64_t> m;
  for (const auto& p : reg.Twts())
    if (const Twt* t = p ? p->AsRecord() : nullptr) m[t->LiteralText()] = DateTimeOf(t->Timestamp()).Unix();
  return m;
}

const Codec* Find(const std::string& name) {
  static const std::vector<Codec> codecs = Codecs();
  for (const Codec& c : codecs)
    if (c.name == name) return &c;
  return nullptr;
}

struct Case {
  const char* name;
  const char* from;
  std::string bytes;
  std::map<std::string, int64_t> read;  // what `from` reads, message -> instant
  const char* error = nullptr;          // the text writer's, once the posts reach it
};

std::vector<Case> Cases() {
  const int64_t zero = Time().Unix();
  std::vector<Case> cases = {
      {"largest pb created", "pb", Pb(PbStamp{INT64_MAX, 0, ""}), {{"plain", kMay1}, {"edge", INT64_MAX / 1000000}},
       "txt: post 2 is timestamped 294247-01-10T04:00:54Z, outside the years 0000 to 9999; it cannot be written"},
      {"smallest pb created", "pb", Pb(PbStamp{INT64_MIN, 0, ""}), {{"plain", kMay1}, {"edge", -9223372036855}},
       "txt: post 2 is timestamped -290308-12-21T19:59:05Z, outside the years 0000 to 9999; it cannot be written"},
      {"year 10000 in pb", "pb", Pb(PbStamp{Time::kYear10000Unix * 1000000, 3600, "X"}),
       {{"plain", kMay1}, {"edge", Time::kYear10000Unix}},
       "txt: post 2 is timestamped 10000-01-01T01:00:00+01:00, outside the years 0000 to 9999; it cannot be written"},
      {"37 s offset", "pb", Pb(PbStamp{kMay1 * 1000000 + 250000, 37, "LMT"}), {{"plain", kMay1}, {"edge", kMay1}}},
      {"offset past 99 h 99 min", "pb", Pb(PbStamp{kMay1 * 1000000, 100 * 3600 + 40 * 60, ""}),
       {{"plain", kMay1}, {"edge", kMay1}}},
      {"offset of -200 h", "pb", Pb(PbStamp{kMay1 * 1000000, -200 * 3600, ""}), {{"plain", kMay1}, {"edge", kMay1}}},
      {"widest offset", "pb", Pb(PbStamp{kMay1 * 1000000, INT32_MIN, ""}), {{"plain", kMay1}, {"edge", kMay1}}},
      {"year 9999 but 10000 in its offset", "pb", Pb(PbStamp{(Time::kYear10000Unix - 60) * 1000000, 7200, ""}),
       {{"plain", kMay1}, {"edge", Time::kYear10000Unix - 60}}},
      // protobuf's default timestamp message: the Unix epoch.
      {"missing created in pb", "pb", Pb(std::nullopt), {{"plain", kMay1}, {"edge", 0}}},
      {"fields that carry past 9999", "txt", Txt("9999-99-99T99:99:99Z"), {{"plain", kMay1}}},
      {"hour 24 of the last day", "txt", Txt("9999-12-31T24:00:00Z"), {{"plain", kMay1}}},
      {"day 1 of month 0 of the year 0", "txt", Txt("0000-00-01T00:00:00Z"), {{"plain", kMay1}}},
      {"hour 24 of the last day, 9999 in UTC", "txt", Txt("9999-12-31T24:00:00+02:00"),
       {{"plain", kMay1}, {"edge", Time::kYear10000Unix - 7200}}},
  };
#ifdef TESSEL_HAVE_FBS
  cases.push_back({"missing created in fbs", "fbs", FbsWithoutCreated(), {{"plain", kMay1}, {"edge", zero}}});
#endif
  return cases;
}

class Instants : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }
};

// Read in the case's format, then through each codec to the text; the
// text, read back by either reader, holds every post at its instant.
TEST_F(Instants, ThroughEveryCodecToTextAndBack) {
  const Codec txt = Codecs()[0];
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Codec* from = Find(c.from);
    if (!from) continue;  // not built in
    auto reg = from->decode(c.bytes);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    ASSERT_EQ(InstantsOf(*reg.value()), c.read);
    for (const Codec& via : Codecs()) {
      SCOPED_TRACE("via " + via.name);
      auto bytes = via.encode(*reg.value());
      if (via.name == "txt" && c.error) {
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error().Text(), c.error);
        continue;
      }
      ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
      auto mid = via.decode(bytes.value());
      ASSERT_TRUE(mid.ok()) << mid.error().Text();
      auto text = txt.encode(*mid.value());
      if (c.error) {
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().Text(), c.error);
        continue;
      }
      ASSERT_TRUE(text.ok()) << text.error().Text();
      for (auto back : {txt.decode(text.value()), DecodeText(text.value())}) {
        ASSERT_TRUE(back.ok()) << back.error().Text();
        EXPECT_EQ(InstantsOf(*back.value()), c.read) << text.value();
      }
      if (c.read.count("edge") && c.read.at("edge") == Time().Unix()) {
        EXPECT_NE(text.value().find("\t0001-01-01T00:00:00Z\tedge\n"), std::string::npos) << text.value();
      }
    }
  }
}

// The converter refuses to write what the text cannot hold: status 1, the
// error, and nothing on standard output.
TEST_F(Instants, ConverterWritesNothingForAnInstantNoLineHolds) {
  if (!Find("pb")) GTEST_SKIP() << "no pb codec";
  const std::string in = testing::WriteTemp("in", Pb(PbStamp{INT64_MAX, 0, ""}));
  const testing::Outcome o = testing::RunProcess(TESSEL_REGISTRY_BIN, {"pb", "txt"}, in);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "txt: post 2 is timestamped 294247-01-10T04:00:54Z, outside the years 0000 to 9999; it cannot be written");
}

}  // namespace
}  // namespace tessel
