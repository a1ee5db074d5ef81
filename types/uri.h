// RFC 3986 addresses: the one wrapper over the URL parser. Everything that
// asks for a host, a parsed address or a joined path comes here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "types/error.h"

namespace tessel {

// A parsed URI reference. `host` is without port and without the brackets
// of an IPv6 literal.
struct URL {
  std::string text;  // the address as parsed, normalised by nothing
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
  bool has_authority = false;

  const std::string& String() const { return text; }
};

// Parses `s` as an RFC 3986 URI reference. The empty text parses to a URL
// with an empty host.
Result<std::shared_ptr<const URL>> ParseURL(std::string_view s);

namespace types {

// The host of `s` when it is a URI of the plain form
// scheme://host[:port][/path][?query][#fragment], with a host of letters,
// digits, '-', '.', '_' and '~' and nothing anywhere that a URI may not
// hold: exactly what parsing it as a URI reference gives as its host, read
// without the parser. False for any other address, which only the parser
// can tell about. Most feed addresses have this form.
bool PlainURIHost(std::string_view s, std::string_view& host);

// Parses `s` as an RFC 3986 URI reference. On success stores its host
// (without port and without the brackets of an IPv6 literal; empty when
// there is no authority) and returns true.
bool ParseURIHost(std::string_view s, std::string& host);

// The host of `s` as ParseURIHost gives it, or empty when `s` does not
// parse.
std::string URIHost(std::string_view s);

// `base` with its path extended by the segments of `rel1` and `rel2` and
// then cleaned: "." and ".." resolved, repeated separators collapsed, a
// trailing "/" of `rel2` kept. Empty text when `base` does not parse.
std::string JoinURIPath(std::string_view base, std::string_view rel1, std::string_view rel2);

// The path cleaning used by JoinURIPath: the lexical shortest equivalent of
// `p` ("" becomes "."). A rooted path never climbs above its root.
std::string CleanPath(std::string_view p);

}  // namespace types
}  // namespace tessel
