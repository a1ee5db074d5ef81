// Reading a registry text in pieces of whole lines gives exactly the
// registry the streaming reader gives for the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessel/tessel.h"
#include "tests/corpus.h"

namespace tessel {
namespace {

using testing::Slurp;

// The registry text as written, with the write error (if any) after it.
std::string Written(const TwtRegistry& reg) {
  StringWriter w;
  WriteResult r = reg.WriteTo(w);
  if (r.err) w.out += "\n[write error: " + r.err.Text() + "]";
  return w.out;
}

// What one post is made of beyond its written text.
std::string Shape(const types::Twt& t) {
  const Twt* rec = t.AsRecord();
  if (!rec) return "not a record";
  std::string s = std::to_string(rec->FilePos()) + " " + rec->Timestamp()->Literal() + " ";
  for (const ElemRef& e : rec->Elems()) s += std::to_string(static_cast<int>(e->Kind())) + ",";
  return s;
}

// `got` holds the same preamble, posts, author records and twters as
// `want`: the same bytes written, and the posts grouped by shared author
// record exactly alike.
void ExpectSameRegistry(const tesselRegistry& want, const tesselRegistry& got) {
  EXPECT_EQ(Written(got), Written(want));
  ASSERT_EQ(got.Preamble().size(), want.Preamble().size());
  for (size_t i = 0; i < want.Preamble().size(); ++i)
    EXPECT_EQ(got.Preamble()[i]->String(), want.Preamble()[i]->String()) << "comment " << i;

  const types::Twts& wt = want.Twts();
  const types::Twts& gt = got.Twts();
  ASSERT_EQ(gt.size(), wt.size());
  // Records pair up one to one: a post's record in one registry names its
  // record in the other.
  std::map<const types::Twter*, const types::Twter*> toGot, toWant;
  for (size_t i = 0; i < wt.size(); ++i) {
    SCOPED_TRACE("post " + std::to_string(i));
    EXPECT_EQ(Shape(*gt[i]), Shape(*wt[i]));
    const Ref<types::Twter>& w = wt[i]->AsRecord()->TwterRef();
    const Ref<types::Twter>& g = gt[i]->AsRecord()->TwterRef();
    ASSERT_TRUE(w && g);
    EXPECT_EQ(g->Nick, w->Nick);
    EXPECT_EQ(g->URI, w->URI);
    EXPECT_EQ(g->URL, w->URL);
    auto [wi, wnew] = toGot.try_emplace(w.get(), g.get());
    auto [gi, gnew] = toWant.try_emplace(g.get(), w.get());
    EXPECT_EQ(wi->second, g.get()) << "posts of one record got different records";
    EXPECT_EQ(gi->second, w.get()) << "posts of different records share one";
  }
  ASSERT_EQ(got.Twters().size(), want.Twters().size());
  for (size_t i = 0; i < want.Twters().size(); ++i) {
    SCOPED_TRACE("twter " + std::to_string(i));
    const types::Twter* w = want.Twters()[i].get();
    const types::Twter* g = got.Twters()[i].get();
    EXPECT_EQ(g->Nick, w->Nick);
    EXPECT_EQ(g->URI, w->URI);
    // The listed record is the one the posts share.
    if (auto it = toGot.find(w); it != toGot.end()) {
      EXPECT_EQ(it->second, g);
    }
  }
}

// Piece sizes from a byte (a piece per line) up to the whole text; with
// `every`, each size up to 48 bytes, which cuts short texts at every line
// boundary in every grouping the splitter makes.
std::vector<size_t> Grains(size_t size, bool every) {
  std::vector<size_t> g;
  if (every)
    for (size_t i = 2; i <= std::min<size_t>(size, 48); ++i) g.push_back(i);
  for (size_t i : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}, size_t{65536}})
    if (i <= size) g.push_back(i);
  g.push_back(size + 1);
  return g;
}

void ExpectPiecesReadAsWhole(std::string_view text, bool everyGrain = false) {
  StringReader sr(text);
  auto want = ParseRegistry(sr);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  const bool failedBefore = ::testing::Test::HasFailure();
  // One thread reads the pieces in order; three read them at once.
  for (unsigned threads : {1u, 3u}) {
    for (size_t grain : Grains(text.size(), everyGrain)) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", grain " + std::to_string(grain));
      // Every byte is reported read through exactly once, whatever the pieces.
      std::mutex mu;
      std::vector<std::pair<size_t, size_t>> told;
      const DoneWith done = [&](std::string_view s) {
        std::lock_guard<std::mutex> lock(mu);
        told.emplace_back(static_cast<size_t>(s.data() - text.data()), s.size());
      };
      auto got = detail::ParseRegistryText(text, grain, done, threads);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ExpectSameRegistry(*want.value(), *got.value());
      std::sort(told.begin(), told.end());
      size_t covered = 0;
      for (const auto& [at, size] : told) {
        EXPECT_EQ(at, covered);
        EXPECT_GT(size, 0u);
        covered = at + size;
      }
      EXPECT_EQ(covered, text.size());
      if (!failedBefore && ::testing::Test::HasFailure()) return;  // one grain's report is enough
    }
  }
  for (unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE("pieces by size, threads " + std::to_string(threads));
    auto whole = ParseRegistryText(text, {}, threads);
    ASSERT_TRUE(whole.ok());
    ExpectSameRegistry(*want.value(), *whole.value());
  }
}

TEST(ParseRegistryText, HostileTexts) {
  const std::string a = "alice\thttps://a.example/t.txt\t";
  const std::string b = "bob\thttps://b.example/t.txt\t";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"line feeds only", "\n\n\n"},
      {"no final line feed", a + "2020-01-01T00:00Z\tone\n" + b + "2020-01-02T00:00Z\ttwo"},
      {"crlf", a + "2020-01-01T00:00Z\tone\r\n# note\r\n" + b + "2020-01-02T00:00Z\ttwo\r\n"},
      {"comments between posts",
       "# head\n" + a + "2020-01-01T00:00Z\tone\n# mid = 1\n#\n" + b + "2020-01-02T00:00Z\ttwo\n# tail\n"},
      {"lines without tabs", "just words\n" + a + "2020-01-01T00:00Z\tone\nmore words\n\n"},
      {"one or two columns", "alice\n" + std::string("alice\thttps://a.example/t.txt\n\t\n\t\t\n") + a +
                                 "2020-01-01T00:00Z\tone\n"},
      {"empty nick and url", "\t\t2020-01-01T00:00Z\tnobody\n\t\t2020-01-02T00:00Z\tstill nobody\n"},
      {"authors across pieces",
       a + "2020-01-01T00:00Z\t1\n" + b + "2020-01-01T00:01Z\t2\n" + a + "2020-01-01T00:02Z\t3\n" + b +
           "2020-01-01T00:03Z\t4\n" + a + "2020-01-01T00:04Z\t5\n"},
      {"one URI under two nicks",
       a + "2020-01-01T00:00Z\t1\nal\thttps://a.example/t.txt\t2020-01-01T00:01Z\t2\n" + a +
           "2020-01-01T00:02Z\t3\nal\thttps://a.example/t.txt\t2020-01-01T00:03Z\t4\n"},
      {"author whose first line fails",
       a + "not a time\tx\n" + b + "2020-01-01T00:00Z\tb\n" + a + "2020-01-01T00:01Z\tnow\n"},
      {"bad timestamps", a + "2020-13-01T00:00Z\tx\n" + a + "2020-01-01\ty\n" + a + "99999999999999999999\tz\n"},
      {"invalid UTF-8", a + "2020-01-01T00:00Z\tbad \xff\xfe byte\n" + "\xc3\t\xe2\x82\t2020-01-01T00:00Z\tx\xe2\x82\n" +
                            b + "2020-01-01T00:00Z\tend \xf0\x9f"},
      {"NUL bytes", a + "2020-01-01T00:00Z\tnul " + std::string(1, '\0') + " here\n" + std::string(1, '\0') + "\n" +
                        b + "2020-01-01T00:00Z\tafter\n"},
      {"tabs and digits in the message", a + "2020-01-01T00:00Z\tone\t2020-01-01T00:00Z\ttwo\n" + a +
                                             "2020-01-01T00:01Z\t#\tx\n"},
      {"elements at line ends", a + "2020-01-01T00:00Z\t`open code\n" + a + "2020-01-01T00:01Z\t(#abc\n" + a +
                                    "2020-01-01T00:02Z\t@<bob https://b.example/t.txt\n" + a +
                                    "2020-01-01T00:03Z\tsee https://x.example/\n" + a +
                                    "2020-01-01T00:04Z\tline\xe2\x80\xa8sep [t](\n"},
      {"hash at line start after a post", a + "2020-01-01T00:00Z\tone\n#" + b + "2020-01-01T00:00Z\ttwo\n"},
      // A line kept as it is is skipped from the tab after its timestamp:
      // what its first token would have changed must not matter.
      {"messages that begin unusually",
       a + "2020-01-01T00:00Z\t#tag first\n" + a + "2020-01-01T00:01Z\t1 digit first\n" + a +
           "2020-01-01T00:02Z\t`open code\n" + a + "2020-01-01T00:03Z\t\n" + a + "2020-01-01T00:04Z\t \n" + a +
           "2020-01-01T00:05Z\t\xc3\xa9t\xc3\xa9\n" + a + "2020-01-01T00:06Z\t\xff\n" + b +
           "2020-01-01T00:07Z\t\xe2\x80\xa8ls\n" + b + "2020-01-01T00:08Z\t# = x\n"},
      {"timestamps read token by token",
       a + "2020-01-01T00:00:00.000000000000000000000000000000001Z\tlong fraction\n" + a +
           "2020-01-01T00:00\xc3\xa9\tnot ASCII\n" + a + "2020-01-01T00:00Z \tblank\n" + a +
           "20201-01-01T00:00Z\tlong year\n" + a + "2020-01-01T0:00+05\tshort hour\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPiecesReadAsWhole(c.text, true);
  }
}

// Real feeds, read as registry texts as they stand (their lines mostly do
// not have the registry's columns), and joined into one registry whose
// authors' lines alternate.
TEST(ParseRegistryText, Corpus) {
  const std::filesystem::path dir = std::filesystem::path(TESSEL_SHARED_DIR) / "corpus";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus not present";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::vector<std::vector<std::string>> feeds;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::string text = Slurp(path);
    ExpectPiecesReadAsWhole(text);
    if (path.extension() != ".txt") continue;
    // The feed's lines with the registry's columns before them.
    std::vector<std::string> lines;
    const std::string cols = path.stem().string() + "\thttps://feeds.example/" + path.filename().string() + "\t";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') lines.push_back(cols + line + "\n");
    feeds.push_back(std::move(lines));
  }

  std::string joined = "# joined from the corpus feeds\n";
  for (size_t i = 0;; ++i) {
    bool any = false;
    for (const auto& lines : feeds)
      if (i < lines.size()) {
        joined += lines[i];
        any = true;
      }
    if (!any) break;
  }
  SCOPED_TRACE("joined corpus registry");
  ExpectPiecesReadAsWhole(joined);
}

// Posts read from a text in memory keep their line and build their
// elements on first need; threads that ask at once get the same elements,
// built once, and the text written in the meantime is the same.
TEST(ParseRegistryText, PendingLinesBuildOnce) {
  const std::string a = "alice\thttps://a.example/t.txt\t";
  std::string text = "# head\n";
  for (int i = 0; i < 200; ++i)
    text += a + "2020-01-01T00:" + std::to_string(10 + i % 50) + "Z\t(#subj) hi @<bob https://b.example/t.txt> #tag " +
            "[x](https://x.example/" + std::to_string(i) + ") `code` end\n";
  text += a + "2020-01-02T00:00Z\ta tab\there\n";       // read at once: a tab in the message
  text += a + "2020-01-03T00:00Z\tno final line feed";  // read at once: the text's last line
  StringReader sr(text);
  auto want = ParseRegistry(sr);
  ASSERT_TRUE(want.ok());

  for (int round = 0; round < 2; ++round) {
    auto got = ParseRegistryText(text);
    ASSERT_TRUE(got.ok());
    const types::Twts& twts = got.value()->Twts();
    ASSERT_EQ(twts.size(), 202u);
    for (size_t i = 0; i < twts.size(); ++i)
      EXPECT_EQ(twts[i]->AsRecord()->HasPendingMessage(), i < 200) << "post " << i;
    if (round == 0) {
      // Read once for a writer: the post keeps its line.
      const Twt* first = twts[0]->AsRecord();
      Ref<Twt> scratch;
      const Twt& once = first->MessageOnce(scratch);
      EXPECT_EQ(&once, scratch.get());
      EXPECT_EQ(once.LiteralText(), want.value()->Twts()[0]->AsRecord()->LiteralText());
      EXPECT_EQ(once.TagElems().size(), 2u);  // the subject's and #tag
      EXPECT_TRUE(first->HasPendingMessage());
      const Twt* last = twts[201]->AsRecord();
      EXPECT_EQ(&last->MessageOnce(scratch), last);
    }
    if (round == 1) {
      // Written first, without building anything.
      EXPECT_EQ(Written(*got.value()), Written(*want.value()));
      EXPECT_TRUE(twts[0]->AsRecord()->HasPendingMessage());
    }
    constexpr int kThreads = 8;
    std::vector<std::vector<const Elem*>> seen(kThreads);
    std::vector<std::string> texts(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
      threads.emplace_back([&, k] {
        for (const auto& t : twts) {
          const Twt* rec = t->AsRecord();
          if (k % 2) texts[k] += rec->LiteralText();
          for (const ElemRef& e : rec->Elems()) seen[k].push_back(e.get());
          if (k % 2 == 0) texts[k] += rec->LiteralText();
        }
      });
    for (auto& th : threads) th.join();
    for (int k = 1; k < kThreads; ++k) {
      EXPECT_EQ(seen[k], seen[0]) << "thread " << k;
      EXPECT_EQ(texts[k], texts[0]) << "thread " << k;
    }
    ExpectSameRegistry(*want.value(), *got.value());
    for (const auto& t : twts) EXPECT_FALSE(t->AsRecord()->HasPendingMessage());
  }
}


// A post that keeps its line writes it back without reading its elements;
// what it writes must be what the elements write once read. Messages are
// made of pieces that start, end or break elements (and ill-formed UTF-8,
// which is read as U+FFFD and so cannot be copied), under timestamps of
// several forms.
TEST(ParseRegistryText, KeptLinesWriteWhatTheirElementsWrite) {
  const std::vector<std::string> pieces = {
      "a", "word", " ", "  ", "\r", "\v", "@", "@<", "<", ">", "#", "#tag", "(", ")", "(#x)", "[", "]", "![", "!",
      "](", "=", ":", "://", "https", "https://a.example/p", "`", "```", "'", "\"", "\\", "+", "-", ".", ",",
      "\u2028", "\u00a0", "\u3000", "\xc3\xa9", "\xe4\xbd\xa0", "\xf0\x9f\x8c\xa7", "\xef\xbf\xbd",
      "@<bob https://b.example/t.txt>", "@bob@b.example", "[k=v]", "[x](https://x.example/)", "<https://l.example>",
      "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xbd", "\xf4\x90\x80\x80", "\x80"};
  const std::vector<std::string> stamps = {"2020-01-01T00:00:00Z", "2020-01-01T00:00Z", "2021-06-30T23:59:59.123456+02:00",
                                           "2022-02-02T02:02:02-0130", "2023-03-03T3:03:03Z"};
  std::vector<std::string> messages = {" ", "plain words only", "ends in space ", "\xe4\xbd"};
  uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<size_t>(seed >> 33);
  };
  for (int i = 0; i < 4000; ++i) {
    std::string m;
    for (size_t k = 0, n = 1 + next() % 8; k < n; ++k) m += pieces[next() % pieces.size()];
    messages.push_back(std::move(m));
  }
  std::string text;
  for (size_t i = 0; i < messages.size(); ++i)
    text += "n\thttps://n.example/t.txt\t" + stamps[i % stamps.size()] + "\t" + messages[i] + "\n";
  auto got = ParseRegistryText(text);
  ASSERT_TRUE(got.ok());
  StringReader sr(text);
  auto want = ParseRegistry(sr);
  ASSERT_TRUE(want.ok());
  const types::Twts& twts = got.value()->Twts();
  ASSERT_EQ(twts.size(), want.value()->Twts().size());
  size_t kept = 0;
  for (size_t i = 0; i < twts.size(); ++i) {
    const Twt* t = twts[i]->AsRecord();
    const bool pending = t->HasPendingMessage();
    kept += pending;
    const std::string fast = t->Literal(), fastText = t->LiteralText();
    (void)t->Elems();
    ASSERT_FALSE(t->HasPendingMessage());
    SCOPED_TRACE(::testing::PrintToString(t->Literal()));
    EXPECT_EQ(fast, t->Literal());
    EXPECT_EQ(fastText, t->LiteralText());
    EXPECT_EQ(fast, want.value()->Twts()[i]->AsRecord()->Literal());
  }
  EXPECT_GT(kept, twts.size() / 2);  // the copy was what was tested
}

}  // namespace
}  // namespace tessel
