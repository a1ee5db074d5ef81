/*
 * Parses, inspects and joins URI references on top of Boost.URL. ParseURL copies the parts of an
 * address into a URL that owns them. ParseURIHost first tries PlainURIHost, a scan that needs no
 * parser, and calls the library only when the scan declines; URIHost wraps it for callers that
 * need no success flag. JoinURIPath lengthens the decoded path, has CleanPath resolve it and lets
 * the library encode it again. Exceptions caught around the library calls become an error, false
 * or an empty text.
 */
#include "types/uri.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <exception>
#include <vector>

#include "types/format.h"

namespace tessel {

Result<std::shared_ptr<const URL>> ParseURL(std::string_view s) {
  try {
    auto r = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
    if (!r) return Error("parse " + Quote(s) + ": " + r.error().message());
    const boost::urls::url_view& v = *r;
    auto u = std::make_shared<URL>();
    // The parsed view points into the caller's characters, so the text and all parts are copied
    // before returning.
    u->text = std::string(s);
    if (v.has_scheme()) u->scheme = v.scheme();
    u->has_authority = v.has_authority();
    if (u->has_authority) {
      u->host = v.host_address();
      u->port = v.port();
    }
    // Path, query and fragment are stored decoded: "/a%20b" becomes "/a b". Only `text` still has
    // the escapes, so an address cannot be rebuilt from the parts.
    u->path = v.path();
    if (v.has_query()) u->query = v.query();
    if (v.has_fragment()) u->fragment = v.fragment();
    return std::shared_ptr<const URL>(std::move(u));
  } catch (const std::exception& e) {
    return Error("parse " + Quote(s) + ": " + e.what());
  }
}

namespace types {

namespace {

// Whether `c` may stand in a URI's path, query or fragment as it is: an
// unreserved or sub-delimiting character, ':', '@', '/' or '?' ('%' is
// checked apart).
bool PlainURIChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                  // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':  // sub-delims
    case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?':
      return true;
    // '#' and '%' end up here too, so the caller has to handle them before it asks.
    default:
      return false;
  }
}

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// One pass from left to right, with `i` at the next unread character: scheme, "://", host,
// optional port, then the rest. `host` is a view into `target` and lives no longer than its text.
bool PlainURIHost(std::string_view target, std::string_view& host) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  const size_t n = target.size();
  if (n == 0 || !alpha(target[0])) return false;
  while (i < n && (alpha(target[i]) || digit(target[i]) || target[i] == '+' || target[i] == '-' || target[i] == '.')) ++i;
  if (target.substr(i, 3) != "://") return false;
  i += 3;
  const size_t from = i;
  while (i < n && (alpha(target[i]) || digit(target[i]) || target[i] == '-' || target[i] == '.' || target[i] == '_' ||
                   target[i] == '~'))
    ++i;
  if (i == from) return false;
  // Set before the port and the rest are checked, so `host` may have changed even when the result
  // is false.
  host = target.substr(from, i - from);
  if (i < n && target[i] == ':')
    for (++i; i < n && digit(target[i]);) ++i;
  // Turns away whatever else can follow a host here: the '@' of user info, an escape in the host,
  // or a letter in the port as in "h:8x".
  if (i < n && target[i] != '/' && target[i] != '?' && target[i] != '#') return false;
  bool fragment = false;
  for (; i < n; ++i) {
    const char c = target[i];
    if (c == '%') {
      if (i + 2 >= n || !HexDigit(target[i + 1]) || !HexDigit(target[i + 2])) return false;
      i += 2;
    } else if (c == '#') {
      if (fragment) return false;
      fragment = true;
    } else if (!PlainURIChar(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool ParseURIHost(std::string_view s, std::string& host) {
  if (std::string_view plain; PlainURIHost(s, plain)) {
    host.assign(plain);
    return true;
  }
  try {
    auto r = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
    // `host` keeps its old value on failure, so callers must look at the result first.
    if (!r) return false;
    host = r->has_authority() ? r->host_address() : std::string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives the same empty text for an address without a host and for one that does not parse;
// ParseURIHost tells them apart.
std::string URIHost(std::string_view s) {
  std::string host;
  if (!ParseURIHost(s, host)) return {};
  return host;
}

// Keeps the surviving segments on a stack. For "a/../../b", a is pushed and popped, the second
// ".." is kept as a climb, and b follows: "../b".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> segs;
  size_t climbs = 0;  // leading ".." segments of a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only segments above the kept ".." entries may be popped; otherwise "../.." would cancel
      // itself out. In a rooted path `climbs` stays 0, and a ".." at the root is dropped.
      if (segs.size() > climbs) {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
        ++climbs;
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(segs[k]);
  }
  // Reached when a relative path cancels out, as "a/.." does. The result is thus never empty,
  // which JoinURIPath relies on when it calls back().
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string JoinURIPath(std::string_view base, std::string_view rel1, std::string_view rel2) {
  try {
    auto r = boost::urls::parse_uri_reference(boost::core::string_view(base.data(), base.size()));
    if (!r) return {};
    // An owned, editable copy: only its path is replaced, so scheme, authority, query and fragment
    // carry over.
    boost::urls::url u(*r);
    const std::string path = u.path();
    // With an authority the path is absolute by the grammar, so a climb can
    // never leave the root.
    std::string joined;
    joined.reserve(path.size() + rel1.size() + rel2.size() + 3);
    if (u.has_authority() && (path.empty() || path.front() != '/')) joined.push_back('/');
    joined.append(path);
    // A ".." in `rel1` removes the last segment of the base: "/u/twtxt.txt" with ".." and
    // "old.txt" becomes "/u/twtxt.txt/../old.txt", then "/u/old.txt".
    for (std::string_view rel : {rel1, rel2}) {
      if (rel.empty()) continue;
      if (!joined.empty() && joined.back() != '/') joined.push_back('/');
      joined.append(rel);
    }
    std::string cleaned = CleanPath(joined);
    // CleanPath drops trailing separators, so the one that marks a directory is put back.
    if (!rel2.empty() && rel2.back() == '/' && cleaned.back() != '/') cleaned.push_back('/');
    u.set_path(cleaned);
    const std::string_view buf(u.buffer().data(), u.buffer().size());
    if (cleaned != "/") return std::string(buf);
    // The URL library writes a lone root path as "/./"; both mean the same,
    // but the plain form is the one readers expect.
    const auto ep = u.encoded_path();
    const size_t at = static_cast<size_t>(ep.data() - buf.data());
    std::string out;
    out.reserve(buf.size());
    out.append(buf.substr(0, at));
    out.push_back('/');
    out.append(buf.substr(at + ep.size()));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace types
}  // namespace tessel
