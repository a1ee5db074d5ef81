/*
 * Tests the address functions with tables of exact results, then compares the parser-free host
 * scan with Boost.URL on generated strings. ParserHost is the yardstick: it calls the library
 * directly, so the shortcut inside ParseURIHost is never measured against itself. The comparison
 * is one-sided for PlainURIHost, which may decline an address that the parser accepts, but must
 * agree wherever it answers.
 */
#include "types/uri.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cstdint>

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
    ASSERT_EQ(r.ok(), c.ok);
    // Checked before the failure branch on purpose: a refused address must give an empty host,
    // which is what its row holds.
    EXPECT_EQ(types::URIHost(c.in), c.host);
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

// The third row cancels its whole path: u and v are pushed and both ".." pop them, which leaves
// the lone root that JoinURIPath writes out by hand. The row "a/b" shows that a base without an
// authority stays relative.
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
    EXPECT_EQ(types::JoinURIPath(c.base, c.rel1, c.rel2), c.want);
  }
}

// The host as the URL parser alone gives it; false when it does not parse.
bool ParserHost(std::string_view s, std::string& host) {
  // The same library call that ParseURIHost falls back on, but with no exception caught, so a
  // throw would fail the test. A reference without an authority counts as parsed, with an empty
  // host.
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
  if (!r) return false;
  host = r->has_authority() ? r->host_address() : std::string();
  return true;
}

TEST(URL, PlainHostIsTheParsersHost) {
  const struct {
    const char* in;
    const char* host;  // null: not of the plain form
  } cases[] = {
      {"https://a.example/twtxt.txt", "a.example"},
      {"http://A-b_c~d.Example:8080/x?y=1#z", "A-b_c~d.Example"},
      {"gopher+tls://h", "h"},
      {"https://h:/p", "h"},
      {"https://h/%41%2f", "h"},
      {"https://h/a#b#c", nullptr},  // two fragments
      {"https://h/%4", nullptr},     // cut-off escape
      {"https://h/%zz", nullptr},
      {"https://h/a b", nullptr},
      {"https://h/\xC3\xA9", nullptr},
      {"https://user@h/", nullptr},  // user info
      {"https://[::1]/", nullptr},
      {"https://h%41/", nullptr},
      {"https:///p", nullptr},  // empty host
      {"1http://h/", nullptr},
      {"//h/p", nullptr},
      {"h/p", nullptr},
      {"", nullptr},
      {"https://h:8x/", nullptr},
      {"https://h\\p", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string_view host;
    // Must stop the test on a mismatch, since the lines below read `host` and compare it with a
    // string that must not be null.
    ASSERT_EQ(types::PlainURIHost(c.in, host), c.host != nullptr);
    if (!c.host) continue;
    EXPECT_EQ(host, c.host);
    std::string parsed;
    ASSERT_TRUE(ParserHost(c.in, parsed));
    EXPECT_EQ(parsed, c.host);
  }
}

// Addresses put together from pieces that the plain form takes and refuses:
// wherever the plain form answers, the parser parses and agrees, and
// ParseURIHost gives what the parser gives for every one of them.
TEST(URL, PlainHostAgreesWithTheParserOnManyShapes) {
  // The pieces are cut so that joining them yields whole, broken and cut-off escapes ("%" with
  // "4", "1" or "g"), bracketed hosts, ports, user info and repeated '#'.
  const char* pieces[] = {"https://", "http://", "h", "a.example", "B-c_d~e.", ":", "80", "/", "?", "#", "%",
                          "4", "1", "g", "@", "[", "]", "!", "'", "=", "\xC3\xA9", "\\", "\"", "{", "^", "|",
                          "*", ";", " ", "+", "::1", "%7e", "..", "x+y:"};
  // A fixed start value makes each run build the same strings, so a failure can be repeated.
  uint64_t state = 12345;
  bool anyPlain = false, anyOther = false;
  for (int n = 0; n < 20000; ++n) {
    // Every odd round starts with a scheme, because a random first piece seldom gives the scan
    // something it can accept.
    std::string target = n % 2 ? "https://" : "";
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The top four bits modulo 8, plus 1, give 1 to 8 pieces: bits worth 13 give 13 % 8 + 1 = 6.
    // The multiplication wraps at 64 bits, which is well defined for unsigned values.
    for (uint64_t k = 1 + (state >> 60) % 8; k > 0; --k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      // Takes the higher bits because the low bits of such a generator repeat after short periods.
      target += pieces[(state >> 33) % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    SCOPED_TRACE(target);
    std::string want;
    const bool parses = ParserHost(target, want);
    std::string_view plain;
    if (types::PlainURIHost(target, plain)) {
      anyPlain = true;
      ASSERT_TRUE(parses);
      ASSERT_EQ(plain, want);
    } else {
      anyOther = true;
    }
    // A marker that no parsed host may leave in place: for "h", which has no authority,
    // ParseURIHost must overwrite it with an empty text.
    std::string got = "unset";
    ASSERT_EQ(types::ParseURIHost(target, got), parses);
    if (parses) {
      ASSERT_EQ(got, want);
    }
  }
  // Guards against an empty comparison: both outcomes of the scan must have come up at least once.
  EXPECT_TRUE(anyPlain);
  EXPECT_TRUE(anyOther);
}

}  // namespace
}  // namespace tessel
