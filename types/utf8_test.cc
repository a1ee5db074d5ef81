#include "types/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

constexpr char32_t kBad = utf8::kReplacement;

struct Seq {
  const char* name;
  std::string bytes;
  bool valid;     // the whole of `bytes` is well formed
  char32_t rune;  // what decoding at the first byte gives
  size_t width;   // and how far it moves
};

const Seq kSeqs[] = {
    {"ascii", "a", true, U'a', 1},
    {"nul", std::string(1, '\0'), true, 0, 1},
    {"last one-byte", "\x7F", true, 0x7F, 1},
    {"first two-byte", "\xC2\x80", true, 0x80, 2},
    {"last two-byte", "\xDF\xBF", true, 0x7FF, 2},
    {"first three-byte", "\xE0\xA0\x80", true, 0x800, 3},
    {"before surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
    {"after surrogates", "\xEE\x80\x80", true, 0xE000, 3},
    {"replacement itself", "\xEF\xBF\xBD", true, 0xFFFD, 3},
    {"line separator", "\xE2\x80\xA8", true, 0x2028, 3},
    {"first four-byte", "\xF0\x90\x80\x80", true, 0x10000, 4},
    {"last rune", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
    {"overlong two-byte C0", "\xC0\x80", false, kBad, 1},
    {"overlong two-byte C1", "\xC1\xBF", false, kBad, 1},
    {"overlong three-byte", "\xE0\x9F\xBF", false, kBad, 1},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, kBad, 1},
    {"first surrogate", "\xED\xA0\x80", false, kBad, 1},
    {"last surrogate", "\xED\xBF\xBF", false, kBad, 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, kBad, 1},
    {"lead F5", "\xF5\x80\x80\x80", false, kBad, 1},
    {"lead FF", "\xFF", false, kBad, 1},
    {"stray continuation", "\x80", false, kBad, 1},
    {"two-byte cut short", "\xC3", false, kBad, 1},
    {"three-byte cut short", "\xE2\x82", false, kBad, 1},
    {"four-byte cut short", "\xF0\x9F\x98", false, kBad, 1},
    {"second byte not a continuation", "\xC3(", false, kBad, 1},
    {"third byte not a continuation", "\xE2\x82(", false, kBad, 1},
    {"fourth byte not a continuation", "\xF0\x9F\x98(", false, kBad, 1},
};

// A stray byte anywhere in an otherwise ASCII string, of every length on
// both sides of the word-at-a-time path's limit, makes it invalid.
TEST(UTF8, ValidFindsAByteAboveASCIIAnywhere) {
  for (size_t n = 0; n <= utf8::kShortValid + 16; ++n) {
    const std::string ascii(n, 'x');
    EXPECT_TRUE(utf8::Valid(ascii)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string bad = ascii;
      bad[at] = '\x80';
      EXPECT_FALSE(utf8::Valid(bad)) << n << " " << at;
    }
  }
}

TEST(UTF8, DecodeAndValidateEachSequence) {
  for (const Seq& c : kSeqs) {
    SCOPED_TRACE(c.name);
    size_t width = 0;
    EXPECT_EQ(utf8::DecodeAt(c.bytes, 0, width), c.rune);
    EXPECT_EQ(width, c.width);
    char32_t r = 0;
    const size_t n = utf8::ValidLen(c.bytes, 0, r);
    EXPECT_EQ(n, c.valid ? c.width : 0);
    if (c.valid) {
      EXPECT_EQ(r, c.rune);
    }
    EXPECT_EQ(utf8::Valid(c.bytes), c.valid);
    // Wherever the sequence stands in a longer text, the validator (its
    // short-string path and the long one) answers the same.
    for (const std::string& pad : {std::string("x"), std::string(15, 'x'), std::string(40, 'x')}) {
      EXPECT_EQ(utf8::Valid(pad + c.bytes), c.valid) << pad.size();
      EXPECT_EQ(utf8::Valid(c.bytes + pad), c.valid) << pad.size();
      EXPECT_EQ(utf8::Valid(pad + c.bytes + pad), c.valid) << pad.size();
    }
    if (c.valid) {
      // Encoding the rune gives the sequence back, and well-formed text
      // decodes the same forwards and backwards.
      std::string out;
      utf8::Append(out, c.rune);
      EXPECT_EQ(out, c.bytes);
      char buf[4];
      EXPECT_EQ(utf8::Encode(c.rune, buf), c.bytes.size());
      size_t i = 0;
      EXPECT_EQ(utf8::DecodeWellFormed(c.bytes, i), c.rune);
      EXPECT_EQ(i, c.bytes.size());
      const std::string framed = "ab" + c.bytes;
      size_t start = 0;
      EXPECT_EQ(utf8::LastWellFormed(framed, framed.size(), start), c.rune);
      EXPECT_EQ(start, 2u);
    }
  }
}

TEST(UTF8, FullRuneTellsWhenMoreBytesAreNeeded) {
  const struct {
    std::string bytes;
    bool full;
  } cases[] = {
      {"", false},
      {"a", true},
      {"\xC3", false},
      {"\xC3\xA9", true},
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xF0\x9F\x98\x80", true},
      // Bytes that are wrong already decode as U+FFFD whatever follows.
      {"\x80", true},
      {"\xFF", true},
      {"\xE0\x80", true},      // second byte out of range
      {"\xF4\x90", true},      // above U+10FFFF
      {"\xF0\x9F(", true},     // third byte not a continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::FullRune(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.full);
  }
}

TEST(UTF8, DecodingGoesOnAfterABadByte) {
  // "é", a stray continuation, a cut-off three-byte lead, then "z".
  const std::string s = "\xC3\xA9\x80\xE2\x82z";
  std::u32string got;
  for (size_t i = 0, w = 0; i < s.size(); i += w) got.push_back(utf8::DecodeAt(s, i, w));
  EXPECT_EQ(got, (std::u32string{0xE9, kBad, kBad, kBad, U'z'}));
}

TEST(UTF8, EncodeSkipsWhatIsNoRune) {
  std::string out = "a";
  utf8::Append(out, 0x110000);
  utf8::Append(out, static_cast<char32_t>(-1));
  EXPECT_EQ(out, "a");
  const char32_t runes[] = {U'a', 0xE9, static_cast<char32_t>(-1), 0x20AC, 0x1F600};
  out.clear();
  utf8::AppendAll(out, runes, runes + 5);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(UTF8, WhiteSpace) {
  for (char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_TRUE(utf8::IsWhiteSpace(r));
    EXPECT_EQ(utf8::IsBlankSpace(r), r != 0x09 && r != 0x0A && r != 0x2028);
  }
  for (char32_t r : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x2027, 0x202A, 0xFEFF, 0xFFFD}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(utf8::IsWhiteSpace(r));
    EXPECT_FALSE(utf8::IsBlankSpace(r));
  }
  EXPECT_FALSE(utf8::IsWhiteSpace(static_cast<char32_t>(-1)));
}

}  // namespace
}  // namespace tessel
