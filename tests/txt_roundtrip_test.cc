// The text reader against real feeds: every feed reads, a registry built
// from their twt lines converts "txt" to "txt" byte for byte, and the post
// hashes of a feed that quotes its own hashes come out right.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tessel/tessel.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Root of the shared test data, fixed when the test is built. The fixture looks for its "feeds"
// directory before a test body runs, so the tests can take the directory as present.
const fs::path kCorpus = fs::path(TESSEL_SHARED_DIR) / "corpus";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted by path because a directory is iterated in no particular order; the registry text built
// from these files thus comes out the same on each run. With `ec` passed, a directory that can't
// be opened gives an empty list instead of an exception.
std::vector<fs::path> Feeds() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kCorpus / "feeds", ec))
    if (e.path().extension() == ".txt") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Splits at '\n' and drops it. A final newline adds no empty line, while an empty line in the
// middle is kept: "a\n\nb" gives "a", "" and "b". A '\r' stays part of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// The first value of "# key = value" in a feed, found without the reader.
std::string MetaValue(const std::string& text, const std::string& key) {
  // The key goes into the pattern unescaped, so it must hold no regex operators. The value is a
  // single run of non-space characters: "# nick = bob" gives "bob", while "# nick = bob b" does
  // not match and the search goes on.
  const std::regex re("^#\\s*" + key + "\\s*=\\s*(\\S+)\\s*$");
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, re)) return m[1];
  }
  return {};
}

// A timestamp the reader accepts, then a tab.
bool HasReadableStamp(const std::string& line) {
  // Static, so that the pattern is compiled once and not for each line. Seconds, fraction and zone
  // are optional and the hour may have one digit: "2024-05-01T9:30" and a tab will do, but the
  // same stamp followed by a space won't.
  static const std::regex re(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{1,2}:[0-9]{2}(:[0-9]{2})?(\\.[0-9]{1,9})?(Z|[-+][0-9]{2,4}(:[0-9]{2})?)?\t");
  return std::regex_search(line, re, std::regex_constants::match_continuous);
}

// A registry that fails to parse is reported here and gives an empty string, so the caller goes on
// to its own comparison.
std::string ConvertTxt(const std::string& in) {
  StringReader r(in);
  auto reg = ParseRegistry(r);
  EXPECT_TRUE(reg.ok());
  if (!reg.ok()) return {};
  StringWriter w;
  EXPECT_FALSE(reg.value()->WriteTo(w).err);
  return w.out;
}

class Corpus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kCorpus / "feeds")) GTEST_SKIP() << "no corpus at " << kCorpus;
  }
};

TEST_F(Corpus, EveryFeedReads) {
  for (const fs::path& p : Feeds()) {
    SCOPED_TRACE(p.filename().string());
    const std::string text = Slurp(p);
    auto tw = MakeRef<types::Twter>();
    tw->URI = MetaValue(text, "url");
    if (tw->URI.empty()) tw->URI = "https://feeds.example/" + p.filename().string();
    StringReader r(text);
    auto f = ParseTessel(r, tw);
    size_t stamped = 0;
    // Counts the expected posts without the reader's help, one for each line with a readable
    // stamp. Comment lines add nothing, since the pattern must start with a digit at the line's
    // first character.
    for (const std::string& line : Lines(text)) stamped += HasReadableStamp(line);
    if (stamped == 0) {
      // A feed whose timestamps are not followed by a tab has no twt, and
      // its lines that fail make it an erroneous feed.
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Text(), "erroneous feed detected");
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f.value()->Twts().size(), stamped);
  }
}

TEST_F(Corpus, RegistryRoundTripKeepsEveryTwtLine) {
  std::string registry, want = "\n";  // the empty preamble writes one blank line
  size_t kept = 0;
  for (const fs::path& p : Feeds()) {
    const std::string text = Slurp(p);
    std::string nick = MetaValue(text, "nick");
    if (nick.empty()) nick = p.stem().string();
    std::string url = MetaValue(text, "url");
    if (url.empty()) url = "https://feeds.example/" + p.filename().string();
    for (const std::string& line : Lines(text)) {
      // Only lines that could be twts go into the registry. One without a readable stamp is still
      // put into the input but not into `want`, so the comparison also checks that the reader
      // drops it.
      if (line.empty() || line[0] == '#') continue;
      const std::string row = nick + "\t" + url + "\t" + line + "\n";
      registry += row;
      if (HasReadableStamp(line)) {
        want += row;
        ++kept;
      }
    }
  }
  // Keeps the comparison from passing on an empty or nearly empty set of feeds.
  ASSERT_GT(kept, 20000u);
  const std::string once = ConvertTxt(registry);
  // Comparing inside EXPECT_TRUE keeps both whole texts out of the failure message; the loop below
  // then shows the first line that differs. If one text is just a prefix of the other, the sizes
  // are the only hint.
  EXPECT_TRUE(once == want) << "first conversion differs (" << once.size() << " vs " << want.size() << " bytes)";
  if (once != want) {
    const std::vector<std::string> got = Lines(once), exp = Lines(want);
    for (size_t i = 0; i < std::min(got.size(), exp.size()); ++i)
      if (got[i] != exp[i]) {
        ADD_FAILURE() << "line " << i << "\n got: " << got[i] << "\nwant: " << exp[i];
        break;
      }
  }
  EXPECT_TRUE(ConvertTxt(once) == once) << "second conversion differs";
}

TEST_F(Corpus, HashVectors) {
  const fs::path feedPath = kCorpus / "feeds" / "marado__public_html__twtxt-at-005c4e3.txt";
  const std::string text = Slurp(feedPath);
  auto tw = MakeRef<types::Twter>();
  tw->URI = MetaValue(text, "url");
  ASSERT_FALSE(tw->URI.empty());
  StringReader r(text);
  auto f = ParseTessel(r, tw);
  ASSERT_TRUE(f.ok()) << f.error().Text();

  std::ifstream vectors(kCorpus / "hash-vectors-real.jsonl");
  std::string line;
  int checked = 0;
  while (std::getline(vectors, line)) {
    if (line.empty()) continue;
    const auto v = nlohmann::json::parse(line);
    const std::string stamp = v.at("timestamp"), want = v.at("hash_v1");
    SCOPED_TRACE(stamp);
    Ref<types::Twt> match;
    // A vector names its post by the timestamp as written, so literals are compared and not
    // instants. Where posts share a stamp, the last one is taken.
    for (const auto& t : f.value()->Twts())
      if (t->AsRecord()->Timestamp()->Literal() == stamp) match = t;
    ASSERT_TRUE(match);
    EXPECT_EQ(match->Hash(), want);
    ++checked;
  }
  // A vectors file that can't be opened reads as no lines at all, which only this count would
  // notice.
  EXPECT_EQ(checked, 19);
}

}  // namespace
}  // namespace tessel
