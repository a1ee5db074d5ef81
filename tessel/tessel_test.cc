/*
 * Checks the calls that turn text into the model: whole registries, single feeds, single twt lines
 * and bare messages, and last the factory that Init installs. The registry and feed tables run
 * each input at several block sizes against one expected result, so the outcome must not depend on
 * how the reader hands out the text. Registries are flattened to plain strings for comparison,
 * while feeds are judged mostly by the author record they complete and by the error and cause they
 * return. The log sink is state of the whole process, so the test that changes it puts the default
 * back.
 */
#include "tessel/tessel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tessel/parser.h"
#include "tessel/test_readers.h"

namespace tessel {
namespace {

using testing::ChunkReader;
using testing::FailingReader;
using testing::kBlockSizes;

// A failure is recorded with EXPECT and answered with null, because gtest's ASSERT macros cannot
// be used in a function that returns a value. Callers therefore assert the result before using it.
Ref<tesselRegistry> ReadRegistry(std::string_view text, size_t block) {
  ChunkReader r(text, block);
  auto reg = ParseRegistry(r);
  EXPECT_TRUE(reg.ok()) << reg.error().Text();
  return reg.ok() ? reg.value() : nullptr;
}

// Each twt as nick|uri|literal-without-line-feed, one per line.
std::string DumpTwts(const tesselRegistry& reg) {
  std::string out;
  for (const auto& t : reg.Twts()) {
    const Twt* rec = t->AsRecord();
    std::string lit = rec->Literal();
    // Takes off the one line feed that ends the literal, since the dump adds its own after each
    // post.
    if (!lit.empty() && lit.back() == '\n') lit.pop_back();
    out += rec->TwterRef()->Nick + "|" + rec->TwterRef()->URI + "|" + lit + "\n";
  }
  return out;
}

// Keeps the registry's own order, so a comparison also checks the order in which authors were
// first met.
std::string DumpTwters(const tesselRegistry& reg) {
  std::string out;
  for (const auto& tw : reg.Twters()) out += tw->Nick + "|" + tw->URI + "\n";
  return out;
}

struct RegistryCase {
  const char* name;
  std::string input;
  std::string twts;     // DumpTwts
  std::string twters;   // DumpTwters
  size_t preamble = 0;  // comment lines
};

TEST(ParseRegistry, Lines) {
  // Authors are listed once per URI, but posts keep the nick of their own line: in the third case
  // "other" shares u1 with "m", so the list has only "m|u1" while the fifth post still shows
  // "other|u1". An empty URI counts as a key like any other. Of the six lines in the bad-line
  // case, five are dropped (an unreadable time, a blank where the T belongs, too few columns, no
  // tabs, an empty line) and only b's post remains.
  const RegistryCase cases[] = {
      {"preamble and two authors",
       "# one\n# two\n"
       "a\thttps://a.example/t.txt\t2020-01-01T00:00Z\tfirst\n"
       "a\thttps://a.example/t.txt\t2020-01-02T00:00Z\tsecond\n"
       "b\thttps://b.example/t.txt\t2020-01-03T00:00Z\tthird\n",
       "a|https://a.example/t.txt|2020-01-01T00:00Z\tfirst\n"
       "a|https://a.example/t.txt|2020-01-02T00:00Z\tsecond\n"
       "b|https://b.example/t.txt|2020-01-03T00:00Z\tthird\n",
       "a|https://a.example/t.txt\nb|https://b.example/t.txt\n", 2},
      {"a comment between registry lines joins the preamble",
       "a\tu\t2020-01-01T00:00Z\tx\n# mid\nb\tv\t2020-01-01T00:00Z\ty\n",
       "a|u|2020-01-01T00:00Z\tx\nb|v|2020-01-01T00:00Z\ty\n", "a|u\nb|v\n", 1},
      {"twters in order of first appearance",
       "z\tu3\t2020-01-01T00:00Z\t1\nm\tu1\t2020-01-01T00:00Z\t2\nz\tu3\t2020-01-01T00:00Z\t3\n"
       "a\tu2\t2020-01-01T00:00Z\t4\nother\tu1\t2020-01-01T00:00Z\t5\n",
       "z|u3|2020-01-01T00:00Z\t1\nm|u1|2020-01-01T00:00Z\t2\nz|u3|2020-01-01T00:00Z\t3\n"
       "a|u2|2020-01-01T00:00Z\t4\nother|u1|2020-01-01T00:00Z\t5\n",
       "z|u3\nm|u1\na|u2\n"},
      {"empty URL column", "a\t\t2020-01-01T00:00Z\tx\n", "a||2020-01-01T00:00Z\tx\n", "a|\n"},
      {"no author at all", "\t\t2020-01-01T00:00Z\tx\n", "||2020-01-01T00:00Z\tx\n", "|\n"},
      {"any nick and URI read back",
       "9lives\tgopher://g.example:70/0/t\t2020-01-01T00:00Z\tx\n"
       "@someone@example.org\tdat://abc\t2020-01-01T00:00Z\ty\n"
       "two words\t#not a comment\t2020-01-01T00:00Z\tz\n"
       "a`b\tc`d\t2020-01-01T00:00Z\tw\n",
       "9lives|gopher://g.example:70/0/t|2020-01-01T00:00Z\tx\n"
       "@someone@example.org|dat://abc|2020-01-01T00:00Z\ty\n"
       "two words|#not a comment|2020-01-01T00:00Z\tz\n"
       "a`b|c`d|2020-01-01T00:00Z\tw\n",
       "9lives|gopher://g.example:70/0/t\n@someone@example.org|dat://abc\ntwo words|#not a comment\na`b|c`d\n"},
      {"bad lines are dropped and the next one reads",
       "a\tu\tnot a time\tx\n"
       "a\tu\t2020-01-01 00:00\tx\n"
       "only one tab\t2020-01-01T00:00Z\tx\n"
       "no tabs at all\n"
       "\n"
       "b\tv\t2020-01-01T00:00Z\tok\n",
       "b|v|2020-01-01T00:00Z\tok\n", "b|v\n"},
      {"a message that begins with a digit or a hash keeps its text",
       "a\tu\t2020-01-01T00:00Z\t#1 and 2: @bob\na\tu\t2020-01-01T00:00Z\t42 is @bob\n",
       "a|u|2020-01-01T00:00Z\t#1 and 2: @bob\na|u|2020-01-01T00:00Z\t42 is @bob\n", "a|u\n"},
      {"last line without a line feed", "a\tu\t2020-01-01T00:00Z\tend", "a|u|2020-01-01T00:00Z\tend\n", "a|u\n"},
      {"empty input", "", "", ""},
  };
  for (const RegistryCase& c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " / block " + std::to_string(block));
      Ref<tesselRegistry> reg = ReadRegistry(c.input, block);
      ASSERT_TRUE(reg);
      EXPECT_EQ(DumpTwts(*reg), c.twts);
      EXPECT_EQ(DumpTwters(*reg), c.twters);
      // Counts comment lines wherever they stand, not just those before the first post.
      EXPECT_EQ(reg->Preamble().size(), c.preamble);
    }
  }
}

TEST(ParseRegistry, AuthorRecordsKeepURL) {
  Ref<tesselRegistry> reg = ReadRegistry("a\thttps://a.example/t.txt\t2020-01-01T00:00Z\tx\n", 4096);
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->Twts().size(), 1u);
  const types::Twter tw = reg->Twts()[0]->Twter();
  EXPECT_EQ(tw.URL, "https://a.example/t.txt");
}

TEST(ParseRegistry, MentionsInRegistryMessages) {
  // Block size 1 is the hardest split for the mention, the tag and the link, each of which is
  // longer than one character.
  Ref<tesselRegistry> reg = ReadRegistry("a\tu\t2020-01-01T00:00Z\thi @bob #tag https://x.example/\n", 1);
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->Twts().size(), 1u);
  EXPECT_EQ(reg->Twts()[0]->Mentions().size(), 1u);
  EXPECT_EQ(reg->Twts()[0]->Tags().size(), 1u);
  EXPECT_EQ(reg->Twts()[0]->Links().size(), 1u);
}

TEST(ParseRegistry, ReadErrorIsReturned) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "a\tu\t2020-01-01T00:00Z\tline\n";
  // Each line has 27 bytes, so half of the 13500 is exactly 250 whole lines. The posts those lines
  // would give must not hide the error.
  FailingReader r(text, text.size() / 2);
  auto reg = ParseRegistry(r);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().Text(), "read: input/output error");

  // These lines begin with a nick, not a timestamp, so as a feed they give no posts. The reader's
  // error must still come back as it is, which holds because ParseTessel looks at it before
  // deciding whether to refuse the feed.
  FailingReader f(text, 100);
  auto feed = ParseTessel(f, nullptr);
  ASSERT_FALSE(feed.ok());
  EXPECT_EQ(feed.error().Text(), "read: input/output error");
}

// Every element kind appears in the example registry, and it converts to
// itself.
TEST(ParseRegistry, ExampleShowsEveryElementKind) {
  // Opened as binary so that line ends stay as they are; the text is compared byte for byte with
  // what the registry writes.
  std::ifstream in(std::string(TESSEL_SOURCE_DIR) + "/examples/registry.txt", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  Ref<tesselRegistry> reg = ReadRegistry(text, 4096);
  ASSERT_TRUE(reg);
  std::set<std::string> kinds;
  for (const auto& t : reg->Twts())
    for (const ElemRef& e : t->AsRecord()->Elems()) {
      // The key is the kind's number, with the subtype after a slash for links and code, so that
      // each variant has to appear and not just the kind.
      std::string k = std::to_string(static_cast<int>(e->Kind()));
      if (e->Kind() == ElemKind::Link) k += "/" + std::to_string(As<Link>(e)->LinkType());
      if (e->Kind() == ElemKind::Code) k += "/" + std::to_string(As<Code>(e)->CodeType());
      kinds.insert(k);
    }
  // These are enum values: renumbering a kind or subtype changes this list, and a new variant has
  // to be added both here and to the example.
  const std::set<std::string> want = {"0", "1", "2", "3", "4", "5", "6/1", "6/2", "6/3", "6/4", "7/1", "7/2", "8"};
  EXPECT_EQ(kinds, want);
  StringWriter w;
  ASSERT_FALSE(reg->WriteTo(w).err);
  EXPECT_EQ(w.out, text);
}

// The caller keeps its own reference to `tw`, which is how the tests see what the feed's metadata
// wrote into it.
Result<Ref<tesselFile>> ReadFeed(std::string_view text, size_t block, Ref<types::Twter> tw = nullptr) {
  ChunkReader r(text, block);
  return ParseTessel(r, std::move(tw));
}

TEST(ParseTessel, Metadata) {
  const std::string feed =
      "# nick = alice\n"
      "# url = //alice.example/twtxt.txt\n"
      "# avatar = https://alice.example/a.png\n"
      "# description = hello there\n"
      "# followers = 12\n"
      "# follow = bob https://bob.example/t.txt\n"
      "# follow = carol https://carol.example/t.txt\n"
      "# prev = abcdef twtxt-old.txt\n"
      "2020-01-01T00:00Z\tone\n"
      "2020-01-02T00:00Z\t(#abc) two\n";
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    // A new record for every block size, because parsing writes into it and values left from the
    // last round would hide a field that was not set.
    auto tw = MakeRef<types::Twter>();
    tw->URI = "https://alice.example/twtxt.txt";
    auto f = ReadFeed(feed, block, tw);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    const tesselFile& file = *f.value();
    EXPECT_EQ(file.Twts().size(), 2u);
    EXPECT_EQ(file.CommentList().size(), 8u);
    EXPECT_TRUE(file.Authors().empty());
    EXPECT_EQ(tw->Nick, "alice");
    EXPECT_EQ(tw->HashingURI, "https://alice.example/twtxt.txt");
    EXPECT_EQ(tw->Avatar, "https://alice.example/a.png");
    EXPECT_EQ(tw->Tagline, "hello there");
    EXPECT_EQ(tw->Followers, 12);
    EXPECT_EQ(tw->Following, 2);  // counted from the follow entries
    EXPECT_EQ(tw->Follow.size(), 2u);
    EXPECT_EQ(tw->Metadata["follow"].size(), 2u);
    ASSERT_TRUE(file.Prev());
    EXPECT_EQ(file.Prev()->Hash(), "abcdef");
    EXPECT_EQ(file.Prev()->Path(), "twtxt-old.txt");
    // The post must point at the caller's own record, not at a copy, so that metadata applied
    // after the posts are read reaches them too.
    EXPECT_EQ(file.Twts()[0]->AsRecord()->TwterRef(), tw);
  }
}

// A follow entry whose nick has several words names its feed by the first
// absolute address; one that names no address is not counted.
TEST(ParseTessel, FollowNicksOfSeveralWords) {
  auto tw = MakeRef<types::Twter>();
  auto f = ReadFeed(
      "# follow = Gopher Chat http://magical.fish:70/feeds/twtxt/twtxt.txt\n"
      "# follow = prologic https://twtxt.net/user/prologic/twtxt.txt\n"
      "# follow = just some words\n"
      "2020-01-01T00:00Z\tx\n",
      4096, tw);
  ASSERT_TRUE(f.ok());
  // The number and the map are filled separately, so both are checked: the entry without an
  // address must be missing from each.
  EXPECT_EQ(tw->Following, 2);
  ASSERT_EQ(tw->Follow.size(), 2u);
  EXPECT_EQ(tw->Follow["Gopher Chat"].URI, "http://magical.fish:70/feeds/twtxt/twtxt.txt");
  EXPECT_EQ(tw->Follow["prologic"].URI, "https://twtxt.net/user/prologic/twtxt.txt");
}

TEST(ParseTessel, MetadataThatDoesNotApply) {
  auto tw = MakeRef<types::Twter>();
  // A value set beforehand shows that "many" changes nothing. Since the key is present, the count
  // of follow entries, here 0, is not used in its place. The prev entry has three parts where
  // exactly two are needed, so no archived feed is made.
  tw->Following = 7;
  auto f = ReadFeed("# following = many\n# prev = a b c\n2020-01-01T00:00Z\tx\n", 4096, tw);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(tw->Following, 7);
  EXPECT_FALSE(f.value()->Prev());
}

// A refused feed keeps its error's text; the cause names the first line
// that went wrong and the parser's error there.
TEST(ParseTessel, AcceptedAndRejectedFeeds) {
  const struct {
    const char* name;
    std::string feed;
    bool ok;
    size_t twts;
    std::string cause;  // of a refused feed
  } cases[] = {
      {"empty feed", "", true, 0, ""},
      {"comments only", "# a\n# b\n", true, 0, ""},
      {"comments only without final line feed", "# a\n# b", false, 0,
       "line 2: error parsing digit: expected current NL, found EOF"},
      {"only a broken twt line", "2020-01-01 00:00\tx\n", false, 0,
       "line 1: error parsing digit: expected current T, found SPACE"},
      {"the first of several bad lines, counted over comments and empty lines",
       "# a\n\n2020-01-01T00:00Z\n2020-01-0x\tx\n", false, 0,
       "line 3: error parsing digit: expected current TAB, found NL"},
      {"one good twt among failures", "2020-01-01 00:00\tx\n2020-01-01T00:00Z\tok", true, 1, ""},
      {"text lines are ignored", "hello\nworld\n", true, 0, ""},
      {"a subject left open ends at its line", "2020-01-01T00:00Z\t(open\n2020-01-02T00:00Z\t[\n"
                                               "2020-01-03T00:00Z\t[text](\n2020-01-04T00:00Z\tnext\n",
       true, 4, ""},
  };
  for (const auto& c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " / block " + std::to_string(block));
      auto f = ReadFeed(c.feed, block);
      ASSERT_EQ(f.ok(), c.ok) << (f.ok() ? "" : f.error().Text());
      if (f.ok()) {
        EXPECT_EQ(f.value()->Twts().size(), c.twts);
      } else {
        EXPECT_EQ(f.error().Text(), "erroneous feed detected");
        EXPECT_EQ(f.error().Cause().Text(), c.cause);
        // The parser's error lies two levels down, under the refusal and under the "line N:" text,
        // so Is has to follow the chain of causes.
        EXPECT_TRUE(f.error().Is(ErrParse()));
      }
    }
  }
}

TEST(ParseTessel, BadAuthorURL) {
  auto tw = MakeRef<types::Twter>();
  // The address has a blank in its host and a percent sign without hex digits. The feed text used
  // below is good, so the refusal can only come from the address.
  tw->URI = "http://exa mple.org/%zz";
  ::testing::internal::CaptureStderr();
  auto f = ReadFeed("2020-01-01T00:00Z\tx\n", 4096, tw);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "erroneous feed detected");
  EXPECT_NE(log.find("error bad twter url http://exa mple.org/%zz"), std::string::npos) << log;
  EXPECT_NE(log.find("error="), std::string::npos) << log;
  EXPECT_NE(log.find("error"), std::string::npos);

  // A host's sink gets the entry instead; an empty one silences it; the
  // default comes back.
  std::vector<std::string> got;
  // The sink holds a reference to `got`, so it has to be replaced before this test returns.
  SetLogSink([&](std::string_view m) { got.emplace_back(m); });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadFeed("2020-01-01T00:00Z\tx\n", 4096, tw).ok());
  // An empty sink is not the same as the default: the entry is dropped and does not go back to
  // standard error.
  SetLogSink(nullptr);
  EXPECT_FALSE(ReadFeed("2020-01-01T00:00Z\tx\n", 4096, tw).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // One entry for two refused feeds: the first reached the sink, the second was silenced.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "error bad twter url http://exa mple.org/%zz error=\"" + ParseURL(tw->URI).error().Text() + "\"");
  // Without this the rest of the process would stay silent, and the check below would find nothing
  // on standard error.
  ResetLogSink();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadFeed("2020-01-01T00:00Z\tx\n", 4096, tw).ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error bad twter url"), std::string::npos);
}

TEST(ParseLine, Results) {
  auto empty = ParseLine("", nullptr);
  ASSERT_TRUE(empty.ok());
  // Compares with the shared empty post itself, so an empty line must not make a new one.
  EXPECT_EQ(empty.value(), types::NilTwt());

  auto bad = ParseLine("hello world", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "empty Twt: hello world");

  auto tw = MakeRef<types::Twter>();
  tw->Nick = "a";
  // Only the first line is read; what follows the line feed is left alone and is no error.
  auto good = ParseLine("2020-01-01T00:00:00Z\thi @bob\nignored", tw);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value()->Twter().Nick, "a");
  EXPECT_EQ(good.value()->AsRecord()->Literal(), "2020-01-01T00:00:00Z\thi @bob\n");
}

TEST(ParseText, Elements) {
  // Leading white space is skipped, so the second text starts at "2020", and its digits must stay
  // text. A line feed ends the message: "second" is never read. An empty text gives no elements
  // and no error.
  const struct {
    const char* text;
    size_t elems;
    ElemKind first;
    const char* firstLit;
  } cases[] = {
      {"#tag word", 2, ElemKind::Tag, "#tag"},
      {"   2020 was a year", 1, ElemKind::Text, "2020 was a year"},
      {"(subject) rest", 2, ElemKind::Subject, "(subject)"},
      {"first\nsecond", 1, ElemKind::Text, "first"},
      {"", 0, ElemKind::Text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseText(c.text);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), c.elems);
    // The empty text has no first element to look at.
    if (c.elems) {
      EXPECT_EQ(r.value()[0]->Kind(), c.first);
      EXPECT_EQ(r.value()[0]->Literal(), c.firstLit);
    }
  }
}

TEST(Manager, InstalledByInit) {
  Init();
  const types::TwtManager& m = types::CurrentTwtManager();
  types::Twter tw;
  tw.Nick = "a";
  // 1605284002 seconds after the epoch is 16:13:22 UTC on 13 November 2020, which the factory
  // writes out as the timestamp of the literal below.
  Ref<types::Twt> t = m.MakeTwt(tw, Time::FromUnix(1605284002, 0), "hi @bob");
  // MakeTwt answers with the empty post when the text does not parse, so the record is asserted
  // before its literal is read.
  ASSERT_TRUE(t->AsRecord());
  EXPECT_EQ(t->AsRecord()->Literal(), "2020-11-13T16:13:22Z\thi @bob\n");
  EXPECT_EQ(t->Mentions().size(), 1u);

  auto line = m.ParseLine("2020-01-01T00:00Z\tx", nullptr);
  ASSERT_TRUE(line.ok());
  StringReader r("2020-01-01T00:00Z\tx\n");
  auto file = m.ParseFile(r, nullptr);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value()->Twts().size(), 1u);
}

}  // namespace
}  // namespace tessel
