/*
 * Checks the text that registries and feeds are written as: its exact bytes, the byte count
 * returned, and the errors when output fails or the content cannot be carried. Posts come from the
 * builders Author and Post or, in bulk, from MixedRegistry, the example file and the corpus.
 * Larger registries are compared with SequentialText, a plain rendering of one post after the
 * other, while ExpectSameTextForEverySplit runs the writer over the grains and thread counts of
 * kSplits. The refusal and failure tests walk the same splits, since the error reported must not
 * depend on which thread is quickest.
 */
#include "tessel/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tessel/tessel.h"
#include "tests/corpus.h"
#include "tests/test_doubles.h"
#include "types/rfc3339.h"

namespace tessel {
namespace {

using testing::ForeignTwt;
using testing::LimitedWriter;

// Fills only the two fields that become the first columns of a registry line. Each call makes a
// new record, so posts share an author only when the test passes the same Ref.
Ref<types::Twter> Author(const char* nick, const char* uri) {
  auto t = MakeRef<types::Twter>();
  t->Nick = nick;
  t->URI = uri;
  return t;
}

// A post timestamped `stamp`: at the instant it names when it is RFC 3339,
// else at the zero instant.
Ref<Twt> Post(Ref<types::Twter> who, const char* stamp, std::vector<ElemRef> elems) {
  Time when;
  (void)rfc3339::Parse(stamp, when);
  // The literal is kept even when it did not parse, which lets a test hand the writer a timestamp
  // such as "x" and see it replaced by the instant.
  return NewTwtShared(std::move(who), NewDateTime(when, stamp), std::move(elems));
}

// The blank line that ends the preamble is written even when there are no comments, so an empty
// registry is a single "\n". A post without an author still gets both of its tabs, with empty
// columns. LineSeparator comes out as U+2028, not as a line feed, which keeps a post on one line.
TEST(Registry, WriteTo) {
  auto bob = Author("bob", "https://b.example/twtxt.txt");
  const struct {
    const char* name;
    Ref<tesselRegistry> reg;
    std::string want;
  } cases[] = {
      {"empty", NewTwtRegistry({}, {}, {}), "\n"},
      {"preamble only", NewTwtRegistry({bob}, {}, {NewComment("# one"), NewComment("# two")}),
       "# one\n# two\n\n"},
      {"posts in list order",
       NewTwtRegistry({bob},
                      {Post(bob, "2024-01-02T00:00:00Z", {NewText("hi "), NewMention("al", "")}),
                       Post(bob, "2024-01-01T00:00:00Z", {NewText("a"), LineSeparator(), NewText("b")})},
                      {NewComment("# r")}),
       "# r\n\nbob\thttps://b.example/twtxt.txt\t2024-01-02T00:00:00Z\thi @al\n"
       "bob\thttps://b.example/twtxt.txt\t2024-01-01T00:00:00Z\ta\u2028b\n"},
      // A line without timestamp is no twt line: a post without one, or
      // whose literal is not one, is written with its instant.
      {"no author, no timestamp",
       NewTwtRegistry({}, {MakeRef<Twt>(nullptr), Post(nullptr, "x", {NewText("y")})}, {}),
       "\n\t\t0001-01-01T00:00:00Z\t\n\t\t0001-01-01T00:00:00Z\ty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter w;
    const WriteResult r = c.reg->WriteTo(w);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(w.out, c.want);
    EXPECT_EQ(r.n, static_cast<int64_t>(c.want.size()));
  }
}

// The feed text writes every timestamp so that it reads back as the post's
// instant, as the registry text does, and nothing when one cannot.
TEST(Registry, FeedTimestampsReadBack) {
  auto bob = Author("bob", "https://b.example/twtxt.txt");
  const Time may1 = Time::FromUnix(1714555800, 0);  // 2024-05-01T09:30:00Z
  // A null `dt` makes a post with no timestamp at all, which is expected to be written with the
  // zero instant.
  const auto post = [&](Ref<DateTime> dt) { return NewTwtShared(bob, std::move(dt), {NewText("hi")}); };
  // "2024-05-01T10:30+01" is kept as written because 10:30 at one hour ahead is 09:30 UTC, the
  // post's instant. An RFC 3339 offset has no seconds, so one of 37 s cannot be spelled and the
  // post is written in UTC instead. In the last case the first post is fine, yet the second makes
  // the whole write fail.
  const struct {
    const char* name;
    types::Twts twts;
    std::string want;  // or the error
    // Tells which of the two `want` holds: the text when true, the error when false.
    bool ok;
  } cases[] = {
      {"literals that read back", {post(NewDateTime(may1.In(Zone{"", 3600}), "2024-05-01T10:30+01")), post(nullptr)},
       "# c\n\n2024-05-01T10:30+01\thi\n0001-01-01T00:00:00Z\thi\n", true},
      // The literal that Time::FormatRFC3339 gives names another instant.
      {"offset of 37 s", {post(NewDateTime(may1.In(Zone{"", 37}), may1.In(Zone{"", 37}).FormatRFC3339()))},
       "# c\n\n2024-05-01T09:30:00Z\thi\n", true},
      {"year 10000",
       {post(NewDateTime(may1, "")), post(NewDateTime(Time::FromUnix(Time::kYear10000Unix, 0), ""))},
       "txt: post 2 is timestamped 10000-01-01T00:00:00Z, outside the years 0000 to 9999; it cannot be written",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tesselFile feed(bob, {bob}, c.twts, {NewComment("# c")}, nullptr);
    StringWriter w;
    const WriteResult r = feed.WriteTo(w);
    EXPECT_EQ(r.err.Text(), c.ok ? "" : c.want);
    // On failure the output must be empty, without even the preamble or the posts before the bad
    // one.
    EXPECT_EQ(w.out, c.ok ? c.want : "");
  }
}

// A failing writer must end the write, and the count returned must be the bytes it took before
// failing, not the bytes offered to it.
TEST(Registry, WriteErrorsStopAndCount) {
  auto bob = Author("bob", "u");
  types::Twts posts;
  for (int i = 0; i < 3; ++i) posts.push_back(Post(bob, "t", {NewText("m")}));
  auto reg = NewTwtRegistry({bob}, posts, {NewComment("# p")});
  // The whole text from a writer that does not fail gives both the largest limit below and the
  // prefixes to compare with.
  const std::string full = [&] {
    StringWriter w;
    reg->WriteTo(w);
    return w.out;
  }();
  // The preamble "# p\n\n" is 5 bytes, so the limits fail at the first byte, inside the preamble,
  // just after it, and at the very last line feed.
  for (size_t limit : {size_t{0}, size_t{2}, size_t{5}, full.size() - 1}) {
    SCOPED_TRACE(limit);
    LimitedWriter w(limit);
    const WriteResult r = reg->WriteTo(w);
    EXPECT_EQ(r.err.Text(), "disk full");
    EXPECT_EQ(r.n, static_cast<int64_t>(limit));
    EXPECT_EQ(w.out, full.substr(0, limit));
  }
}

TEST(Registry, LargeOutputComesInBlocks) {
  // Writes of a big registry are batched, and nothing is lost at block edges.
  class CountingWriter : public StringWriter {
   public:
    // Counts the calls and leaves the storing to StringWriter, so the text can still be checked.
    WriteResult Write(std::string_view d) override {
      ++calls;
      return StringWriter::Write(d);
    }
    int calls = 0;
  } w;
  auto bob = Author("bob", "https://b.example/twtxt.txt");
  types::Twts posts;
  const int n = 50000;
  for (int i = 0; i < n; ++i) posts.push_back(Post(bob, "2024-01-01T00:00:00Z", {NewText(std::to_string(i))}));
  auto reg = NewTwtRegistry({bob}, posts, {});
  const WriteResult r = reg->WriteTo(w);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, static_cast<int64_t>(w.out.size()));
  // The text is about 2.9 MB (50000 lines of some 59 bytes), so fewer than ten calls means blocks
  // of over 300 KB on average; a write per post would fail here at once.
  EXPECT_LT(w.calls, 10);
  // One line feed per post, and one more for the blank line that stands for the empty preamble.
  EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), n + 1);
  EXPECT_NE(w.out.find("\t49999\n"), std::string::npos);
}

// The registry text as the writer has always produced it, one post after
// the other: the preamble, then nick, tab, URI, tab and Literal() per post
// (with the zero instant's timestamp for a post without one).
std::string SequentialText(const tesselRegistry& reg) {
  std::string out = reg.Preamble().String();
  for (const auto& p : reg.Twts()) {
    // Null posts and posts that are not records are passed over here, whereas the writer refuses
    // them, so this is a reference only for registries without such posts.
    const Twt* t = p ? p->AsRecord() : nullptr;
    if (!t) continue;
    if (const auto& a = t->TwterRef()) out += a->Nick + "\t" + a->URI + "\t";
    else out += "\t\t";
    // Without a timestamp Literal() starts at the tab before the message, so the instant has to be
    // put in front of it. The line feed comes from Literal() as well.
    if (!t->Timestamp()) out += "0001-01-01T00:00:00Z";
    out += t->Literal();
  }
  return out;
}

// Splits to try: posts per range and threads, from one post per range to
// one range for everything.
const struct Split {
  // A grain of 1u << 30 exceeds the number of posts in these tests, which leaves a single range
  // however many threads are allowed.
  size_t grain;
  unsigned threads;
} kSplits[] = {{0, 1}, {0, 4}, {1, 1}, {1, 3}, {2, 2}, {3, 8}, {7, 4}, {64, 5}, {1u << 30, 3}};

// Writes `reg` with every split of kSplits and WriteTo, and expects `want`
// from each.
void ExpectSameTextForEverySplit(const tesselRegistry& reg, const std::string& want) {
  for (const Split& s : kSplits) {
    SCOPED_TRACE("grain " + std::to_string(s.grain) + ", threads " + std::to_string(s.threads));
    StringWriter w;
    const WriteResult r = detail::WriteRegistryText(reg, w, s.grain, s.threads);
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
    // Compared inside EXPECT_TRUE with only the sizes printed: EXPECT_EQ would print both texts on
    // a mismatch, and those of the corpus are large.
    EXPECT_TRUE(w.out == want) << w.out.size() << " bytes, want " << want.size();
    EXPECT_EQ(r.n, static_cast<int64_t>(want.size()));
  }
  // WriteTo takes no grain or thread count, so the split it settles on by itself is checked too.
  StringWriter w;
  EXPECT_TRUE(reg.WriteTo(w).err.ok());
  EXPECT_TRUE(w.out == want);
}

// A registry of `n` posts by a few shared authors with every element kind,
// and among them posts the writer writes with empty columns.
Ref<tesselRegistry> MixedRegistry(size_t n) {
  std::vector<Ref<types::Twter>> authors;
  for (int a = 0; a < 5; ++a)
    authors.push_back(Author(("n" + std::to_string(a)).c_str(), ("https://f" + std::to_string(a) + ".example/tw.txt").c_str()));
  types::Twts posts;
  // Out of every 11 posts three are unusual: remainder 3 has neither author nor timestamp, 7 has
  // an empty message, and 9 has no author and an empty timestamp literal. The others hold the full
  // mix of elements.
  for (size_t i = 0; i < n; ++i) {
    switch (i % 11) {
      case 3:
        posts.push_back(MakeRef<Twt>(nullptr));
        // This continues the for loop, not the switch. A break would fall through to the ordinary
        // post below and add a second one for the same `i`.
        continue;
      case 7:
        posts.push_back(Post(authors[i % authors.size()], "2024-01-02T03:04:05Z", {}));
        continue;
      case 9:
        posts.push_back(Post(nullptr, "", {NewText("no author " + std::to_string(i))}));
        continue;
      default:
        break;
    }
    // Stepping by 7 among 5 authors gives the order 0, 2, 4, 1, 3, so neighbouring ordinary posts
    // have different authors.
    posts.push_back(Post(authors[(i * 7) % authors.size()], "2024-01-02T03:04:05Z",
                         {NewSubjectTag("abc", ""), NewText(" post " + std::to_string(i) + " "), NewMention("al", "https://a.example/t"),
                          LineSeparator(), NewTag("t", ""), NewLink("x", "https://l.example/", LinkStandard),
                          NewMedia("m", "https://l.example/m.png", "\"m\""), NewCode("c", CodeInline),
                          NewCommentValue("", "k", "v"), NewBangMention("b", "")}));
  }
  // The null comment between two real ones checks that the writer treats a gap in the preamble as
  // Preamble().String() does.
  return NewTwtRegistry(authors, posts, {NewComment("# generated"), nullptr, NewCommentValue("", "nick", "reg")});
}

TEST(Registry, TextDoesNotDependOnTheSplit) {
  // No posts leaves just the preamble, and 12 is the smallest size here that contains all three
  // unusual kinds, at indices 3, 7 and 9.
  for (size_t n : {size_t{0}, size_t{1}, size_t{12}, size_t{100}, size_t{5000}}) {
    SCOPED_TRACE(n);
    auto reg = MixedRegistry(n);
    ExpectSameTextForEverySplit(*reg, SequentialText(*reg));
  }
}

TEST(Registry, ExampleRegistryDoesNotDependOnTheSplit) {
  // Opened as binary so that line ends reach the parser unchanged on every platform.
  std::ifstream in(std::string(TESSEL_SOURCE_DIR) + "/examples/registry.txt", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  StringReader r(text);
  auto reg = ParseRegistry(r);
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  // Keeps the comparison from passing on a registry that parsed to next to nothing.
  ASSERT_GT(reg.value()->Twts().size(), 5u);
  ExpectSameTextForEverySplit(*reg.value(), SequentialText(*reg.value()));
}

TEST(Registry, CorpusRegistryDoesNotDependOnTheSplit) {
  // The twt lines of the real feeds under their feed's nick and address:
  // tens of thousands of posts, so WriteTo itself takes the threaded path.
  if (!std::filesystem::is_directory(testing::CorpusFeedDir()))
    GTEST_SKIP() << "no corpus at " << testing::CorpusFeedDir();
  const std::string registry = "# from the corpus\n\n" + testing::CorpusRegistryText();
  StringReader r(registry);
  auto reg = ParseRegistry(r);
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  ASSERT_GT(reg.value()->Twts().size(), 10000u);
  ExpectSameTextForEverySplit(*reg.value(), SequentialText(*reg.value()));
}

// Registries the text cannot carry are refused with the first fault in
// the order of the text, whatever the split, and nothing is written.
TEST(Registry, RefusesTheFirstUnwritableItemBeforeWriting) {
  // Enough posts for the small grains to make many ranges, and fewer than 64, so the two largest
  // grains put them all in one.
  constexpr size_t kPosts = 40;
  using Change = std::function<void(Comments&, types::Twts&)>;
  // Post i by an author of its own.
  const auto author = [](size_t i, const char* nick, const char* uri) -> Change {
    // Captures by value because the returned function outlives these parameters. It replaces post
    // `i` and so leaves the count and the other positions alone. The literal "t" is no timestamp,
    // but that is no fault: such a post is written with its instant.
    return [=](Comments&, types::Twts& posts) { posts[i] = Post(Author(nick, uri), "t", {NewText("m")}); };
  };
  const auto message = [](size_t i, ElemRef e) -> Change {
    // The element under test comes second, after "a", so a check of only the first element would
    // miss it.
    return [=](Comments&, types::Twts& posts) { posts[i] = Post(Author("ok", "u"), "t", {NewText("a"), e}); };
  };
  const auto preamble = [](Ref<Comment> c) -> Change {
    // Appended after the "# fine" that each case starts with, which is why the errors speak of
    // preamble comment 2.
    return [=](Comments& pre, types::Twts&) { pre.push_back(c); };
  };
  // Indices count from 0 and the messages from 1, so the change at index 8 is reported as post 9.
  // Counting ranges from the first post, index 8 starts one and 23 ends one with a grain of 2,
  // while 18 lies inside 14 to 20 with a grain of 7.
  const struct {
    const char* name;
    std::vector<Change> changes;
    std::string want;
  } cases[] = {
      {"line feed in the first post's text", {message(0, NewText("x\ny"))},
       "txt: post 1 cannot be written: the message holds a line feed"},
      {"tab in a nick, first post of a range", {author(8, "a\tb", "u")},
       "txt: post 9 cannot be written: the nick holds a tab or a line feed"},
      {"nick that begins a comment, mid-range", {author(18, "#x", "u")},
       "txt: post 19 cannot be written: the nick begins with \"#\""},
      {"line feed in a URI, last post of a range", {author(23, "n", "https://a\n")},
       "txt: post 24 cannot be written: the URI holds a tab or a line feed"},
      {"tab in a URI, last post", {author(kPosts - 1, "n", "u\tv")},
       "txt: post 40 cannot be written: the URI holds a tab or a line feed"},
      {"line feed in a link title", {message(30, NewMedia("a", "u", "\"x\ny\""))},
       "txt: post 31 cannot be written: the message holds a line feed"},
      {"comment line inside a message", {message(12, NewComment("# c"))},
       "txt: post 13 cannot be written: the message holds a line feed"},
      {"the earlier of two faults", {message(33, NewText("\n")), author(13, "\n", "u"), message(14, NewText("\n"))},
       "txt: post 14 cannot be written: the nick holds a tab or a line feed"},
      // The range of the long post takes longest: the other threads find
      // the later fault first.
      {"a later fault found sooner", {message(13, NewText(std::string(16 << 20, 'x') + "\n")), message(20, NewText("\n"))},
       "txt: post 14 cannot be written: the message holds a line feed"},
      {"nick before message in one post",
       {[](Comments&, types::Twts& posts) { posts[5] = Post(Author("#n", "u"), "t", {NewText("\n")}); }},
       "txt: post 6 cannot be written: the nick begins with \"#\""},
      {"preamble before posts", {message(0, NewText("\n")), preamble(NewComment("no hash"))},
       "txt: preamble comment 2 cannot be written: the comment does not begin with \"#\""},
      {"line feed in a preamble value", {preamble(NewCommentValue("", "k", "a\nb"))},
       "txt: preamble comment 2 cannot be written: the comment holds a line feed"},
      {"line feed in a preamble comment", {preamble(NewComment("# a\n# b"))},
       "txt: preamble comment 2 cannot be written: the comment holds a line feed"},
      {"a post of another implementation",
       {[](Comments&, types::Twts& posts) { posts[17] = MakeRef<ForeignTwt>(); }},
       "txt: post 18 is not a tessel post; it cannot be encoded"},
      {"an absent post, the first", {[](Comments&, types::Twts& posts) { posts[0] = nullptr; }},
       "txt: post 1 is not a tessel post; it cannot be encoded"},
      {"an absent post before a line feed",
       {message(31, NewText("\n")), [](Comments&, types::Twts& posts) { posts[kPosts - 1] = nullptr; },
        [](Comments&, types::Twts& posts) { posts[25] = nullptr; }},
       "txt: post 26 is not a tessel post; it cannot be encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bob = Author("bob", "https://b.example/twtxt.txt");
    types::Twts posts;
    for (size_t i = 0; i < kPosts; ++i) posts.push_back(Post(bob, "2024-01-01T00:00:00Z", {NewText("hi")}));
    Comments pre{NewComment("# fine")};
    // Changes are applied in the order listed, which need not be that of the posts: with faults
    // put at indices 33, 13 and 14, the one at 13 must be reported.
    for (const Change& change : c.changes) change(pre, posts);
    auto reg = NewTwtRegistry({bob}, posts, pre);
    for (const Split& s : kSplits) {
      SCOPED_TRACE("grain " + std::to_string(s.grain) + ", threads " + std::to_string(s.threads));
      StringWriter w;
      const WriteResult r = detail::WriteRegistryText(*reg, w, s.grain, s.threads);
      EXPECT_EQ(r.err.Text(), c.want);
      // A count of 0 and no output show that the check covers the whole registry before the first
      // byte goes out, even when the fault is in the last post.
      EXPECT_EQ(r.n, 0);
      EXPECT_EQ(w.out, "");
    }
    StringWriter w;
    EXPECT_EQ(reg->WriteTo(w).err.Text(), c.want);
    EXPECT_EQ(w.out, "");
  }
}

TEST(Registry, FailedWriteStopsEverySplit) {
  // A writer that fails on its third call and would accept the rest.
  class FailingThirdWrite : public Writer {
   public:
    WriteResult Write(std::string_view d) override {
      // Reports one byte taken without storing it, so the count can be told apart from the size of
      // `out`. Later calls would succeed, so a writer that carried on after the error would show
      // up in `calls` and `out`.
      if (++calls == 3) return {1, Error("disk full")};
      out.append(d);
      return {static_cast<int64_t>(d.size()), {}};
    }
    int calls = 0;
    std::string out;
  };
  auto reg = MixedRegistry(300);
  const std::string full = SequentialText(*reg);
  for (const Split& s : kSplits) {
    SCOPED_TRACE("grain " + std::to_string(s.grain) + ", threads " + std::to_string(s.threads));
    for (size_t limit : {size_t{0}, size_t{100}, full.size() / 2, full.size() - 1}) {
      SCOPED_TRACE(limit);
      LimitedWriter w(limit);
      const WriteResult r = detail::WriteRegistryText(*reg, w, s.grain, s.threads);
      EXPECT_EQ(r.err.Text(), "disk full");
      EXPECT_EQ(r.n, static_cast<int64_t>(limit));
      EXPECT_EQ(w.out, full.substr(0, limit));
    }
    FailingThirdWrite w;
    const WriteResult r = detail::WriteRegistryText(*reg, w, s.grain, s.threads);
    // How many writes there are depends on the split, so the third may never come; then the text
    // must be complete.
    if (w.calls < 3) {
      // The preamble and a single block: no third write.
      EXPECT_TRUE(r.err.ok());
      EXPECT_EQ(w.out, full);
      continue;
    }
    EXPECT_EQ(r.err.Text(), "disk full");
    EXPECT_EQ(w.calls, 3);
    // The two blocks that were stored, plus the single byte claimed by the failing call.
    EXPECT_EQ(r.n, static_cast<int64_t>(w.out.size()) + 1);
    EXPECT_EQ(w.out, full.substr(0, w.out.size()));
  }
}

TEST(File, WriteTo) {
  auto bob = Author("bob", "https://b.example/twtxt.txt");
  // A feed has one author, so its lines carry neither nick nor URI: only timestamp, tab and
  // message follow the preamble.
  tesselFile f(bob, {}, {Post(bob, "2024-01-01T00:00:00Z", {NewText("hi")})},
               {NewCommentValue("# nick = bob", "nick", "bob")}, nullptr);
  StringWriter w;
  const WriteResult r = f.WriteTo(w);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(w.out, "# nick = bob\n\n2024-01-01T00:00:00Z\thi\n");
  EXPECT_EQ(r.n, static_cast<int64_t>(w.out.size()));

  LimitedWriter lw(3);
  EXPECT_EQ(f.WriteTo(lw).err.Text(), "disk full");

  // A post of another implementation is refused before anything is written.
  for (Ref<types::Twt> odd : {Ref<types::Twt>(MakeRef<ForeignTwt>()), Ref<types::Twt>()}) {
    // The odd post stands after a good one, so empty output proves that the list is checked to its
    // end before the preamble is written. An absent post gets the same error as a foreign one.
    tesselFile g(bob, {}, {Post(bob, "2024-01-01T00:00:00Z", {NewText("hi")}), odd}, {NewComment("# c")}, nullptr);
    StringWriter gw;
    const WriteResult gr = g.WriteTo(gw);
    EXPECT_EQ(gr.err.Text(), "txt: post 2 is not a tessel post; it cannot be encoded");
    EXPECT_EQ(gw.out, "");
    EXPECT_EQ(gr.n, 0);
  }
}

}  // namespace
}  // namespace tessel
