/*
 * Checks the hash from the bare digest up to whole posts: the encoding and the clamped length
 * first, then fixed vectors, posts without author or time, the parts of time and author that enter
 * the payload, and the cache. ParseStamp and Post turn a vector's three strings into a post, so an
 * expected hash also depends on the time being read with its offset intact.
 */
#include "tessel/hash.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

#include "tessel/ast.h"

namespace tessel {
namespace {

// Parses the "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)" form the vectors use.
bool ParseStamp(const std::string& s, Time& out) {
  int y, mo, d, h, mi, sec;
  int n = 0;
  // %n stores how many characters were read, 19 for a full stamp, and is not counted in the
  // result, hence 6.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) return false;
  size_t i = static_cast<size_t>(n);
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    // Weight of the first digit in nanoseconds: .25 gives 200000000 + 50000000. After nine digits
    // scale reaches 0, so further ones add nothing.
    int64_t scale = 100000000;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, scale /= 10)
      nanos += (s[i] - '0') * scale;
  }
  Zone z;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-')) {
    const int oh = std::stoi(s.substr(i + 1, 2)), om = std::stoi(s.substr(i + 4, 2));
    // -05:30 gives -(5 * 3600 + 30 * 60) = -19800; the sign covers the minutes too.
    z = Zone{"", (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60)};
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  out = Time::FromCivil(y, mo, d, h, mi, sec, nanos, z);
  return true;
}

Ref<Twt> Post(const std::string& uri, const std::string& stamp, const std::string& text) {
  types::Twter who;
  who.URI = uri;
  Time t;
  EXPECT_TRUE(ParseStamp(stamp, t)) << stamp;
  return NewTwt(who, NewDateTime(t, stamp), {NewText(text)});
}

TEST(Hash, DigestEncoding) {
  const std::string full = HashFull("abc");
  EXPECT_EQ(full.size(), 52u);
  EXPECT_EQ(full.substr(45), "2gvemmq");
  EXPECT_EQ(hash("abc", {7, false}), "2gvemmq");
  // The last group carries a single bit of the digest.
  for (const char* s : {"", "a", "abc", "twtxt"}) {
    const char last = HashFull(s).back();
    // 256 bits are 51 groups of five and one bit over; moved to the top of its group, that bit
    // selects index 0 or 16.
    EXPECT_TRUE(last == 'a' || last == 'q') << s;
  }
}

TEST(Hash, LengthIsClamped) {
  const std::string full = HashFull("abc");
  const struct {
    int length;
    std::string want;
  } cases[] = {{0, ""}, {1, full.substr(51)}, {52, full}, {53, full}, {-3, ""}, {1000, full}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(hash("abc", {c.length, false}), c.want);
  }
}

TEST(Hash, PublishedVectors) {
  const struct {
    const char *uri, *stamp, *text, *want;
  } cases[] = {
      {"https://example.com/twtxt.txt", "2025-04-29T12:00:00Z", "Hello World!", "om5qesa"},
      {"https://twtxt.net/twtxt.txt", "2024-12-31T23:59:59Z", "Happy New Year!", "jcezvlq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Post(c.uri, c.stamp, c.text)->Hash(), c.want);
  }
}

TEST(Hash, EmptyPost) {
  // No author address and no time leave the payload that the check on the bare hash function
  // spells out.
  auto t = NewTwt({}, nullptr, {});
  EXPECT_EQ(t->Hash(), "6zjn24a");
  EXPECT_EQ(hash("\n0001-01-01T00:00:00Z\n", {}), "6zjn24a");
  auto bare = MakeRef<Twt>(nullptr);  // no author record at all
  EXPECT_EQ(bare->Hash(), "6zjn24a");
}

TEST(Hash, RealTwts) {
  std::ifstream in(std::string(TESSEL_SHARED_DIR) + "/corpus/hash-vectors-real.jsonl");
  if (!in) GTEST_SKIP() << "corpus not present";
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    SCOPED_TRACE(j.at("timestamp").get<std::string>());
    auto t = Post(j.at("feed_url"), j.at("timestamp"), j.at("text"));
    EXPECT_EQ(t->Hash(), j.at("hash_v1").get<std::string>());
    ++n;
  }
  // Keeps an empty corpus file from passing unnoticed.
  EXPECT_GT(n, 0);
}

TEST(Hash, TimeAndAuthorInputs) {
  // Fractions are not hashed; the offset is, but not the zone's name.
  const Time base = Time::FromCivil(2024, 5, 1, 10, 0, 0, 0, Zone{"UTC", 0});
  auto hashAt = [](Time t, types::Twter who = {}) {
    return NewTwt(who, NewDateTime(t, ""), {NewText("x")})->Hash();
  };
  EXPECT_EQ(hashAt(base), hashAt(Time::FromUnix(base.Unix(), 123456789)));
  EXPECT_NE(hashAt(base), hashAt(base.In(Zone{"CEST", 7200})));
  EXPECT_EQ(hashAt(base.In(Zone{"CEST", 7200})), hashAt(base.In(Zone{"EET", 7200})));

  types::Twter a, b;
  a.URI = "https://a.example/twtxt.txt";
  b.URI = "https://b.example/twtxt.txt";
  // HashingURI takes the place of URI in the payload, so b hashes as a does.
  b.HashingURI = a.URI;
  EXPECT_EQ(hashAt(base, a), hashAt(base, b));
}

TEST(Hash, Caching) {
  auto t = Post("https://example.com/twtxt.txt", "2025-04-29T12:00:00Z", "Hello World!");
  // The first form keeps the end of the encoding, so the 11 characters finish with the usual 7.
  // All 11 go into the cache.
  const std::string h11 = t->Hash({types::HashLength(11)});
  EXPECT_EQ(h11.size(), 11u);
  EXPECT_EQ(h11.substr(4), "om5qesa");
  EXPECT_EQ(t->Hash(), h11);  // the cache wins over the length
  // NoCache skips the read but not the write: the 7 characters replace the cached 11.
  EXPECT_EQ(t->Hash({types::HashNoCache()}), "om5qesa");
  EXPECT_EQ(t->CachedHash(), "om5qesa");
  // A stale cache is returned until asked not to.
  t->append(NewText(" again"));
  EXPECT_EQ(t->Hash(), "om5qesa");
  EXPECT_NE(t->Hash({types::HashNoCache()}), "om5qesa");
  // An empty result leaves the post without a cached hash.
  auto u = Post("https://example.com/twtxt.txt", "2025-04-29T12:00:00Z", "Hello World!");
  EXPECT_EQ(u->Hash({types::HashLength(0)}), "");
  EXPECT_EQ(u->Hash(), "om5qesa");
}

}  // namespace
}  // namespace tessel
