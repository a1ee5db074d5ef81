#include "tessel/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/registry_gen.h"
#include "tessel/kept_line.h"
#include "tessel/test_readers.h"
#include "tests/corpus.h"

namespace tessel {
namespace {

using testing::ChunkReader;
using testing::kBlockSizes;

// One element as kind{fields}: the fields that tell elements apart.
std::string DumpElem(const ElemRef& e) {
  switch (e->Kind()) {
    case ElemKind::Text:
      return "text{" + e->Literal() + "}";
    case ElemKind::LineSeparator:
      return "ls{}";
    case ElemKind::Mention:
    case ElemKind::BangMention: {
      const auto& m = static_cast<const MentionBase&>(*e);
      std::string s = e->Kind() == ElemKind::Mention ? "mention{" : "bang{";
      s += m.Name();
      if (m.Target().empty() && !m.Domain().empty()) s += "@" + m.Domain();
      if (!m.Target().empty()) s += " <" + m.Target() + ">";
      return s + "}";
    }
    case ElemKind::Tag: {
      const auto& t = static_cast<const Tag&>(*e);
      return "tag{" + t.Text() + (t.Target().empty() ? "" : " <" + t.Target() + ">") + "}";
    }
    case ElemKind::Subject: {
      const auto& s = static_cast<const Subject&>(*e);
      if (s.TagElem()) return "subject{#" + s.TagElem()->Text() + "}";
      return "subject{" + s.SubjectText() + "}";
    }
    case ElemKind::Link: {
      const auto& l = static_cast<const Link&>(*e);
      switch (l.LinkType()) {
        case LinkNaked: return "naked{" + l.Target() + "}";
        case LinkPlain: return "plain{" + l.Target() + "}";
        case LinkMedia:
          return "media{" + l.Text() + "|" + l.Target() + (l.Title().empty() ? "" : "|" + l.Title()) + "}";
        default:
          return "link{" + l.Text() + "|" + l.Target() + (l.Title().empty() ? "" : "|" + l.Title()) + "}";
      }
    }
    case ElemKind::Code: {
      const auto& c = static_cast<const Code&>(*e);
      return (c.IsBlock() ? "block{" : "code{") + c.Text() + "}";
    }
    case ElemKind::Comment: {
      const auto& c = static_cast<const Comment&>(*e);
      return "attr{" + c.KeyRef() + (c.Value().empty() ? "" : "=" + c.Value()) + "}";
    }
  }
  return "?";
}

constexpr std::string_view kStamp = "2020-11-13T16:13:22Z\t";

struct Parsed {
  Ref<Twt> twt;
  std::string dump;    // the elements
  std::string joined;  // their literals, joined
  TokType end = TokType::Eof;
  Error errs;
};

// Parses a message after a timestamp and a tab, element by element as
// the parser yields them (a twt merges adjacent texts).
Parsed ParseMessage(std::string_view msg, size_t block) {
  const std::string line = std::string(kStamp) + std::string(msg);
  ChunkReader r(line, block);
  lexer l(r);
  parser p(l);
  Parsed out;
  if (!p.ParseDateTime() || p.Cur().type != TokType::Tab) return out;
  for (const ElemRef& e : p.ParseMessageElems()) {
    out.dump += DumpElem(e);
    out.joined += e->Literal();
  }
  out.end = p.Cur().type;
  return out;
}

// Parses one twt line (in a feed, not a registry) read in blocks.
Parsed ParseTwtLine(std::string_view line, size_t block) {
  ChunkReader r(line, block);
  lexer l(r);
  parser p(l);
  Parsed out;
  out.twt = p.ParseTwt();
  out.end = p.Cur().type;
  out.errs = p.Errs();
  if (out.twt)
    for (const ElemRef& e : out.twt->Elems()) {
      out.dump += DumpElem(e);
      out.joined += e->Literal();
    }
  return out;
}

struct ElemCase {
  const char* msg;
  const char* want;
};

TEST(Parser, Elements) {
  const ElemCase cases[] = {
      // mentions
      {"@nick", "mention{nick}"},
      {"@nick@example.org hi", "mention{nick@example.org}text{ hi}"},
      {"@nick, hi", "mention{nick}text{, hi}"},
      {"@foo_bar", "text{@foo_bar}"},
      {"@ alone", "text{@ alone}"},
      {"mail me@home", "text{mail me@home}"},
      {"@<nick https://example.org/twtxt.txt> hi", "mention{nick <https://example.org/twtxt.txt>}text{ hi}"},
      {"@<https://example.org/twtxt.txt>", "mention{ <https://example.org/twtxt.txt>}"},
      {"@<nick@example.org https://example.org/t.txt>", "mention{nick <https://example.org/t.txt>}"},
      {"@<nick>", "text{@<nick}text{>}"},
      {"@<> x", "text{@<> x}"},
      {"!nick hi", "bang{nick}text{ hi}"},
      {"!<nick https://example.org/t.txt>", "bang{nick <https://example.org/t.txt>}"},
      {"! x", "text{!}text{ x}"},
      {"!foo_bar", "text{!foo_bar}"},
      // subjects
      {"(re: topic) hi", "subject{re: topic}text{ hi}"},
      {"  (#abc) hi", "text{  }subject{#abc}text{ hi}"},
      {"@<bob https://example.org/t.txt> (#abc) hi",
       "mention{bob <https://example.org/t.txt>}text{ }subject{#abc}text{ hi}"},
      {"hi (there)", "text{hi }text{(}text{there}text{)}"},
      {"() x", "text{() x}"},
      {"(a > b)", "text{(a > b}text{)}"},
      // tags
      {"#tag. next", "tag{tag.}text{ next}"},
      {"a #b", "text{a }tag{b}"},
      {"a#b", "text{a#}text{b}"},
      {"#<tag https://example.org/t>", "tag{tag <https://example.org/t>}"},
      {"#<https://example.org/t>", "tag{ <https://example.org/t>}"},
      {"#<tag>", "text{#<tag}text{>}"},
      {"#<>", "text{#<>}"},
      // links
      {"see https://example.org/a) x", "text{see }naked{https://example.org/a}text{) x}"},
      {"https://example.org/a>b", "naked{https://example.org/a}text{>b}"},
      {"https://example.org/a\tb", "naked{https://example.org/a}text{\tb}"},
      {"https://example.org/a\xE2\x80\xA8" "b", "naked{https://example.org/a}ls{}text{b}"},
      {"https://example.org\\ b", "naked{https://example.org\\ b}"},
      {"<https://example.org/a>", "plain{https://example.org/a}"},
      {"<https://example.org/a b>", "text{<https://example.org/a b}text{>}"},
      {"[a](https://example.org/)", "link{a|https://example.org/}"},
      {"[a\\]b](https://example.org/)", "link{a\\]b|https://example.org/}"},
      {"[x](relative/path.txt)", "link{x|relative/path.txt}"},
      {"![alt](https://example.org/i.png)", "media{alt|https://example.org/i.png}"},
      {"![alt](https://example.org/i.png \"T\")", "media{alt|https://example.org/i.png|\"T\"}"},
      {"[a](https://example.org/ \"t\")", "link{a|https://example.org/|\"t\"}"},
      // A link writes one blank before its title: with two it would not
      // give back what was read, so it stays text.
      {"[a](https://example.org/  'x')", "text{[a](https://example.org/  'x')}"},
      // attributes
      {"[lang=en] hi", "attr{lang=en}text{ hi}"},
      {"[draft]", "attr{draft}"},
      {"[a=]", "text{[a=]}"},
      {"hi []", "text{hi }text{[]}"},
      {"[a]() x", "attr{a}text{(}text{) x}"},
      // code
      {"``", "code{}"},
      {"`a b` c", "code{a b}text{ c}"},
      {"```a`b```", "block{a`b}"},
      {"d`Almeida said", "text{d}text{`Almeida said}"},
      // line separators and plain text
      {"a\xE2\x80\xA8" "b", "text{a}ls{}text{b}"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "text{caf\xC3\xA9 \xE2\x9C\x93}"},
      // no element takes the end of its line
      {"(", "text{(}"},
      {"[", "text{[}"},
      {"[text](", "text{[text](}"},
      {"#<tag\xC3\xA9", "text{#<tag\xC3\xA9}"},
      {"(#<tag\xC3\xA9", "text{(#<tag\xC3\xA9}"},
  };
  for (const ElemCase& c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.msg) + " / block " + std::to_string(block));
      Parsed p = ParseMessage(c.msg, block);
      EXPECT_EQ(p.dump, c.want);
      EXPECT_EQ(p.joined, c.msg);
      EXPECT_EQ(p.end, TokType::Eof);
    }
  }
}

TEST(Parser, MessageStopsAtLineFeed) {
  for (const char* msg : {"(", "[", "[text](", "#<tag\xC3\xA9", "`code", "https://x.org\\"}) {
    SCOPED_TRACE(msg);
    Parsed p = ParseTwtLine(std::string(kStamp) + msg + "\nnext", 4096);
    ASSERT_TRUE(p.twt);
    EXPECT_EQ(p.joined, msg);
    EXPECT_EQ(p.end, TokType::NL);
  }
}

TEST(Parser, DeepLinkNestingIsText) {
  std::string msg;
  for (int i = 0; i < 5000; ++i) msg += "[a](![b](";
  Parsed p = ParseTwtLine(std::string(kStamp) + msg, 1 << 20);
  ASSERT_TRUE(p.twt);
  EXPECT_EQ(p.joined, msg);
}

struct StampCase {
  const char* stamp;
  int64_t unix;  // seconds
  int32_t nanos;
  const char* zone;
  int32_t offset;
};

TEST(Parser, Timestamps) {
  const StampCase cases[] = {
      {"2020-11-13T16:13:22+01:00", 1605280402, 0, "UTC+0100", 3600},
      {"2020-11-13T16:13:22-05:30", 1605303802, 0, "UTC-0530", -19800},
      {"2020-11-13T16:13:22+0530", 1605264202, 0, "UTC+0530", 19800},
      {"2020-11-13T16:13:22+05", 1605266002, 0, "UTC+0500", 18000},
      {"2020-11-13T16:13:22+24", 1605197602, 0, "UTC+2400", 86400},
      {"2020-11-13T16:13:22.5Z", 1605284002, 500000000, "UTC", 0},
      {"2020-11-13T16:13:22.000000001Z", 1605284002, 1, "UTC", 0},
      {"2020-11-13T16:13:22.123456789+01:00", 1605280402, 123456789, "UTC+0100", 3600},
      {"2020-11-13T16:13:22", 1605284002, 0, "UTC", 0},
      {"2020-11-13T16:13Z", 1605283980, 0, "UTC", 0},
      {"2020-11-13T6:13", 1605247980, 0, "UTC", 0},
      {"2020-13-01T00:00Z", 1609459200, 0, "UTC", 0},  // month 13: January 2021
      {"2020-03-00T24:00Z", 1583020800, 0, "UTC", 0},  // day 0, hour 24: 2020-03-01
  };
  for (const StampCase& c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.stamp) + " / block " + std::to_string(block));
      Parsed p = ParseTwtLine(std::string(c.stamp) + "\thello", block);
      ASSERT_TRUE(p.twt);
      const Ref<DateTime>& dt = p.twt->Timestamp();
      ASSERT_TRUE(dt);
      EXPECT_EQ(dt->Literal(), c.stamp);
      EXPECT_EQ(dt->Instant().Unix(), c.unix);
      EXPECT_EQ(dt->Instant().Nanosecond(), c.nanos);
      EXPECT_EQ(dt->Instant().ZoneName(), c.zone);
      EXPECT_EQ(dt->Instant().Offset(), c.offset);
      EXPECT_EQ(p.dump, "text{hello}");
    }
  }
}

// A timestamp that the lexer's block holds whole with its tab is read at
// once, otherwise token by token: a block boundary at every place in it
// must give the same twt, positions and errors.
TEST(Parser, TimestampAcrossBlockBoundaries) {
  const char* const stamps[] = {
      "2020-11-13T16:13:22+01:00", "2020-11-13T16:13:22-0530", "2020-11-13T16:13:22+05", "2020-11-13T16:13:22+2500",
      "2020-11-13T16:13:22+9999", "2020-11-13T16:13:22.5Z", "2020-11-13T16:13:22.123456789-01:30",
      "2020-11-13T6:13", "2020-11-13T16:13Z", "0000-00-00T00:00Z", "9999-99-99T99:99:99.999999999+99:99",
      "2020-11-13T16:13:22.1234567890Z", "2020-11-13T16:13+1", "2020-11-13T16:13+", "2020-11-13T16:13:2Z",
      "2020-11-13T16:13Zx", "2020-11-13T16:13:22+01:00 ", "2020-11-13T16:13.5Z", "2020-11-13T16:13:22+01:0",
      "2020-11-13T123:13Z", "2020-11-13T16:13:22+012345",
  };
  // The twt's fields that a timestamp decides, with the positions
  // relative to the line's start.
  const auto read = [](const std::string& text, int64_t lineStart) {
    ChunkReader r(text, 4096);
    lexer l(r);
    parser p(l);
    std::string out;
    while (!p.IsEOF()) {
      ParsedLine line = p.ParseLine();
      if (!line.twt) continue;
      const Ref<DateTime>& dt = line.twt->Timestamp();
      out += dt->Literal() + " " + std::to_string(dt->Instant().Unix()) + "." +
             std::to_string(dt->Instant().Nanosecond()) + " " + dt->Instant().ZoneName() + " " +
             std::to_string(dt->Instant().Offset()) + " @" + std::to_string(line.twt->FilePos() - lineStart) + " ";
      for (const ElemRef& e : line.twt->Elems()) out += DumpElem(e);
      out += "\n";
    }
    return out + "errors " + std::to_string(p.ErrCount()) + ": " + p.Errs().Text();
  };
  for (const char* stamp : stamps) {
    const std::string line = std::string(stamp) + "\thello world\n";
    const std::string want = read(line, 0);
    for (size_t cut = 0; cut <= line.size(); ++cut) {
      SCOPED_TRACE(std::string(stamp) + " / block ends " + std::to_string(cut) + " bytes into the line");
      // A comment line that ends the first block `cut` bytes before it.
      const size_t start = lexer::kBufSize - cut;
      const std::string text = "#" + std::string(start - 2, 'x') + "\n" + line;
      EXPECT_EQ(read(text, static_cast<int64_t>(start)), want);
    }
  }
}

TEST(Parser, RejectedTimestamps) {
  const struct {
    const char* line;
    const char* err;
  } cases[] = {
      {"2020-11-13T16:13:22+01:00 hello", "error parsing digit: expected current TAB, found SPACE\n"},
      {"2020-11-13 16:13\thello", "error parsing digit: expected current T, found SPACE\n"},
      {"2020-11-13t16:13\thello", "error parsing digit: expected current T, found ILLEGAL\n"},
      {"2020-11-13T16:13z\thello", "error parsing digit: expected current TAB, found ILLEGAL\n"},
      {"20-11-13T16:13\thello", "error parsing digit: expected min len 4 got 2\n"},
      {"2020-1-13T16:13\thello", "error parsing digit: expected min len 2 got 1\n"},
      {"2020-11-13T16:3\thello", "error parsing digit: expected min len 2 got 1\n"},
      {"2020-11-13T16:13:2\thello", "error parsing digit: expected min len 2 got 1\n"},
      {"2020-11-13T16:13:22.1234567890Z\thello", "error parsing digit: expected max len 9 got 10\n"},
      {"2020-11-13T16:13+1\thello", "error parsing digit: expected min len 2 got 1\n"},
      {"2020-11-13T16:13+\thello", "error parsing digit: expected next NUMBER, found TAB\n"},
      // Fields that carry out of the four-digit years.
      {"9999-12-31T24:00:00Z\thello",
       "error parsing digit: timestamp 9999-12-31T24:00:00Z lies outside the years 0000 to 9999\n"},
      {"9999-99-99T99:99:99Z\thello",
       "error parsing digit: timestamp 9999-99-99T99:99:99Z lies outside the years 0000 to 9999\n"},
      {"0000-00-01T00:00:00+01:00\thello",
       "error parsing digit: timestamp 0000-00-01T00:00:00+01:00 lies outside the years 0000 to 9999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed p = ParseTwtLine(c.line, 4096);
    EXPECT_FALSE(p.twt);
    EXPECT_EQ(p.errs.Text(), c.err);
    EXPECT_TRUE(p.errs.Is(ErrParse()));
  }
}

TEST(Parser, LinesPositionsAndErrors) {
  // Line 1 is a comment, line 2 a twt, line 3 is skipped, line 4 a twt
  // starting at byte 100 without a final line feed.
  std::string text = "# c\n2020-01-01T00:00Z\ta\nskip me\n";
  text += std::string(100 - text.size() - 1, 'x') + "\n";
  text += "2020-01-02T00:00Z\tb";
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    ChunkReader r(text, block);
    lexer l(r);
    parser p(l);
    std::vector<int64_t> positions;
    int comments = 0;
    while (!p.IsEOF()) {
      ParsedLine line = p.ParseLine();
      if (line.comment) ++comments;
      if (line.twt) positions.push_back(line.twt->FilePos());
    }
    EXPECT_EQ(comments, 1);
    EXPECT_EQ(positions, (std::vector<int64_t>{5, 101}));
    EXPECT_EQ(p.Errs().Text(), "error parsing digit: expected current NL, found EOF\n");
  }
}

TEST(Parser, FirstTwtIsAtPositionOne) {
  Parsed p = ParseTwtLine("2020-01-01T00:00Z\ta", 1);
  ASSERT_TRUE(p.twt);
  EXPECT_EQ(p.twt->FilePos(), 1);
}

TEST(Parser, ListErrorText) {
  EXPECT_TRUE(ListError({}).ok());
  Error two = ListError({Error("one"), Error("two")});
  EXPECT_EQ(two.Text(), "one\ntwo\n");
}

struct CommentCase {
  const char* line;
  const char* key;
  const char* value;
};

TEST(Parser, Comments) {
  const CommentCase cases[] = {
      {"# nick = alice", "nick", "alice"},
      {"#nick=alice", "nick", "alice"},
      {"# url   =  https://example.org/t.txt  ", "url", "https://example.org/t.txt"},
      {"# link = my site = https://x.org", "link", "my site = https://x.org"},
      {"# follow = bob https://x.org/t.txt", "follow", "bob https://x.org/t.txt"},
      {"# nick =  ", "", ""},
      {"# nick: alice", "", ""},
      {"## nick = alice", "", ""},
      {"# just words", "", ""},
  };
  for (const CommentCase& c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.line) + " / block " + std::to_string(block));
      const std::string text = std::string(c.line) + "\n";
      ChunkReader r(text, block);
      lexer l(r);
      parser p(l);
      Ref<Comment> cm = p.ParseComment();
      ASSERT_TRUE(cm);
      EXPECT_EQ(cm->Text(), c.line);
      EXPECT_EQ(cm->KeyRef(), c.key);
      EXPECT_EQ(cm->Value(), c.value);
      EXPECT_EQ(p.Cur().type, TokType::NL);
    }
  }
}

// A post as a line shows it: the timestamp's literal, instant and zone,
// then the elements; "null" for none.
std::string DumpPost(const Ref<Twt>& twt) {
  if (!twt) return "null";
  const Ref<DateTime>& dt = twt->Timestamp();
  std::string out = dt ? dt->Literal() + " " + std::to_string(dt->Instant().Unix()) + "." +
                             std::to_string(dt->Instant().Nanosecond()) + " " + dt->Instant().ZoneName() + " " +
                             std::to_string(dt->Instant().Offset())
                       : "no stamp";
  out += " | ";
  for (const ElemRef& e : twt->Elems()) out += DumpElem(e);
  out += " | attrs " + std::to_string(twt->Attrs().size());
  return out;
}

// A pending line, read as a registry line with empty columns by a lexer
// and parser of its own over a reader.
Ref<Twt> ReadFramedByTokens(std::string_view framed, size_t block) {
  ChunkReader r(framed, block);
  lexer l(r);
  l.SetRegistryMode(true);
  parser p(l);
  p.SetKeepErrors(false);
  RegistryAuthors authors;
  return p.ParseRegistryLine(authors).twt;
}

// The posts of pending lines, read one after another by the thread's
// kept lexer and parser (a timestamp written the usual way straight from
// the bytes), are those that reading each line's tokens gives: for every
// timestamp shape, lines that fail, and long lines between them.
TEST(Parser, PendingLinesReadAsTheirTokens) {
  const char* const stamps[] = {
      "2020-11-13T16:13:22Z", "2020-11-13T16:13:22+01:00", "2020-11-13T16:13:22-0530", "2020-11-13T16:13:22+05",
      "2020-11-13T16:13:22+2500", "2020-11-13T16:13:22.123456789-01:30", "2020-11-13T6:13", "0000-00-00T00:00Z",
      "9999-99-99T99:99:99.999999999+99:99", "2020-11-13T16:13:22.1234567890Z", "2020-11-13T16:13+1",
      "2020-11-13T16:13Zx", "2020-11-13T16:13:22+01:00 ", "2020-11-13T123:13Z", "2020-11-13T16:13:22+012345",
      "2020-11-13T16:13:22.000000000000000000000001Z", "20201-11-13T16:13Z", "2020-11-13T16:13:22\xc3\xa9",
      "2020-11-13", "x", "",
  };
  const std::string msgs[] = {
      "hello world",
      "@<bob https://b.example/t.txt> (#abc) hi #tag [x](https://x.example/1) `code` end",
      "(re: topic) see https://example.org/a) x \xe2\x80\xa8 [lang=en] ![a](https://e.org/i.png \"T\")",
      "#tag at the start, 1 digit",
      "`open code",
      "",
      " ",
      "caf\xc3\xa9 \xff\xfe bytes",
      std::string(20000, 'w') + " long",
  };
  int posts = 0;
  for (const std::string& msg : msgs) {
    for (const char* stamp : stamps) {
      const std::string framed = "\t\t" + std::string(stamp) + "\t" + msg + "\n";
      SCOPED_TRACE(std::string(stamp) + " / " + msg.substr(0, 40));
      const std::string want = DumpPost(ReadFramedByTokens(framed, 4096));
      EXPECT_EQ(DumpPost(ReadFramedByTokens(framed, 1)), want);
      EXPECT_EQ(DumpPost(ReadFramedLine(framed)), want);
      posts += want != "null";
    }
  }
  // Most of the shapes read as posts (the table is not all failures).
  EXPECT_GT(posts, 60);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// A mention, bang mention or tag equal to the last one of its kind in the
// message is that record again (a line of one mention repeated would take
// a record each); any difference makes a record of its own, and the
// elements write back as read.
TEST(Parser, RepeatedEqualElementsShareOneRecord) {
  const std::string msg =
      "@a@a @a@a @b @a@a #t #t #<t https://t.example> #t !x !x @<a https://a.example/t.txt> @<a https://b.example/t.txt>";
  const Parsed got = ParseTwtLine(std::string(kStamp) + msg, 4096);
  ASSERT_TRUE(got.twt);
  EXPECT_EQ(got.joined, msg);
  // For every element but texts: the index (among them) of the first with the same record.
  std::vector<const Elem*> elems;
  for (const ElemRef& e : got.twt->Elems())
    if (e->Kind() != ElemKind::Text) elems.push_back(e.get());
  std::vector<size_t> first;
  for (size_t i = 0; i < elems.size(); ++i) first.push_back(std::find(elems.begin(), elems.end(), elems[i]) - elems.begin());
  //                                @a@a @a@a @b @a@a #t #t #<t..> #t !x !x @<a a> @<a b>
  EXPECT_EQ(first, (std::vector<size_t>{0, 0, 2, 3, 4, 4, 6, 7, 8, 8, 10, 11}));
}

}  // namespace
}  // namespace tessel

// A message whose line is held in memory is read straight from its bytes;
// one read from a stream is read token by token. Both must give the same
// elements, whatever the message holds.
namespace tessel {
namespace {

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
Ref<Twt> ReadKeptFromStream(std::string_view framed) { return ReadFramedByTokens(framed, lexer::kBufSize); }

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

// Compares both readings of `message` as a kept registry line and as a
// feed line, the last of its text (without a line feed) too; false (with
// the failure reported) when they differ.
bool SameBothWays(std::string_view message) {
  const std::string line = std::string(kStamp) + std::string(message) + "\n";
  const std::string framed = "\t\t" + line;
  const std::string last = line.substr(0, line.size() - 1);
  const std::string kept = Describe(ReadKeptInMemory(framed)), keptWant = Describe(ReadKeptFromStream(framed));
  const std::string feed = Describe(ReadFeedLineInMemory(line)), feedWant = Describe(ReadFeedLineFromStream(line));
  const std::string end = Describe(ReadFeedLineInMemory(last)), endWant = Describe(ReadFeedLineFromStream(last));
  EXPECT_EQ(kept, keptWant) << "registry line: " << line;
  EXPECT_EQ(feed, feedWant) << "feed line: " << line;
  EXPECT_EQ(end, endWant) << "last line: " << last;
  return kept == keptWant && feed == feedWant && end == endWant;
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

TEST(ElementSpans, FirstRuneOfMessage) {
  // The message's first rune decides the lexer's mode in a registry line
  // (a "#" or a digit right after the tab), so each one starts a message
  // that is read from its bytes only where the lexer would read it alike.
  std::vector<std::string> firsts;
  for (int c = 1; c < 0x80; ++c)
    if (c != '\t' && c != '\n') firsts.emplace_back(1, static_cast<char>(c));
  for (const char* rune : {"\xc2\x85", "\xc2\xa0", "\xe2\x80\xa8", "\xe3\x80\x80", "\xe2\x82\xac", "\xff"})
    firsts.emplace_back(rune);
  for (const std::string& first : firsts)
    for (const char* rest : {"", "x", " tail", "@a", "#a", "1", ":00 x", "\r", "<a>", "(s) t"})
      if (!SameBothWays(first + rest)) return;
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
                            "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xe3\x81\x82", "\xe2\x82\xac", "\xe2\x80\x93",
                            "\xe2\x81\xa0", "\xe3\x80\x81", "\xe1\x9a\x81", "\xc2\x86"})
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
