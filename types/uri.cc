#include "types/uri.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <exception>
#include <vector>

namespace tessel::types {

bool ParseURIHost(std::string_view s, std::string& host) {
  try {
    auto r = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
    if (!r) return false;
    host = r->has_authority() ? r->host_address() : std::string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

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
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string JoinURIPath(std::string_view base, std::string_view rel1, std::string_view rel2) {
  try {
    auto r = boost::urls::parse_uri_reference(boost::core::string_view(base.data(), base.size()));
    if (!r) return {};
    boost::urls::url u(*r);
    const std::string path = u.path();
    // With an authority the path is absolute by the grammar, so a climb can
    // never leave the root.
    std::string joined;
    joined.reserve(path.size() + rel1.size() + rel2.size() + 3);
    if (u.has_authority() && (path.empty() || path.front() != '/')) joined.push_back('/');
    joined.append(path);
    for (std::string_view rel : {rel1, rel2}) {
      if (rel.empty()) continue;
      if (!joined.empty() && joined.back() != '/') joined.push_back('/');
      joined.append(rel);
    }
    std::string cleaned = CleanPath(joined);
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

}  // namespace tessel::types
