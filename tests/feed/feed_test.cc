// tessel-feed as a process: the hashes it prints against published
// vectors, its JSON Lines against its hashes on real feeds, its renderings
// and html documents, and its exit statuses and messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/html_check.h"
#include "tests/process.h"

namespace {

namespace fs = std::filesystem;

// The corpus lies outside the sources and may be absent; the tests that need it then skip.
const std::string kFeeds = std::string(TESSEL_SHARED_DIR) + "/corpus/feeds";
// One JSON object a line, with the source, timestamp, text and hash_v1 of a twt, and for some a
// hash_v2.
const std::string kVectors = std::string(TESSEL_SHARED_DIR) + "/corpus/hash-vectors-real.jsonl";

using tessel::testing::Outcome;
using tessel::testing::WriteTemp;

// Runs tessel-feed with `args` and standard input read from `in_path`.
Outcome Feed(const std::vector<std::string>& args, const std::string& in_path) {
  return tessel::testing::RunProcess(TESSEL_FEED_BIN, args, in_path);
}

// "hash<TAB>line<LF>" records: the twt line (without its line feed) to its hash.
std::map<std::string, std::string> HashesByLine(const std::string& out) {
  // The record is cut at its first tab only, since the twt line has a tab of its own after the
  // timestamp: "h<TAB>time<TAB>hi" maps "time<TAB>hi" to "h". Of two records with the same line
  // the last one stays.
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string rec; std::getline(in, rec);) {
    const size_t tab = rec.find('\t');
    m[rec.substr(tab + 1)] = rec.substr(0, tab);
  }
  return m;
}

// A final line feed adds no empty item, so "a\nb\n" gives two lines and empty output gives none.
// The corpus tests rely on this to count twts.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST(TesselFeed, HashesOfARealFeedMatchThePublishedVectors) {
  const std::string feed = kFeeds + "/marado__public_html__twtxt-at-005c4e3.txt";
  if (!fs::exists(feed) || !fs::exists(kVectors)) GTEST_SKIP() << "no ../shared corpus";
  // Fetched from a mirror: the hashes use the address the feed announces.
  const std::string mirror = "https://mirror.example/marado.txt";
  // One run for each way to pick the form: the first by default, the second with --v2, and by the
  // time of each twt with --auto.
  const Outcome v1 = Feed({"hash", mirror}, feed), v2 = Feed({"hash", "--v2", mirror}, feed),
                byCreation = Feed({"hash", "--auto", mirror}, feed);
  ASSERT_EQ(v1.status, 0) << v1.err;
  ASSERT_EQ(v2.status, 0) << v2.err;
  EXPECT_EQ(byCreation.out, v1.out);  // every twt of this feed predates the second form
  const auto h1 = HashesByLine(v1.out), h2 = HashesByLine(v2.out);
  std::ifstream vectors(kVectors);
  int checked = 0;
  for (std::string rec; std::getline(vectors, rec);) {
    const auto v = nlohmann::json::parse(rec);
    // The vectors cover more than one feed. The source of those wanted here holds the same
    // "@005c4e3" that ends the feed's file name.
    if (v["source"].get<std::string>().find("@005c4e3") == std::string::npos) continue;
    // Puts the feed line back together, as this is the key HashesByLine uses.
    const std::string line = v["timestamp"].get<std::string>() + "\t" + v["text"].get<std::string>();
    SCOPED_TRACE(line);
    // Stops here when the line is missing, since at() below would throw.
    ASSERT_EQ(h1.count(line), 1u);
    EXPECT_EQ(h1.at(line), v["hash_v1"].get<std::string>());
    if (v.contains("hash_v2")) {
      EXPECT_EQ(h2.at(line), v["hash_v2"].get<std::string>());
    }
    ++checked;
  }
  // The exact count keeps the loop from passing without comparing anything, as when no source
  // matches the filter.
  EXPECT_EQ(checked, 19);
}

// Both twts are dated July 2026 or later, so --auto must give the 12-character second form, where
// the older feed above gets the 7-character first form.
TEST(TesselFeed, SecondFormVectors) {
  const struct {
    std::string url, line, v1, v2;
  } cases[] = {
      {"https://example.com/twtxt.txt", "2026-07-01T00:00:00Z\tHello World!", "j5uwzcq", "myzxbwxktuvs"},
      {"https://example.com/hugo", "2026-12-28T14:00:00+01:00\t(#1234567890ab) Sounds good!", "qjqa4nq",
       "v4yu3xmr65z7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The feed announces the same address as the command line gives, so the hash does not depend
    // on which of the two is used.
    const std::string in = WriteTemp("v2", "# url = " + c.url + "\n" + c.line + "\n");
    EXPECT_EQ(Feed({"hash", c.url}, in).out, c.v1 + "\t" + c.line + "\n");
    EXPECT_EQ(Feed({"hash", "--v2", c.url}, in).out, c.v2 + "\t" + c.line + "\n");
    EXPECT_EQ(Feed({"hash", "--auto", c.url}, in).out, c.v2 + "\t" + c.line + "\n");
  }
}

// Runs json and hash on each feed and compares them twt by twt: equal counts, the keys in a fixed
// order and equal hashes.
TEST(TesselFeed, JSONOfEveryCorpusFeedAgreesWithItsHashes) {
  if (!fs::exists(kFeeds)) GTEST_SKIP() << "no ../shared corpus";
  static const char* const kKeys[] = {"twter",   "text",    "created",  "markdownText", "hash",
                                      "tags",    "subject", "mentions", "links"};
  int feeds = 0;
  for (const auto& entry : fs::directory_iterator(kFeeds)) {
    if (entry.path().extension() != ".txt") continue;
    SCOPED_TRACE(entry.path().filename().string());
    // Both commands get the same made-up address, because the address is part of what is hashed.
    const std::string url = "https://example.org/" + entry.path().filename().string();
    const Outcome json = Feed({"json", url}, entry.path()), hashes = Feed({"hash", url}, entry.path());
    ASSERT_EQ(json.status, hashes.status) << json.err;
    // A corpus feed may be refused, but then by both commands alike, with status 1 and a message
    // that names the line. It does not count towards the feeds that were read.
    if (json.status != 0) {
      EXPECT_EQ(json.status, 1);
      EXPECT_EQ(json.err.rfind("erroneous feed detected: line ", 0), 0u) << json.err;
      continue;
    }
    const auto objects = Lines(json.out), records = Lines(hashes.out);
    ASSERT_EQ(objects.size(), records.size());
    for (size_t i = 0; i < objects.size(); ++i) {
      // ordered_json keeps the keys as they were written, where plain json would sort them and
      // hide a wrong order. With exceptions turned off, a line that does not parse gives a value
      // that is no object, and the next check prints it.
      const auto obj = nlohmann::ordered_json::parse(objects[i], nullptr, false);
      ASSERT_TRUE(obj.is_object()) << objects[i];
      size_t k = 0;
      for (const auto& [key, value] : obj.items()) {
        (void)value;
        // Guards the index into kKeys against an object with too many keys; the check after the
        // loop finds one with too few.
        ASSERT_LT(k, std::size(kKeys));
        EXPECT_EQ(key, kKeys[k++]);
      }
      EXPECT_EQ(k, std::size(kKeys));
      EXPECT_EQ(obj["hash"].get<std::string>(), records[i].substr(0, records[i].find('\t')));
    }
    ++feeds;
  }
  // An empty directory, or a reader that refuses nearly all feeds, must not pass.
  EXPECT_GT(feeds, 10);
}

// The first twt holds a subject, markdown, a raw tag and a mention. The second has a timestamp
// without seconds in another zone, and U+2028 as its line break.
const std::string kRenderFeed =
    "# nick = alice\n"
    "# url = https://a.example/twtxt.txt\n"
    "2026-01-01T00:00:00Z\t(#abc) **hi** <b> @<bob https://b.example/twtxt.txt>\n"
    "2026-01-02T00:00+01:00\tone\u2028two\n";

// Each record begins with the twt's timestamp as written.
TEST(TesselFeed, Renderings) {
  const std::string in = WriteTemp("render", kRenderFeed);
  // In both forms a blank line stands between records and none after the last, and U+2028 comes
  // out as a line feed. They differ in the mention: text keeps it as written, markdown turns it
  // into a link. The raw <b> stays as it is in both.
  const struct {
    const char* cmd;
    std::string want;
  } cases[] = {
      {"text",
       "2026-01-01T00:00:00Z\t(#abc) **hi** <b> @<bob https://b.example/twtxt.txt>\n\n"
       "2026-01-02T00:00+01:00\tone\ntwo\n"},
      {"markdown",
       "2026-01-01T00:00:00Z\t(#abc) **hi** <b> [@bob](https://b.example/twtxt.txt)\n\n"
       "2026-01-02T00:00+01:00\tone\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const Outcome o = Feed({c.cmd, "https://a.example/twtxt.txt"}, in);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
  }
}

// One document: a charset, no script, one <article> per twt that begins
// with its time, and the twt's message rendered.
TEST(TesselFeed, HTMLDocument) {
  const Outcome o = Feed({"html", "https://a.example/twtxt.txt"}, WriteTemp("html", kRenderFeed));
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string& d = o.out;
  // rfind with position 0 only looks at the start of the string, so this is a test for a prefix.
  EXPECT_EQ(d.rfind("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u) << d;
  EXPECT_NE(d.find("<title>alice</title>"), std::string::npos) << d;
  EXPECT_EQ(d.find("<script"), std::string::npos);
  // The three closing tags with their line feeds are 8 characters each, 24 together.
  EXPECT_EQ(d.substr(d.size() - 24), "</main>\n</body>\n</html>\n");
  // The first article is given whole: the twt's hash is its id and the target of its own link, and
  // the subject (#abc) is not part of the paragraph. The second starts at its time, so its hash is
  // not fixed here. There the datetime attribute has the seconds filled in, while the visible text
  // stays as written.
  const std::string articles[] = {
      "<article id=\"rkx7fua\">\n<header><a href=\"#rkx7fua\"><time datetime=\"2026-01-01T00:00:00Z\">"
      "2026-01-01T00:00:00Z</time></a></header>\n"
      "<p><strong>hi</strong> &lt;b&gt; <a href=\"https://b.example/twtxt.txt\">@bob</a></p>\n</article>\n",
      "<time datetime=\"2026-01-02T00:00:00+01:00\">2026-01-02T00:00+01:00</time></a></header>\n"
      "<p>one<br>\ntwo</p>\n</article>\n",
  };
  // Each search starts where the last match ended, so the articles must also come in the feed's
  // order.
  size_t at = 0;
  for (const std::string& a : articles) {
    const size_t found = d.find(a, at);
    ASSERT_NE(found, std::string::npos) << a << "\nin\n" << d;
    at = found + a.size();
  }
  size_t count = 0;
  // A '<' from a post is written as &lt;, so only real tags are counted.
  for (size_t p = d.find("<article "); p != std::string::npos; p = d.find("<article ", p + 1)) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(tessel::testing::HTMLFaults(d, true), "");
}

// The feed's nick and address reach the page's head: escaped, and the
// address linked only when it runs nothing.
TEST(TesselFeed, HTMLDocumentHead) {
  // The nick heads the page with the address below it; without a nick the address takes its place.
  // The last case must show the javascript: address as plain text, with no link around it.
  const struct {
    const char* name;
    std::string nick, url, want;
  } cases[] = {
      {"nick with markup", "<b>\"x'", "https://x.example/a?b=1&c=2",
       "<header><h1>&lt;b&gt;&quot;x&#39;</h1><p><a href=\"https://x.example/a?b=1&amp;c=2\">"
       "https://x.example/a?b=1&amp;c=2</a></p></header>"},
      {"no nick: the address heads the page", "", "https://x.example/t.txt",
       "<header><h1><a href=\"https://x.example/t.txt\">https://x.example/t.txt</a></h1></header>"},
      {"script address", "", "javascript:alert(1)", "<header><h1>javascript:alert(1)</h1></header>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty nick leaves its line out altogether. The feed announces no address, so the one on
    // the page is that of the command line.
    const std::string feed = (c.nick.empty() ? "" : "# nick = " + c.nick + "\n") + "2026-01-01T00:00:00Z\thi\n";
    const Outcome o = Feed({"html", c.url}, WriteTemp("head", feed));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(c.want), std::string::npos) << o.out;
    EXPECT_EQ(tessel::testing::HTMLFaults(o.out, true), "");
  }
}

// Every corpus feed that reads makes a document with an article per twt
// and nothing a page must not get.
TEST(TesselFeed, HTMLOfEveryCorpusFeed) {
  if (!fs::exists(kFeeds)) GTEST_SKIP() << "no ../shared corpus";
  int feeds = 0;
  for (const auto& entry : fs::directory_iterator(kFeeds)) {
    if (entry.path().extension() != ".txt") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string url = "https://example.org/" + entry.path().filename().string();
    const Outcome html = Feed({"html", url}, entry.path()), hashes = Feed({"hash", url}, entry.path());
    ASSERT_EQ(html.status, hashes.status) << html.err;
    // The json test above already checks the message of a refused feed, so here it is enough that
    // both commands refuse it.
    if (html.status != 0) continue;
    size_t articles = 0;
    for (size_t p = html.out.find("<article "); p != std::string::npos; p = html.out.find("<article ", p + 1))
      ++articles;
    // hash prints one line per twt, which gives the number of articles to expect.
    EXPECT_EQ(articles, Lines(hashes.out).size());
    EXPECT_EQ(tessel::testing::HTMLFaults(html.out, true), "");
    ++feeds;
  }
  EXPECT_GT(feeds, 10);
}

// Help that was asked for goes to standard output with status 0; the usage errors below print
// theirs to standard error with status 2.
TEST(TesselFeed, Help) {
  const Outcome o = Feed({"--help"}, WriteTemp("none", ""));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("usage: tessel-feed hash", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("tessel-feed html URL\n"), std::string::npos);
}

// Status 0 means success, 1 a feed or address that cannot be used, and 2 a wrong command line.
TEST(TesselFeed, ExitStatus) {
  const std::string good = WriteTemp("good", "2026-01-01T00:00:00Z\thi\n");
  // The line ends straight after the timestamp, where the reader needs a tab.
  const std::string broken = WriteTemp("broken", "2026-01-01T00:00\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    int status;
    // Only the start of the message is compared, so the usage text can grow. An empty string
    // matches any message, which leaves the wording for a bad address open.
    std::string errStart;
  } cases[] = {
      {"ok", {"hash", "https://x.example/twtxt.txt"}, good, 0, ""},
      {"no arguments", {}, good, 2, "usage: "},
      {"unknown command", {"dump", "https://x.example/"}, good, 2, "tessel-feed: unknown command \"dump\"\nusage: "},
      {"help with more", {"--help", "json"}, good, 2, "usage: "},
      {"unknown hash option", {"hash", "--v3", "https://x.example/"}, good, 2, "usage: "},
      {"option of another command", {"json", "--v2", "https://x.example/"}, good, 2, "usage: "},
      {"missing address", {"json"}, good, 2, "usage: "},
      {"extra argument", {"text", "https://x.example/", "more"}, good, 2, "usage: "},
      {"feed that does not read", {"json", "https://x.example/"}, broken, 1,
       "erroneous feed detected: line 1: error parsing digit: expected current TAB, found NL\n"},
      {"address that is no URL", {"hash", "http://[bad"}, good, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed(c.args, c.in);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err.substr(0, c.errStart.size()), c.errStart);
    // A failed run must leave standard output empty, so that a caller never takes part of a result
    // for a whole one.
    if (c.status != 0) {
      EXPECT_EQ(o.out, "");
    }
  }
}

}  // namespace
