// A message whose line is held in memory is read straight from its bytes;
// one read from a stream is read token by token. Both must give the same
// elements, whatever the message holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/registry_gen.h"
#include "tessel/kept_line.h"
#include "tessel/lexer.h"
#include "tessel/parser.h"
#include "tessel/test_readers.h"
#include "tests/corpus.h"

namespace tessel {
namespace {

using testing::ChunkReader;

// Every field of every element, with its literal, and the post's
// attributes: what tells two readings of a message apart.
std::string Describe(const Ref<Twt>& twt) {
  if (!twt) return "null";
  std::string out;
  twt->AppendStamp(out);
  const auto tag = [&out](const Tag& t) { out += "tag{" + t.Lit() + "|" + t.Text() + "|" + t.Target() + "}"; };
  for (const ElemRef& e : twt->Elems()) {
    out += "\n" + std::to_string(static_cast<int>(e->Kind())) + " ";
    switch (e->Kind()) {
      case ElemKind::Text:
      case ElemKind::LineSeparator:
        break;
      case ElemKind::Mention:
      case ElemKind::BangMention: {
        const auto& m = static_cast<const MentionBase&>(*e);
        out += m.Lit() + "|" + m.Name() + "|" + m.DomainField() + "|" + m.Target();
        break;
      }
      case ElemKind::Tag:
        tag(static_cast<const Tag&>(*e));
        break;
      case ElemKind::Subject: {
        const auto& s = static_cast<const Subject&>(*e);
        out += s.SubjectText() + "|";
        if (s.TagElem()) tag(*s.TagElem());
        break;
      }
      case ElemKind::Link: {
        const auto& l = static_cast<const Link&>(*e);
        out += std::to_string(l.LinkType()) + "|" + l.TextRef() + "|" + l.TargetRef() + "|" + l.Title();
        break;
      }
      case ElemKind::Code: {
        const auto& c = static_cast<const Code&>(*e);
        out += std::to_string(c.CodeType()) + "|" + c.Text();
        break;
      }
      case ElemKind::Comment: {
        const auto& c = static_cast<const Comment&>(*e);
        out += c.Text() + "|" + c.KeyRef() + "|" + c.Value();
        break;
      }
    }
    out += " = " + e->Literal();
  }
  for (const Ref<Comment>& c : twt->Attrs()) out += "\nattr " + c->KeyRef() + "=" + c->Value();
  return out;
}

// A registry line with empty columns, as a post keeps it: read by a lexer
// over the bytes in memory, and by one over a stream.
Ref<Twt> ReadKeptInMemory(std::string_view framed) { return ReadFramedLine(framed); }
Ref<Twt> ReadKeptFromStream(std::string_view framed) {
  ChunkReader r(framed, lexer::kBufSize);
  lexer l(r);
  l.SetRegistryMode(true);
  parser p(l);
  p.SetKeepErrors(false);
  RegistryAuthors authors;
  return p.ParseRegistryLine(authors).twt;
}

// A twt line of a feed (no registry mode: a "#" or a digit after the
// timestamp's tab is message text).
Ref<Twt> ReadFeedLineInMemory(std::string_view line) {
  lexer l(line);
  parser p(l);
  return p.ParseLine().twt;
}
Ref<Twt> ReadFeedLineFromStream(std::string_view line) {
  ChunkReader r(line, lexer::kBufSize);
  lexer l(r);
  parser p(l);
  return p.ParseLine().twt;
}

constexpr std::string_view kStamp = "2020-11-13T16:13:22Z";

// Compares both readings of `message` as a kept registry line and as a
// feed line; false (with the failure reported) when they differ.
bool SameBothWays(std::string_view message) {
  const std::string line = std::string(kStamp) + "\t" + std::string(message) + "\n";
  const std::string framed = "\t\t" + line;
  const std::string kept = Describe(ReadKeptInMemory(framed)), keptWant = Describe(ReadKeptFromStream(framed));
  const std::string feed = Describe(ReadFeedLineInMemory(line)), feedWant = Describe(ReadFeedLineFromStream(line));
  EXPECT_EQ(kept, keptWant) << "registry line: " << line;
  EXPECT_EQ(feed, feedWant) << "feed line: " << line;
  return kept == keptWant && feed == feedWant;
}

// The message of a registry line "nick TAB url TAB stamp TAB message".
std::string_view MessageOf(std::string_view row) {
  size_t at = 0;
  for (int tabs = 0; tabs < 3; ++tabs) {
    at = row.find('\t', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  std::string_view m = row.substr(at);
  if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  return m;
}

TEST(ElementSpans, CorpusMessages) {
  size_t n = 0;
  for (const auto& feed : testing::CorpusRegistryRows())
    for (const std::string& row : feed) {
      // A corpus line keeps its own timestamp: the whole line after the
      // columns is compared, its carriage return included.
      const std::string_view line = std::string_view(row).substr(row.find('\t', row.find('\t') + 1) + 1);
      const std::string framed = "\t\t" + std::string(line);
      ASSERT_EQ(Describe(ReadKeptInMemory(framed)), Describe(ReadKeptFromStream(framed))) << line;
      ++n;
    }
  if (n == 0) GTEST_SKIP() << "no corpus";
}

TEST(ElementSpans, GeneratedRegistryMessages) {
  for (const bench::MessageMix mix : {bench::MessageMix::kMixed, bench::MessageMix::kFeedLike}) {
    bench::RegistryShape shape;
    shape.min_bytes = 1'000'000;
    shape.mix = mix;
    const std::string text = bench::GenerateRegistry(shape);
    for (size_t b = 0; b < text.size();) {
      size_t e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      const std::string_view row(text.data() + b, e - b);
      b = e + 1;
      if (row.empty() || row[0] == '#') continue;
      if (!SameBothWays(MessageOf(row))) return;
    }
  }
}

// Pieces of awkward messages: every character that leads an element or
// ends one, the element forms themselves, white space of every kind,
// U+2028, bytes that are not UTF-8, and words that run into them.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      "@", "!", "#", "(", ")", "<", ">", "[", "]", "`", "``", "```", "\\", "+", ":", ":/", "://", "'", "\"", "=", ".",
      "-", "_", " ", "  ", "\t", "\r", "\xc2\xa0", "\xe2\x80\x83", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff", "\xe2\x80",
      "\xc3\xa9", "\xf0\x9f\x91\x8b", "a", "nick", "a.b.", "foo_bar", "x-y", "12", "https://x.example/p?q=1&r=2",
      "http://h.example", "@nick", "@nick@d.example", "@<nick https://n.example/t.txt>", "@<https://n.example/t.txt>",
      "!bang", "!<b https://b.example/t>", "#tag", "#<t https://t.example>", "(#sub)", "(subject)", "[t](https://l.example)",
      "![alt](https://m.example/i.png \"title\")", "[k=v]", "[key]", "[]", "()", "<https://p.example>", "`code`",
      "```block```", "[a](![b](https://n.example))", "\\)", "a\\ b", "$%&*,;?^{|}~/", "\x01\x0b\x0c\x1f\x7f",
      "\xc2\x85", "\xe1\x9a\x80", "\xe3\x80\x80", "\xe2\x81\x9f", "\xc2\xa9", "\xe2\x82\xac",
  };
  return pieces;
}

// A small generator of its own, so that the messages are the same on
// every machine.
struct Mix {
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

TEST(ElementSpans, AwkwardMessages) {
  const auto& pieces = Pieces();
  // Every piece alone, first, last and between words, and every pair.
  for (const std::string& p : pieces) {
    for (const std::string& m : {p, p + " tail", "head " + p, "head" + p + "tail", "(" + p + ")", "[" + p + "](" + p + ")"})
      if (!SameBothWays(m)) return;
    for (const std::string& q : pieces)
      if (!SameBothWays(p + q) || !SameBothWays(p + " " + q)) return;
  }
  // Runs of up to twelve pieces.
  Mix mix;
  for (int i = 0; i < 20000; ++i) {
    std::string m;
    for (uint64_t n = 1 + mix.Next() % 12; n > 0; --n) m += pieces[mix.Next() % pieces.size()];
    if (!SameBothWays(m)) return;
  }
}

TEST(ElementSpans, LongRuns) {
  const auto repeat = [](std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Every ASCII byte but the tab and the line feed, and every rune of
  // white space, each inside long plain text.
  std::string everyByte;
  for (int c = 1; c < 0x80; ++c)
    if (c != '\t' && c != '\n') everyByte += "plain text " + std::string(1, static_cast<char>(c)) + " and more words";
  for (const char* space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8",
                            "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xe3\x81\x82", "\xe2\x82\xac"})
    everyByte += "plain text " + std::string(space) + " and more words" + space + "x";
  const std::string messages[] = {
      everyByte,
      std::string(20000, 'w'),
      repeat("word ", 5000),
      std::string(5000, ' ') + "x",
      repeat("@a ", 3000),
      repeat("[a](", 40) + "https://deep.example" + repeat(")", 40),
      repeat("(", 3000),
      repeat("`", 3001),
      repeat("caf\xc3\xa9 ", 3000) + "#end",
      repeat("https://x.example/", 500),
      "https://x.example/" + repeat("a\\)", 2000),
      repeat("\xe2\x80\xa8", 2000),
  };
  for (const std::string& m : messages) EXPECT_TRUE(SameBothWays(m)) << m.substr(0, 40);
}

}  // namespace
}  // namespace tessel
