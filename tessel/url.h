// RFC 3986 addresses: the parsed form the model caches and the few
// operations the library needs (host without port, path joining).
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

// The host of `s` without port, or empty when `s` does not parse.
std::string URLHost(std::string_view s);

// `base` with its path extended by the segments of `rel` and then cleaned
// ("." and ".." resolved, repeated separators collapsed, a trailing "/" of
// `rel` kept); empty when `base` does not parse.
std::string JoinURLPath(std::string_view base, std::string_view rel1, std::string_view rel2);

}  // namespace tessel
