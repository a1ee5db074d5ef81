#include "tessel/lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "tessel/test_readers.h"

namespace tessel {
namespace {

using testing::ChunkReader;
using testing::kBlockSizes;

// Every token up to and including the first "EOF", as NAME{literal}; an
// open code span shows as CODE~{...}.
std::string Dump(std::string_view input, size_t block, bool registry = false) {
  ChunkReader r(input, block);
  lexer l(r);
  l.SetRegistryMode(registry);
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    l.NextTok();
    out += Name(l.Type());
    if (l.Type() == TokType::Code && !l.CodeClosed()) out += '~';
    if (l.Type() == TokType::Eof) break;
    out += '{' + l.Literal() + '}';
  }
  return out;
}

// The same tokens from a lexer that reads the input where it lies.
std::string DumpInPlace(std::string_view input, bool registry = false) {
  lexer l(input);
  l.SetRegistryMode(registry);
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    l.NextTok();
    out += Name(l.Type());
    if (l.Type() == TokType::Code && !l.CodeClosed()) out += '~';
    if (l.Type() == TokType::Eof) break;
    out += '{' + l.Literal() + '}';
  }
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string want;
  bool registry = false;
};

TEST(Lexer, Tokens) {
  const Case cases[] = {
      {"empty input", "", "EOF"},
      {"timestamp at line start, then tab and text",
       "2020-11-13T16:13:22+01:00\thi",
       "NUMBER{2020}-{-}NUMBER{11}-{-}NUMBER{13}T{T}NUMBER{16}:{:}NUMBER{13}:{:}NUMBER{22}+{+}NUMBER{01}:{:}"
       "NUMBER{00}TAB{\t}STRING{hi}EOF"},
      {"timestamp in the middle of a line stays text",
       "x 2020-11-13T16:13:22Z",
       "STRING{x}SPACE{ }STRING{2020-11-13T16}STRING{:}STRING{13}STRING{:}STRING{22Z}EOF"},
      {"lowercase t in a timestamp", "2020-11-13t16", "NUMBER{2020}-{-}NUMBER{11}-{-}NUMBER{13}ILLEGAL{t}NUMBER{16}EOF"},
      {"date mode keeps going through blanks", "1 a\tb", "NUMBER{1}SPACE{ }ILLEGAL{a}TAB{\t}STRING{b}EOF"},
      {"comment with key and value", "# nick = value", "#{#}SPACE{ }STRING{nick }={=}SPACE{ }STRING{value}EOF"},
      {"comment run holds tabs and colons end it", "#a\tb: c",
       "#{#}STRING{a\tb}:{:}SPACE{ }STRING{c}EOF"},
      {"hash and digit after a tab without registry mode", "a\t#b\t1", "STRING{a}TAB{\t}#{#}STRING{b}TAB{\t}STRING{1}EOF"},
      {"a word stops before a final dot", "a.b. c-d_e", "STRING{a.b}STRING{.}SPACE{ }STRING{c-d_e}EOF"},
      {"a word stops at the first non-ASCII rune", "héllo wörld", "STRING{h}STRING{éllo}SPACE{ }STRING{w}STRING{örld}EOF"},
      {"single-character tokens", "!\"'()+<>@[\\]", "!{!}\"{\"}'{'}({(}){)}+{+}<{<}>{>}@{@}[{[}\\{\\}]{]}EOF"},
      {"a link", "https://example.org/a?b=c+d",
       "STRING{https}://{://}STRING{example.org}STRING{/a?b=c+d}EOF"},
      {"colons that are no scheme", "a: b:/c", "STRING{a}STRING{:}SPACE{ }STRING{b}STRING{:/}STRING{c}EOF"},
      {"white space run", "a \xC2\xA0\r\x0B" "b", "STRING{a}SPACE{ \xC2\xA0\r\x0B}STRING{b}EOF"},
      {"line separator is its own token", "a\xE2\x80\xA8 b", "STRING{a}LS{\xE2\x80\xA8}SPACE{ }STRING{b}EOF"},
      {"empty code span", "``x", "CODE{``}STRING{x}EOF"},
      {"inline code span", "`a b` c", "CODE{`a b`}SPACE{ }STRING{c}EOF"},
      {"open code span ends at the line feed", "`abc\nd", "CODE~{`abc}NL{\n}STRING{d}EOF"},
      {"block code span", "```a`b``` x", "CODE{```a`b```}SPACE{ }STRING{x}EOF"},
      {"open block span", "````", "CODE~{````}EOF"},
      {"NUL is illegal", std::string("a\0b", 3), std::string("STRING{a}ILLEGAL{\0}STRING{b}EOF", 31)},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF\xC3(", "STRING{a}STRING{\xEF\xBF\xBD\xEF\xBF\xBD}({(}EOF"},
      {"truncated rune at the end is dropped", "ab\xE2\x82", "STRING{ab}EOF"},
      {"registry columns are raw text", "@n@x.org 1`\thttp://x #y\t2020-01-01T00:00Z\t#t",
       "STRING{@n@x.org 1`}TAB{\t}STRING{http://x #y}TAB{\t}NUMBER{2020}-{-}NUMBER{01}-{-}NUMBER{01}T{T}"
       "NUMBER{00}:{:}NUMBER{00}Z{Z}TAB{\t}#{#}STRING{t}EOF",
       true},
      {"registry line with empty columns", "\t\t1\n", "TAB{\t}TAB{\t}NUMBER{1}NL{\n}EOF", true},
      {"registry comment line and a digit-leading nick", "# a\t1\n9lives\tu\t2",
       "#{#}SPACE{ }STRING{a\t1}NL{\n}STRING{9lives}TAB{\t}STRING{u}TAB{\t}NUMBER{2}EOF", true},
  };
  for (const Case& c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " / block " + std::to_string(block));
      EXPECT_EQ(Dump(c.input, block, c.registry), c.want);
    }
    SCOPED_TRACE(std::string(c.name) + " / in place");
    EXPECT_EQ(DumpInPlace(c.input, c.registry), c.want);
  }
}

TEST(Lexer, EOFRepeats) {
  StringReader r("a");
  lexer l(r);
  l.NextTok();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(l.NextTok());
    EXPECT_EQ(l.Type(), TokType::Eof);
  }
}

TEST(Lexer, RuneSplitAcrossBlocks) {
  // Put a multi-byte rune on every offset around the 4096-byte boundary.
  for (size_t pad = 4090; pad <= 4097; ++pad) {
    const std::string input = std::string(pad, 'a') + "\xF0\x9F\x98\x80" + "b";
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE("pad " + std::to_string(pad) + " / block " + std::to_string(block));
      EXPECT_EQ(Dump(input, block), "STRING{" + std::string(pad, 'a') + "}STRING{\xF0\x9F\x98\x80" "b}EOF");
    }
  }
}

TEST(Lexer, ReadErrorIsKeptAndEndsInput) {
  const std::string input(10000, 'a');
  testing::FailingReader r(input, 5000);
  lexer l(r);
  while (l.NextTok()) {
  }
  EXPECT_EQ(l.Type(), TokType::Eof);
  EXPECT_EQ(l.Err().Text(), "read: input/output error");

  StringReader ok(input);
  lexer good(ok);
  while (good.NextTok()) {
  }
  EXPECT_TRUE(good.Err().ok());
}

// A stream that never delivers a byte and never ends is a failure, not a
// hang.
TEST(Lexer, StalledStreamIsAnError) {
  struct Stalled : Reader {
    ReadResult Read(char*, size_t) override { return {}; }
  } r;
  lexer l(r);
  EXPECT_FALSE(l.NextTok());
  EXPECT_EQ(l.Type(), TokType::Eof);
  EXPECT_FALSE(l.Err().ok());
}

TEST(Lexer, PositionsAndLines) {
  StringReader r("ab\ncd");
  lexer l(r);
  // rpos is the offset of the rune after the current one.
  EXPECT_EQ(l.Pos(), 1);
  l.NextTok();  // "ab"
  EXPECT_EQ(l.Pos(), 3);
  EXPECT_EQ(l.LineNum(), 0);
  l.NextTok();  // NL
  EXPECT_EQ(l.LineNum(), 1);
  EXPECT_EQ(l.LinePos(), 0);
}

// One token with the lexer's positions after it.
std::string TokState(const lexer& l) {
  return std::string(Name(l.Type())) + "{" + l.Literal() + "}@" + std::to_string(l.Pos()) + "/" +
         std::to_string(l.Decoded()) + "/" + std::to_string(l.LineNum()) + ":" + std::to_string(l.LinePos());
}

// Taking plain text at once must leave the lexer exactly where reading
// its tokens one by one would: the same text taken, ending where a token
// ends, with only "STRING" and "SPACE" tokens in it, and the same tokens
// and positions after it. Tried after every token of each input.
TEST(Lexer, PlainRunMatchesTokenByToken) {
  const std::string longRun = [] {
    std::string s = "n\tu\t2020-11-13T16:13:22Z\t";
    for (int i = 0; i < 700; ++i) s += "word" + std::to_string(i % 10) + (i % 7 ? " " : ",  ");
    return s;
  }();
  const std::string inputs[] = {
      "hello world, this is plain-text_ok. and more  spaces\nnext",
      "see https://example.org/a b: c:d a+b c\\d e",
      "x\twith tabs\tand\nlines\n",
      "a.b. c- d_ e-f .g  héllo wörld \u2028 x",
      "#tag @bob (#subject) [a](b) `code` a  ",
      "2020-11-13T16:13:22Z\tdate then text  then more words",
      "nick\thttps://a.example/t.txt\t2020-11-13T16:13:22Z\tregistry words here: and there",
      "nick\turl\t2020-11-13T16:13:22Z\t1 digit first so date mode",
      "trailing spaces   ",
      " lead",
      "a \r\x0b b \xc3 \xff c",
      "plain words \xc5\xbc\xc3\xb3\xc5\x82w \xe6\x97\xa5 x\xe2\x80\x99s more\u00a0 nb \u3000 sp \xef\xbf\xbd ok \xe2\x80 cut",
      "emoji \xf0\x9f\x8c\xa7\xef\xb8\x8f and \xe2\x80\xa8 ls \xc2\x85 nel x",
      longRun + "end",
  };
  for (const std::string& input : inputs) {
    for (const bool registry : {false, true}) {
      for (size_t block : {size_t(1) << 20, size_t(4096), size_t(5), size_t(1)}) {
        SCOPED_TRACE(::testing::Message() << "input " << input.substr(0, 40) << " registry " << registry
                                          << " block " << block);
        int runs = 0;
        for (int k = 0; k < 200; ++k) {
          ChunkReader ra(input, block), rb(input, block);
          lexer a(ra), b(rb);
          a.SetRegistryMode(registry);
          b.SetRegistryMode(registry);
          bool ended = false;
          for (int i = 0; i < k && !ended; ++i) {
            a.NextTok();
            b.NextTok();
            ended = a.Type() == TokType::Eof;
          }
          if (ended) break;
          std::string taken;
          if (!b.TakePlainRun(taken)) continue;
          ++runs;
          ASSERT_FALSE(taken.empty());
          std::string joined;
          while (joined.size() < taken.size()) {
            a.NextTok();
            ASSERT_TRUE(a.Type() == TokType::String || a.Type() == TokType::Space) << TokState(a);
            joined += a.Literal();
          }
          ASSERT_EQ(joined, taken);
          for (;;) {
            a.NextTok();
            b.NextTok();
            ASSERT_EQ(TokState(a), TokState(b));
            if (a.Type() == TokType::Eof) break;
          }
        }
        if (input.find("word0") != std::string::npos) {
          EXPECT_GT(runs, 0);
        }
      }
    }
  }
}

// Every token of `l` with the positions after it, up to the first "EOF".
std::string AllTokStates(lexer& l) {
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    l.NextTok();
    out += TokState(l) + (l.Type() == TokType::Code && !l.CodeClosed() ? "~" : "") + "\n";
    if (l.Type() == TokType::Eof) break;
  }
  return out;
}

// Taking a timestamp at once, after its year and "-" or with the empty
// columns of a framed registry line, must leave the lexer where reading
// its tokens would: the same text taken up to the tab, and the same tokens
// and positions from the tab on. A timestamp not written the usual way is
// not taken, and the lexer reads on as if nothing had been asked.
TEST(Lexer, StampTakenAtOnceMatchesTokenByToken) {
  const struct {
    const char* stamp;
    bool usual;
  } cases[] = {
      {"2020-11-13T16:13:22Z", true},
      {"2020-11-13T6:13", true},
      {"2020-11-13T16:13:22.5+01:30", true},
      {"2020-11-13T16:13+2500", true},
      {"2020-11-13T16:13:22-05", true},
      {"2020-11-13T16:13:22.1234567890Z", false},
      {"2020-11-13T16:13Zx", false},
      {"2020-11-13 16:13Z", false},
      {"2020-1-13T16:13Z", false},
      {"2020-11-13T16:13:22Z\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(c.stamp) + "\tmsg \xc3\xa9 #t\n";
    for (size_t block : {size_t(1) << 20, size_t(4096), size_t(7), size_t(1)}) {
      SCOPED_TRACE(::testing::Message() << c.stamp << " block " << block);
      ChunkReader ra(line, block), rb(line, block);
      lexer a(ra), b(rb);
      for (int i = 0; i < 2; ++i) {  // the year and its "-"
        a.NextTok();
        b.NextTok();
      }
      std::string taken;
      rfc3339::Fields f;
      const bool took = b.TakeStampRest(taken, f);
      // In one block the lexer sees the whole timestamp; in small ones it
      // may decline, and then reads on by tokens.
      if (block > line.size()) {
        EXPECT_EQ(took, c.usual);
      } else if (!c.usual) {
        EXPECT_FALSE(took);
      }
      if (took) {
        std::string joined;
        for (a.NextTok(); a.Type() != TokType::Tab && a.Type() != TokType::Eof; a.NextTok()) joined += a.Literal();
        EXPECT_EQ(joined, taken);
        b.NextTok();
        ASSERT_EQ(TokState(a), TokState(b));
      }
      EXPECT_EQ(AllTokStates(a), AllTokStates(b));
    }

    const std::string framed = "\t\t" + line;
    SCOPED_TRACE("framed");
    lexer a(framed), b(framed);
    a.SetRegistryMode(true);
    b.SetRegistryMode(true);
    std::string taken;
    rfc3339::Fields f;
    const bool took = b.TakeFramedStamp(taken, f);
    EXPECT_EQ(took, c.usual);
    if (took) {
      a.NextTok();
      a.NextTok();  // the two tabs
      std::string joined;
      for (a.NextTok(); a.Type() != TokType::Tab && a.Type() != TokType::Eof; a.NextTok()) joined += a.Literal();
      EXPECT_EQ(joined, taken);
      b.NextTok();
      ASSERT_EQ(TokState(a), TokState(b));
    }
    EXPECT_EQ(AllTokStates(a), AllTokStates(b));
  }
}

// A lexer that reads its text where it lies, and one reset for text after
// text, give the tokens and positions of a lexer reading the same bytes in
// blocks: a long line, runes cut off at the end, and each text after one
// that left the lexer in another mode, column or line.
TEST(Lexer, InPlaceAndResetReadAsBlocks) {
  std::string longLine = "n\tu\t2020-11-13T16:13:22Z\t";
  for (int i = 0; i < 1500; ++i) longLine += (i % 5 ? "w\xc3\xb6rd " : "@<a https://x.example/a> ");
  const std::string inputs[] = {
      "nick\turl\t2020-11-13T16:13:22Z\t#tag words\n# a comment = 1\n\t\t1 x",
      "# comment left open",
      "2020-11-13T16:13:22+01:00\thello `open code",
      "plain words then a cut rune \xe2\x82",
      "\t\t2020-11-13T16:13:22Z\tframed line\n",
      longLine + "\n" + longLine,
      "",
      "a\xff\xc3(\xf0\x9f",
      std::string("nul \0 and \xe2\x80\xa8 ls\nnext line\n", 27),
      "ends in a rune \xf0\x9f\x98\x80",
  };
  lexer reused{std::string_view()};
  for (const bool registry : {false, true}) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(::testing::Message() << "input " << input.substr(0, 40) << " registry " << registry);
      ChunkReader r(input, 4096);
      lexer want(r);
      want.SetRegistryMode(registry);
      const std::string states = AllTokStates(want);
      lexer inPlace(input);
      inPlace.SetRegistryMode(registry);
      EXPECT_EQ(AllTokStates(inPlace), states);
      reused.Reset(input);
      reused.SetRegistryMode(registry);
      EXPECT_EQ(AllTokStates(reused), states);
    }
  }
}

}  // namespace
}  // namespace tessel
