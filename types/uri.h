// Address helpers the shared types need. The library proper has its own
// URL record (tessel/url.h); these two answer the questions the feed types
// ask without depending on it.
#pragma once

#include <string>
#include <string_view>

namespace tessel::types {

// Parses `s` as an RFC 3986 URI reference. On success stores its host
// (without port and without the brackets of an IPv6 literal; empty when
// there is no authority) and returns true.
bool ParseURIHost(std::string_view s, std::string& host);

// `base` with its path extended by the segments of `rel1` and `rel2` and
// then cleaned: "." and ".." resolved, repeated separators collapsed, a
// trailing "/" of `rel2` kept. Empty text when `base` does not parse.
std::string JoinURIPath(std::string_view base, std::string_view rel1, std::string_view rel2);

// The path cleaning used by JoinURIPath: the lexical shortest equivalent of
// `p` ("" becomes "."). A rooted path never climbs above its root.
std::string CleanPath(std::string_view p);

}  // namespace tessel::types
