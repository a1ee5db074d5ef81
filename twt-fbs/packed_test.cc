// A decoded post writes its message text straight from the packed bytes it
// keeps: that text is, byte for byte, what building the elements from the
// same bytes and writing them gives.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/ast.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tests/corpus.h"
#include "twt-fbs/checked.h"
#include "twt-fbs/codec.h"
#include "twt-fbs/decoder.h"
#include "twt-fbs/helper.h"
#include "twt-fbs/packed.h"
#include "twt-fbs/tessel_generated.h"
#include "types/io.h"

namespace tessel {
namespace {

namespace fb = ::flatbuffers;
namespace gen = ::tessel::fbs;  // the generated types
namespace packed = ::tessel::fbs::packed;

// Packed bytes by hand: a kind or type byte, or a string with its length.
std::string K(uint8_t b) { return std::string(1, static_cast<char>(b)); }
std::string S(std::string_view s) {
  std::string out;
  packed::PutLength(out, s.size());
  out += s;
  return out;
}
// A message: its element count, then the elements' bytes.
std::string Msg(size_t count, std::initializer_list<std::string> parts) {
  std::string out;
  packed::PutLength(out, count);
  for (const std::string& p : parts) out += p;
  return out;
}

// What building the elements of `bytes` and writing them appends to `prefix`.
std::string Built(std::string_view bytes, std::string prefix) {
  packed::Read(bytes)->AppendLiteralText(prefix);
  return prefix;
}

void ExpectWritesAsBuilt(std::string_view bytes) {
  // A comment's line end depends on what the text so far ends with.
  for (const std::string prefix : {"", "x\r"}) {
    std::string direct = prefix;
    ASSERT_TRUE(packed::Write(bytes, direct));
    EXPECT_EQ(direct, Built(bytes, prefix));
  }
}

TEST(PackedWrite, WritesWhatTheBuiltElementsWrite) {
  using namespace packed;  // the kinds
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"no elements", Msg(0, {})},
      {"texts, which join", Msg(3, {K(kText) + S("a"), K(kText) + S(""), K(kText) + S("b\u2028c")})},
      {"line separators", Msg(2, {K(kLineSeparator), K(kText) + S(" "), K(kLineSeparator)})},
      {"mentions",
       Msg(6, {K(kMention) + S("bob") + S(""), K(kMention) + S("bob@b.example") + S("https://b.example/t.txt"),
               K(kMention) + S("") + S("https://n.example/"), K(kMention) + S("") + S(""),
               K(kBangMention) + S("x") + S(""), K(kBangMention) + S("x@y.example") + S("https://y.example/")})},
      {"tags and subjects",
       Msg(6, {K(kTag) + S("t") + S(""), K(kTag) + S("t") + S("https://t.example/"), K(kTag) + S("") + S(""),
               K(kSubject) + S("re: x"), K(kSubject) + S(""), K(kSubjectTag) + S("abc") + S("https://t.example/abc")})},
      {"a subject tag without a target", Msg(1, {K(kSubjectTag) + S("abc") + S("")})},
      {"comments, with and without text, key and value",
       Msg(7, {K(kComment) + S("# c"), K(kComment) + S(""), K(kCommentValue) + S("") + S("k") + S("v"),
               K(kCommentValue) + S("") + S("k") + S(""), K(kCommentValue) + S("t") + S("k") + S("v"),
               K(kCommentValue) + S("") + S("") + S("v"), K(kCommentValue) + S("") + S("") + S("")})},
      {"a comment after a carriage return", Msg(2, {K(kText) + S("a\r"), K(kComment) + S("# c")})},
      {"code of every type", Msg(4, {K(kCode) + K(1) + S("x"), K(kCode) + K(2) + S("a\u2028b"), K(kCode) + K(0) + S(""),
                                     K(kCode) + K(7) + S("z")})},
  };
  // Links of every type, named or not, with and without alt text and title.
  for (const int type : {-1, 0, 1, 2, 3, 4, 5, 127})
    for (const char* title : {"", "\"T\""})
      for (const char* alt : {"", "alt"})
        cases.push_back({"a link", Msg(1, {K(kLink) + K(static_cast<uint8_t>(type)) + S(alt) + S("https://l.example/") + S(title)})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWritesAsBuilt(c.bytes);
  }
}

// Bytes no packer writes are left to building, which reads what it can.
TEST(PackedWrite, RefusesBytesNoPackerWrites) {
  using namespace packed;
  const std::pair<const char*, std::string> cases[] = {
      {"nothing", ""},
      {"a count cut short", "\x80"},
      {"a kind no packer writes", Msg(1, {K(42)})},
      {"a string longer than the bytes", Msg(1, {K(kText) + "\x05" + "ab"})},
      {"a string length cut short", Msg(1, {K(kText) + "\x80"})},
      {"a link without its type", Msg(1, {K(kLink)})},
      {"a code without its string", Msg(1, {K(kCode) + K(1)})},
      {"a mention without its target", Msg(1, {K(kMention) + S("bob")})},
      {"a good element, then a cut one", Msg(2, {K(kText) + S("a"), K(kTag) + S("t")})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_FALSE(packed::Write(bytes, out));
  }
}

// A small generator of its own, the same numbers on every machine.
class numbers {
 public:
  uint64_t Next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return s_ >> 33;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t s_ = 42;
};

// A buffer of posts whose elements are of every kind, known or not, with
// strings that are absent, empty, or hold what the text writer treats
// apart (carriage returns, line feeds, line separators, brackets).
std::string OddBuffer(size_t posts) {
  static const char* const kStrings[] = {nullptr, "", "a", "bob@b.example", "https://x.example/p?q=1", "\r", "x\r",
                                         "\n", "\u2028", "[k]", "# c", "日本語", "@", "(", ")"};
  numbers rng;
  fb::FlatBufferBuilder b;
  auto str = [&] {
    const char* s = kStrings[rng.Below(std::size(kStrings))];
    return s ? b.CreateString(s) : fb::Offset<fb::String>();
  };
  std::vector<fb::Offset<gen::Twt>> out;
  for (size_t p = 0; p < posts; ++p) {
    std::vector<fb::Offset<gen::Msg>> msgs;
    const size_t n = rng.Below(9);
    for (size_t i = 0; i < n; ++i) {
      const auto type = static_cast<uint8_t>(rng.Below(12));  // 10 and 11 are no kind
      fb::Offset<void> member;
      switch (type) {
        case gen::Elem_Comment: {
          const auto text = str(), key = str(), value = str();
          member = gen::CreateComment(b, text, key, value).Union();
          break;
        }
        case gen::Elem_Mention: {
          const auto name = str(), target = str();
          member = gen::CreateMention(b, name, target).Union();
          break;
        }
        case gen::Elem_BangMention: {
          const auto name = str(), target = str();
          member = gen::CreateBangMention(b, name, target).Union();
          break;
        }
        case gen::Elem_Tag: {
          const auto tag = str(), target = str();
          member = gen::CreateTag(b, tag, target).Union();
          break;
        }
        case gen::Elem_Subject: {
          const auto subject = str();
          fb::Offset<gen::Tag> tag;
          if (rng.Below(2) != 0) {
            const auto t = str(), target = str();
            tag = gen::CreateTag(b, t, target);
          }
          member = gen::CreateSubject(b, subject, tag).Union();
          break;
        }
        case gen::Elem_Link: {
          const auto alt = str(), target = str(), title = str();
          member = gen::CreateLink(b, static_cast<gen::LinkType>(static_cast<int>(rng.Below(7)) - 1), alt, target, title)
                       .Union();
          break;
        }
        case gen::Elem_Code: {
          const auto code = str();
          member = gen::CreateCode(b, static_cast<gen::CodeType>(static_cast<int>(rng.Below(5)) - 1), code).Union();
          break;
        }
        case gen::Elem_LineSeparator:
          member = gen::CreateLineSeparator(b).Union();
          break;
        default: {
          const auto text = str();
          member = gen::CreateText(b, text).Union();
          break;
        }
      }
      if (rng.Below(10) == 0) member = 0;  // no member
      msgs.push_back(gen::CreateMsg(b, static_cast<gen::Elem>(type), member));
    }
    const auto list = b.CreateVector(msgs);
    const auto who = gen::CreateTwterDirect(b, "n", "https://n.example/twtxt.txt");
    out.push_back(gen::CreateTwt(b, who, gen::CreateDateTime(b, 1600000000000 + static_cast<int64_t>(p) * 1000, 0), list));
  }
  b.Finish(gen::CreateTwtRegistry(b, 0, 0, b.CreateVector(out)));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

class PackedPosts : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    fbs::Init();
  }

  static std::string Encode(const TwtRegistry& reg) {
    auto bytes = fbs::EncodeRegistry(reg);
    EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
    return bytes.ok() ? bytes.value() : std::string();
  }

  // The buffers: the codec's fixtures, the example registry, the corpus
  // feeds and posts of odd elements.
  static std::vector<std::pair<std::string, std::string>> Buffers() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& fx : testing::CodecFixtures()) out.push_back({fx.name, Encode(*fx.registry)});
    const std::pair<std::string, std::string> texts[] = {
        {"the example registry", testing::Slurp(std::string(TESSEL_SOURCE_DIR) + "/examples/registry.txt")},
        {"the corpus feeds", testing::CorpusRegistryText()},
    };
    for (const auto& [name, text] : texts) {
      StringReader in(text);
      auto reg = ParseRegistry(in);
      EXPECT_TRUE(reg.ok()) << reg.error().Text();
      if (reg.ok()) out.push_back({name, Encode(*reg.value())});
    }
    out.push_back({"posts of odd elements", OddBuffer(600)});
    return out;
  }
};

// Every post of every buffer, packed as the decoder packs it: its bytes
// write as what they build.
TEST_F(PackedPosts, EveryPostWritesAsItsElements) {
  size_t messages = 0;
  for (const auto& [name, bytes] : Buffers()) {
    SCOPED_TRACE(name);
    std::unique_ptr<uint64_t[]> store(new uint64_t[bytes.size() / 8 + 1]);
    std::memcpy(store.get(), bytes.data(), bytes.size());
    const auto* buf = reinterpret_cast<const uint8_t*>(store.get());
    const auto* twts = gen::GetTwtRegistry(buf)->twts();
    if (!twts) continue;
    fbs::copyBudget budget(bytes.size());
    fbs::postReader r(budget);
    fbs::checkedTables in(buf, bytes.size(), SIZE_MAX);
    for (fb::uoffset_t i = 0; i < twts->size(); ++i) {
      SCOPED_TRACE("post " + std::to_string(i));
      fbs::postHead h;
      ASSERT_TRUE(r.Head(in, static_cast<size_t>(reinterpret_cast<const uint8_t*>(twts->Get(i)) - buf), h));
      ASSERT_TRUE(r.Message(in, h));
      ExpectWritesAsBuilt(r.Packed());
      ++messages;
    }
  }
  EXPECT_GT(messages, 1000u);
}

// Decoded, a registry writes the same text before and after its posts
// build their elements.
TEST_F(PackedPosts, DecodedRegistriesWriteAsBuilt) {
  for (const auto& [name, bytes] : Buffers()) {
    SCOPED_TRACE(name);
    auto reg = fbs::DecodeRegistry(bytes);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    std::vector<std::string> direct;
    for (const auto& p : reg.value()->Twts()) direct.push_back(p->AsRecord()->LiteralText());
    size_t i = 0;
    for (const auto& p : reg.value()->Twts()) {
      (void)p->AsRecord()->Elems();
      EXPECT_EQ(direct[i], p->AsRecord()->LiteralText()) << "post " << i;
      ++i;
    }
  }
}

}  // namespace
}  // namespace tessel
