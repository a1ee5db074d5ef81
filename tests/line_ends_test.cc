// Line ends as real servers send them: a carriage return right before a
// line feed ends the line with it (in feeds and registries alike, so a feed
// served with CRLF reads, writes and hashes as the same feed with LF), a
// carriage return anywhere else is text, and a UTF-8 byte order mark at the
// very start of a feed is skipped.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codecs.h"
#include "tests/corpus.h"

namespace tessel {
namespace {

std::string WithCRLF(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string Message(const types::Twt& t) {
  std::string s;
  for (const ElemRef& e : t.AsRecord()->Elems()) e->AppendLiteral(s);
  return s;
}

std::string WriteTxt(const TwtRegistry& reg) {
  auto out = EncodeToString(kTextCodec, reg);
  return out.ok() ? out.value() : "[write: " + out.error().Text() + "]";
}

// The registry text written back after reading `text` the three ways the
// converter reads it: as a stream, whole from memory, and from memory in
// pieces of a few lines on several threads.
std::vector<std::string> ReadEveryWay(const std::string& text) {
  std::vector<std::string> out;
  auto streamed = testing::DecodeText(text);
  out.push_back(streamed.ok() ? WriteTxt(*streamed.value()) : streamed.error().Text());
  auto whole = ParseRegistryText(text);
  out.push_back(whole.ok() ? WriteTxt(*whole.value()) : whole.error().Text());
  auto pieces = detail::ParseRegistryText(text, 256, {}, 4);
  out.push_back(pieces.ok() ? WriteTxt(*pieces.value()) : pieces.error().Text());
  return out;
}

class LineEnds : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }
};

// Registry lines: what a CRLF line reads as, against the same line with LF.
TEST_F(LineEnds, RegistryLinesWithCRLF) {
  constexpr std::string_view kHead = "n\thttps://e.example/t.txt\t2020-01-01T00:00:00Z\t";
  struct Case {
    std::string name, crlf, lf;  // the same line with CRLF and with LF
  };
  const auto line = [&](std::string_view msg, std::string_view end) {
    return std::string(kHead) + std::string(msg) + std::string(end);
  };
  const Case cases[] = {
      {"plain", line("hello world", "\r\n"), line("hello world", "\n")},
      {"tag at the end", line("see #tag", "\r\n"), line("see #tag", "\n")},
      {"mention at the end", line("hi @<a https://a.example/>", "\r\n"), line("hi @<a https://a.example/>", "\n")},
      {"blank at the end", line("sp ", "\r\n"), line("sp ", "\n")},
      {"open code span", line("`abc", "\r\n"), line("`abc", "\n")},
      {"non-ASCII before it", line("caf\u00e9", "\r\n"), line("caf\u00e9", "\n")},
      {"empty message", line("", "\r\n"), line("", "\n")},
      {"comment", "# a = b\r\n", "# a = b\n"},
      {"no URL column", "n\t\t2020-01-01T00:00:00Z\thi\r\n", "n\t\t2020-01-01T00:00:00Z\thi\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadEveryWay(c.crlf), ReadEveryWay(c.lf));
  }
  // Any other carriage return is text. A message that ends in one is
  // written with a CRLF line end, so that it reads back the same.
  struct Lone {
    std::string name, in, out;  // `out`: the registry text written back
  };
  const Lone lone[] = {
      {"inside a message", line("x\ry", "\r\n"), "\n" + line("x\ry", "\n")},
      {"after a line separator", line("a\u2028\r\u2028b", "\n"), "\n" + line("a\u2028\r\u2028b", "\n")},
      {"before the CRLF", line("x\r", "\r\n"), "\n" + line("x\r", "\r\n")},
      {"at the end of input", line("x\r", ""), "\n" + line("x\r", "\r\n")},
      {"ending a comment", "# a\r\r\n", "# a\r\r\n\n"},
  };
  for (const Lone& c : lone) {
    SCOPED_TRACE(c.name);
    for (const std::string& got : ReadEveryWay(c.in)) EXPECT_EQ(got, c.out);
    for (const std::string& got : ReadEveryWay(c.out)) EXPECT_EQ(got, c.out);
  }
  // The elements are those of the LF line: the tag's text has no CR.
  auto reg = testing::DecodeText(line("see #tag", "\r\n"));
  ASSERT_TRUE(reg.ok());
  ASSERT_EQ(reg.value()->Twts().size(), 1u);
  const Twt& twt = *reg.value()->Twts()[0]->AsRecord();
  ASSERT_EQ(twt.TagElems().size(), 1u);
  EXPECT_EQ(twt.TagElems()[0]->Text(), "tag");
  // And so are the preamble's comments, key and value included.
  auto com = testing::DecodeText("# a = b\r\n");
  ASSERT_TRUE(com.ok());
  ASSERT_EQ(com.value()->Preamble().size(), 1u);
  EXPECT_EQ(com.value()->Preamble()[0]->Text(), "# a = b");
  EXPECT_EQ(com.value()->Preamble()[0]->Value(), "b");
}

// The corpus as one registry with CRLF line ends converts to the same bytes
// as with LF, to text and through every codec.
TEST_F(LineEnds, CorpusRegistryWithCRLF) {
  const std::string lf = testing::CorpusRegistryText();
  if (lf.empty()) GTEST_SKIP() << "no corpus";
  const std::string crlf = WithCRLF(lf);
  const std::vector<std::string> want = ReadEveryWay(lf);
  EXPECT_EQ(ReadEveryWay(crlf), want);
  auto lfReg = ParseRegistryText(lf);
  auto crlfReg = ParseRegistryText(crlf);
  ASSERT_TRUE(lfReg.ok() && crlfReg.ok());
  for (const testing::Codec& codec : testing::BinaryCodecs()) {
    auto a = codec.encode(*lfReg.value());
    auto b = codec.encode(*crlfReg.value());
    ASSERT_TRUE(a.ok() && b.ok()) << codec.name;
    EXPECT_TRUE(a.value() == b.value()) << codec.name << ": the bytes differ";
  }
}

// Every corpus feed served with CRLF reads as the same author, with the same
// posts and hashes.
TEST_F(LineEnds, CorpusFeedsWithCRLFHashAlike) {
  const auto dir = testing::CorpusFeedDir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus";
  int feeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".txt") continue;
    SCOPED_TRACE(e.path().filename().string());
    const std::string lf = testing::Slurp(e.path());
    const auto read = [&](const std::string& text) {
      auto twter = MakeRef<types::Twter>();
      twter->URI = "https://feeds.example/" + e.path().filename().string();
      StringReader r(text);
      return ParseTessel(r, twter);
    };
    auto a = read(lf);
    auto b = read(WithCRLF(lf));
    ASSERT_EQ(b.ok(), a.ok());
    if (!a.ok()) continue;  // a feed the reader refuses either way
    EXPECT_EQ(b.value()->Twter()->Nick, a.value()->Twter()->Nick);
    EXPECT_EQ(b.value()->Twter()->HashingURI, a.value()->Twter()->HashingURI);
    const types::Twts& at = a.value()->Twts();
    const types::Twts& bt = b.value()->Twts();
    ASSERT_EQ(bt.size(), at.size());
    for (size_t i = 0; i < at.size(); ++i) {
      EXPECT_EQ(Message(*bt[i]), Message(*at[i])) << "post " << i;
      EXPECT_EQ(bt[i]->Hash(), at[i]->Hash()) << "post " << i;
    }
    ++feeds;
  }
  EXPECT_GT(feeds, 0);
}

// A byte order mark before a feed's first line: that line is read as
// without it. Only a mark at the very start is skipped.
TEST_F(LineEnds, FeedByteOrderMark) {
  struct Case {
    std::string name, in, nick;
    std::vector<std::string> messages;
  };
  const std::string kMark = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"before a comment", kMark + "# nick = bob\n2020-01-01T00:00:00Z\thi\n", "bob", {"hi"}},
      {"before a post", kMark + "2020-01-01T00:00:00Z\thi\n2020-01-02T00:00:00Z\tho\n", "", {"hi", "ho"}},
      {"with CRLF", kMark + "# nick = bob\r\n2020-01-01T00:00:00Z\thi\r\n", "bob", {"hi"}},
      {"a second mark is text", kMark + kMark + "# nick = bob\n2020-01-01T00:00:00Z\thi\n", "", {"hi"}},
      {"inside a message", "2020-01-01T00:00:00Z\t" + kMark + "hi\n", "", {kMark + "hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto twter = MakeRef<types::Twter>();
    twter->URI = "https://e.example/t.txt";
    StringReader r(c.in);
    auto f = ParseTessel(r, twter);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f.value()->Twter()->Nick, c.nick);
    std::vector<std::string> got;
    for (const auto& t : f.value()->Twts()) got.push_back(Message(*t));
    EXPECT_EQ(got, c.messages);
  }
}

}  // namespace
}  // namespace tessel
