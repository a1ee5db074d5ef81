// A registry text in memory is read line by line, the lines of the usual
// shape straight from their bytes: what that gives must be, field for
// field, what the lexer and parser give reading the same text from a
// stream.
#include "tessel/registry_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tessel/author_pool.h"
#include "tessel/done_teller.h"
#include "tests/corpus.h"

namespace tessel {
namespace {

// Everything a reader hands on, written out: the comments; for each post
// its author record (numbered in the order the posts bring them), the
// record's fields, the position, whether it keeps its line, what it writes
// without building its elements, and then its elements and timestamp
// once built; the records that start an author's posts.
std::string Describe(const RegistryLines& lines) {
  std::string out;
  for (const Ref<Comment>& c : lines.comments) out += "comment " + ::testing::PrintToString(c->String()) + "\n";
  std::map<const types::Twter*, size_t> records;
  const auto record = [&records](const Ref<types::Twter>& t) {
    return std::to_string(records.try_emplace(t.get(), records.size()).first->second);
  };
  for (const Ref<types::Twt>& post : lines.twts) {
    const Twt* t = post->AsRecord();
    if (!t) {
      out += "not a record\n";
      continue;
    }
    const Ref<types::Twter>& w = t->TwterRef();
    out += "post by " + record(w) + " " + ::testing::PrintToString(w->Nick) + " " +
           ::testing::PrintToString(w->URI) + " " + ::testing::PrintToString(w->URL) + " at " +
           std::to_string(t->FilePos()) + (t->HasPendingMessage() ? " kept" : "") +
           (t->PendingHasNoLineFeed() ? " no-lf" : "") + "\n";
    std::string stamp, kept;
    t->AppendStamp(stamp);
    const bool writes = t->AppendKeptLiteral(kept);
    out += "  stamp " + ::testing::PrintToString(stamp) + (writes ? " writes " + ::testing::PrintToString(kept) : "") +
           "\n";
    for (const ElemRef& e : t->Elems())
      out += "  elem " + std::to_string(static_cast<int>(e->Kind())) + " " + ::testing::PrintToString(e->Literal()) +
             "\n";
    const Ref<DateTime>& dt = t->Timestamp();
    out += "  time " + (dt ? ::testing::PrintToString(dt->Literal()) + " " + std::to_string(dt->Instant().Unix()) + " " + dt->Instant().ZoneName() : "none") +
           " literal " + ::testing::PrintToString(t->Literal()) + "\n";
  }
  out += "first of their records:";
  for (const Ref<types::Twter>& t : lines.firstAuthors) out += " " + record(t);
  return out + "\n";
}

// The lexer and parser reading `text` from a stream, as the reader of a
// registry that is not in memory does, with `text` given for the posts to
// keep their lines.
RegistryLines ReadParsed(std::string_view text, int64_t offset, parallel::AuthorPool* pool = nullptr) {
  RegistryLines out;
  StringReader r(text);
  EXPECT_FALSE(ReadRegistryLines(r, offset, out, text, pool));
  return out;
}

RegistryLines ReadDirect(std::string_view text, int64_t offset, parallel::AuthorPool* pool = nullptr) {
  RegistryLines out;
  const DoneWith none;
  const parallel::DoneTeller teller(text, none);
  parallel::DoneTeller::Range told(teller, 0, text.size());
  ReadRegistryText(text, offset, out, told, pool);
  return out;
}

void ExpectSameAsParsed(std::string_view text) {
  for (const int64_t offset : {int64_t{0}, int64_t{4097}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    EXPECT_EQ(Describe(ReadDirect(text, offset)), Describe(ReadParsed(text, offset)));
  }
  // Records from a pool are the pool's, one per nick and URI either way.
  parallel::AuthorPool direct, parsed;
  EXPECT_EQ(Describe(ReadDirect(text, 0, &direct)), Describe(ReadParsed(text, 0, &parsed)));
  EXPECT_EQ(direct.Size(), parsed.Size());
}

// Lines made of pieces that the line reader must either read as the parser
// does or leave to it: columns that are empty, not UTF-8, hold a NUL, a
// carriage return, a "#" or a BOM; timestamps of every written form, at
// and past the years a line can hold, and ones only the lexer's tokens
// read; messages that are empty, hold a tab, a NUL or carriage returns,
// or begin with what changes the lexer's mode; every line end.
std::string AwkwardLines(uint64_t seed, size_t count) {
  const std::vector<std::string> nicks = {"alice", "", "bob", "#hash", "2digit", "b\xc3\xa9", "\xff", "\xef\xbb\xbf" "bom",
                                          "a b", "cr\r", std::string("n\0l", 3), "x@y.example", ".", "\xc3", "ls\u2028", "#", " "};
  const std::vector<std::string> urls = {"https://a.example/t.txt", "", "https://b.example/t.txt", "x y", "\xff",
                                         std::string("n\0l", 3), "#", "\r", "\xc3\xbc", "gopher://g.example/1/t"};
  const std::vector<std::string> stamps = {
      "2020-01-01T00:00:00Z",        "2021-06-30T23:59:59.123456789+02:00", "2022-02-02T02:02:02-01:30",
      "2020-01-01T00:00Z",           "2020-01-01T1:02:03Z",                 "2020-01-01T00:00:00.5Z",
      "2020-01-01T00:00:00+0530",    "2020-01-01T00:00:00+05",              "2020-01-01T00:00:00",
      "0000-01-01T00:00:00Z",        "0000-01-01T00:00:00+01:00",           "0001-01-01T00:00:00+01:00",
      "9990-12-31T23:59:59Z",        "9991-01-01T00:00:00Z",                "9999-12-31T23:59:59-01:00",
      "9999-12-31T23:59:59+01:00",   "2020-13-45T99:99:99Z",                "2020-01-01T00:00:00+99:99",
      "2020-01-01T00:00:00.1234567890Z", "2020-01-01T00:00:00.Z",           "2020-01-01",
      "2020-01-01T00:00:00Z ",       "20201-01-01T00:00Z",                  "2020-1-01T00:00Z",
      "2020-01-01t00:00:00Z",        "2020-01-01T00:00:00z",                "",
      "x",                           "#1",                                  "2020-01-01T00:00:00\xc3\xa9"};
  const std::vector<std::string> messages = {
      "hello world", "", " ", "a\tb", std::string("n\0l", 3), "cr\r", "\r", "\r\r", "#tag first", "1 digit first",
      "@<a https://a.example/t.txt> hi", "\xff bad", "cut \xe4\xbd", "\u2028ls", "`open code", "https://x.example/ ok",
      "(#subj) text", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\xa7", "# = x", "trailing space "};
  const std::vector<std::string> ends = {"\n", "\n", "\n", "\r\n", "\r\r\n"};
  uint64_t s = seed;
  const auto pick = [&s](const auto& v) -> const auto& {
    s = s * 6364136223846793005u + 1442695040888963407u;
    return v[(s >> 33) % v.size()];
  };
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Mostly one odd piece among usual ones.
    const size_t odd = (s >> 20) % 6;
    text += odd == 0 ? pick(nicks) : nicks[0];
    text += odd == 5 ? "" : "\t";
    text += odd == 1 ? pick(urls) : urls[0];
    text += "\t";
    text += odd == 2 ? pick(stamps) : stamps[(s >> 40) % 3];
    text += odd == 3 && (s & 1) ? " " : "\t";
    text += odd == 4 ? pick(messages) : messages[0];
    text += pick(ends);
    if (i % 97 == 0) text += "# comment = " + std::to_string(i) + "\n";
    if (i % 89 == 0) text += "\n";
    s = s * 6364136223846793005u + 1442695040888963407u;
  }
  return text;
}

TEST(ReadRegistryText, SameAsParsed) {
  const std::string a = "alice\thttps://a.example/t.txt\t";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"preamble and posts", "# head\n# nick = reg\n\n" + a + "2020-01-01T00:00:00Z\tone\n" + a +
                                 "2020-01-01T00:01:00Z\ttwo\n# mid\n"},
      {"no final line feed", a + "2020-01-01T00:00:00Z\tone\n" + a + "2020-01-01T00:01:00Z\tlast"},
      {"cut rune at the end", a + "2020-01-01T00:00:00Z\tone\n" + a + "2020-01-01T00:01:00Z\tlast \xe4\xbd"},
      {"only a line feed", "\n"},
      {"a comment without line feed", "# end"},
      {"columns only", "alice\n" + a + "\n" + "alice\thttps://a.example/t.txt\n\t\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsParsed(c.text);
  }
}

// Every awkward line alone (the text's only line, with and without its
// line feed), then many of them together, where the stream's blocks cut
// timestamps and messages anywhere.
TEST(ReadRegistryText, AwkwardLinesSameAsParsed) {
  const std::string lines = AwkwardLines(7, 3000);
  size_t b = 0;
  while (b < lines.size()) {
    const size_t lf = lines.find('\n', b);
    const size_t e = lf == std::string::npos ? lines.size() : lf + 1;
    const std::string_view line = std::string_view(lines).substr(b, e - b);
    SCOPED_TRACE(::testing::PrintToString(std::string(line)));
    ExpectSameAsParsed(line);
    ExpectSameAsParsed(line.substr(0, line.size() - 1));
    b = e;
    if (::testing::Test::HasFailure()) return;
  }
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExpectSameAsParsed(AwkwardLines(seed, 20000));
  }
}

TEST(ReadRegistryText, CorpusSameAsParsed) {
  const std::string text = testing::CorpusRegistryText();
  if (text.empty()) GTEST_SKIP() << "corpus not present";
  ExpectSameAsParsed(text);
  // The feeds as they stand: mostly lines without the registry's columns.
  std::string feeds;
  for (const auto& e : std::filesystem::directory_iterator(testing::CorpusFeedDir()))
    if (e.path().extension() == ".txt") feeds += testing::Slurp(e.path());
  ExpectSameAsParsed(feeds);
}

}  // namespace
}  // namespace tessel
