/*
 * Runs parsing, host lookup and path joining over tables of literal addresses, including malformed
 * ones that must give an error or an empty string.
 */
#include "tessel/url.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(URL, Parse) {
  const struct {
    std::string in;
    bool ok;
    std::string scheme, host, port, path;
    bool authority;
  } cases[] = {
      {"https://b.example:8080/a/b.txt?q=1#f", true, "https", "b.example", "8080", "/a/b.txt", true},
      {"http://[2001:db8::1]/x", true, "http", "2001:db8::1", "", "/x", true},
      {"", true, "", "", "", "", false},
      {"twtxt.txt", true, "", "", "", "twtxt.txt", false},
      {"//h.example/p", true, "", "h.example", "", "/p", true},
      {"https://b.example/a%20b", true, "https", "b.example", "", "/a b", true},
      {"http://bad host/", false, "", "", "", "", false},
      {"https://b.example/\x01", false, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseURL(c.in);
    // A mismatch ends the whole test, not just this row, so value() below is reached only after a
    // successful parse.
    ASSERT_EQ(r.ok(), c.ok);
    // Checked before the failed rows are skipped, so URLHost must also return empty for addresses
    // that ParseURL refuses.
    EXPECT_EQ(URLHost(c.in), c.host);
    if (!c.ok) {
      EXPECT_FALSE(r.error().Text().empty());
      continue;
    }
    const URL& u = *r.value();
    EXPECT_EQ(u.String(), c.in);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.has_authority, c.authority);
  }
}

// Each ".." removes the last segment before it: "/u/twtxt.txt" with ".." and "old.txt" gives
// "/u/old.txt". In "/u/./v/" the "." vanishes, and two ".." then remove "v" and "u", leaving "/".
TEST(URL, JoinPath) {
  const struct {
    std::string base, rel1, rel2, want;
  } cases[] = {
      {"https://b.example/u/twtxt.txt", "..", "old.txt", "https://b.example/u/old.txt"},
      {"https://b.example/u/", "a", "b/", "https://b.example/u/a/b/"},
      {"https://b.example/u/./v/", "..", "..", "https://b.example/"},
      {"https://b.example", "..", "x", "https://b.example/x"},
      {"https://b.example/u/twtxt.txt", "..", "a file.txt", "https://b.example/u/a%20file.txt"},
      {"a/b", "..", "c", "a/c"},
      {"http://bad host/", "..", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.rel1 + " " + c.rel2);
    EXPECT_EQ(JoinURLPath(c.base, c.rel1, c.rel2), c.want);
  }
}

}  // namespace
}  // namespace tessel
