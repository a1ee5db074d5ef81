/*
 * Turns an address into a shared, read-only URL by letting Boost.URL split it and copying out the
 * parts, with parse failures and exceptions alike returned as an Error. Host lookup and path
 * joining go straight to the URI helpers in types and build no URL.
 */
#include "tessel/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <exception>

#include "types/format.h"
#include "types/uri.h"

namespace tessel {

Result<std::shared_ptr<const URL>> ParseURL(std::string_view s) {
  try {
    auto r = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
    if (!r) return Error("parse " + Quote(s) + ": " + r.error().message());
    const boost::urls::url_view& v = *r;
    auto u = std::make_shared<URL>();
    u->text = std::string(s);
    if (v.has_scheme()) u->scheme = v.scheme();
    u->has_authority = v.has_authority();
    if (u->has_authority) {
      u->host = v.host_address();
      u->port = v.port();
    }
    // path() undoes percent escapes, so "/a%20b" is stored as "/a b"; `text` keeps the escaped
    // spelling.
    u->path = v.path();
    if (v.has_query()) u->query = v.query();
    if (v.has_fragment()) u->fragment = v.fragment();
    return std::shared_ptr<const URL>(std::move(u));
  } catch (const std::exception& e) {
    return Error("parse " + Quote(s) + ": " + e.what());
  }
}

std::string URLHost(std::string_view s) {
  std::string host;
  if (!types::ParseURIHost(s, host)) return {};
  return host;
}

std::string JoinURLPath(std::string_view base, std::string_view rel1, std::string_view rel2) {
  return types::JoinURIPath(base, rel1, rel2);
}

}  // namespace tessel
