// Every element the text reader builds is rebuilt by the binary codecs from
// its fields alone, so a message must come back from txt -> codec -> txt
// exactly as txt -> txt gives it: an element whose fields would write other
// text than its source has to be read as text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs.h"

namespace tessel {
namespace {

using testing::BinaryCodecs;
using testing::Codec;

constexpr std::string_view kHead = "n\thttps://e.example/t.txt\t2020-01-01T00:00:00Z\t";

std::string Line(std::string_view message) { return std::string(kHead) + std::string(message) + "\n"; }

Result<std::string> AsText(const TwtRegistry& reg) { return EncodeToString(kTextCodec, reg); }

// The registry text after txt -> codec -> txt, or the error of a step.
std::string Through(const Codec& codec, const TwtRegistry& reg) {
  auto bytes = codec.encode(reg);
  if (!bytes.ok()) return "[encode: " + bytes.error().Text() + "]";
  auto back = codec.decode(bytes.value());
  if (!back.ok()) return "[decode: " + back.error().Text() + "]";
  auto text = AsText(*back.value());
  return text.ok() ? text.value() : "[write: " + text.error().Text() + "]";
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t e = s.find('\n');
    out.push_back(s.substr(0, e));
    s.remove_prefix(e == std::string_view::npos ? s.size() : e + 1);
  }
  return out;
}

// Compares line by line and names the first few lines that differ, so a
// failure shows the shapes rather than two large texts.
void ExpectSameLines(std::string_view want, std::string_view got, const std::string& what) {
  const auto w = SplitLines(want), g = SplitLines(got);
  ASSERT_EQ(g.size(), w.size()) << what << ": line count";
  int shown = 0, changed = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == g[i]) continue;
    ++changed;
    if (shown++ < 12) ADD_FAILURE() << what << ": line " << i << "\n  want: " << w[i] << "\n  got:  " << g[i];
  }
  EXPECT_EQ(changed, 0) << what << ": lines changed";
}

class ElementRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }

  // Checks txt -> X -> txt == txt -> txt for every binary codec.
  static void CheckRegistry(const std::string& text) {
    auto reg = testing::DecodeText(text);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    auto want = AsText(*reg.value());
    ASSERT_TRUE(want.ok()) << want.error().Text();
    for (const Codec& codec : BinaryCodecs()) ExpectSameLines(want.value(), Through(codec, *reg.value()), codec.name);
  }
};

// Kinds of the elements of a message read from a single line.
std::string Kinds(std::string_view message) {
  auto twt = ParseLine("2020-01-01T00:00:00Z\t" + std::string(message), nullptr);
  if (!twt.ok()) return "[" + twt.error().Text() + "]";
  std::string s;
  for (const ElemRef& e : twt.value()->AsRecord()->Elems()) {
    static constexpr std::array<const char*, 9> kNames = {"text", "ls",   "mention", "bang",   "tag",
                                                          "subj", "link", "code",    "comment"};
    const auto k = static_cast<size_t>(e->Kind());
    if (!s.empty()) s += ' ';
    s += k < kNames.size() ? kNames[k] : "?";
  }
  return s;
}

// Shapes whose fields write other text than their source, beside the
// shapes next to them that do write back and must stay elements.
TEST_F(ElementRoundTrip, OddSpellingsAreText) {
  struct Case {
    std::string_view message, kinds;
  };
  const Case cases[] = {
      // A mention's "@" with no domain after it.
      {"x @bob@, y", "text"},
      {"x @bob@example.com, y", "text mention text"},
      {"!y@=", "text"},
      {"!y@z", "bang"},
      {"!\u2003@\uFFFD", "text"},
      // Angle forms: a name without target, a blank run that is not one
      // blank, a blank before a target without name.
      {"@<0 >", "text"},
      {"@<bob@x.y >", "text"},
      {"@<bob  https://x.y/>", "text"},
      {"@< https://x.y/>", "text"},
      {"@<bob https://x.y/>", "mention"},
      {"@<bob@x.y https://x.y/>", "mention"},
      {"@<https://x.y/>", "mention"},
      {"!<bob https://x.y/>", "bang"},
      // Tags: a name without target, a separator that is not one blank.
      {"#<a >", "text"},
      {"!#<a.#i://>", "text"},
      {"#<a\u2003https://x.y/>", "text"},
      {"#<a https://x.y/>", "tag"},
      {"#<https://x.y/>", "tag"},
      {"#a.", "tag"},
      // The tag of a subject follows the same rule.
      {"(#<a >) x", "text"},
      {"(#<a https://x.y/>) x", "subj text"},
      {"(#a) x", "subj text"},
  };
  std::string text;
  for (const Case& c : cases) {
    EXPECT_EQ(Kinds(c.message), c.kinds) << c.message;
    text += Line(c.message);
  }
  CheckRegistry(text);
}

// Lines built at random from the characters that start, end or separate
// elements, with a fixed seed.
std::string RandomRegistry(uint64_t seed, int lines) {
  // Single characters, and a few pieces that open or fill an element so
  // that most lines hold one.
  static constexpr std::string_view kPieces[] = {
      "@",  "!",  "#",  "<",  ">",  "(",  ")",  "[",  "]",  "=",  ".",  ",",  " ",       "  ",       "a",
      "b",  "0",  "`",  "'",  "\"", "\\", "-",  "_",  "/",  ":",  "+",  "\u2003", "\uFFFD",  "\u2028",
      "\u00e9", "bob", "x.y", "://", "i://", " https://x.y/", "@<", "#<", "!<", "![", "](", "```", " \"t\"",
      "(#", "[k=v]", "@b", "#a"};
  uint64_t s = seed;
  const auto next = [&s] {
    s = s * 6364136223846793005u + 1442695040888963407u;
    return static_cast<size_t>(s >> 33);
  };
  std::string text;
  for (int i = 0; i < lines; ++i) {
    std::string message;
    for (size_t n = 1 + next() % 10; n > 0; --n) message += kPieces[next() % std::size(kPieces)];
    text += Line(message);
  }
  return text;
}

TEST_F(ElementRoundTrip, RandomLinesOfElementCharacters) { CheckRegistry(RandomRegistry(20261221, 20000)); }

}  // namespace
}  // namespace tessel
