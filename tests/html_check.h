// A check of HTML made from posts that strangers write: that its markup is
// only what the renderer itself writes, so a page can show it as it is.
#pragma once

#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::testing {

// Whether a link or image address is relative or of a scheme that runs
// nothing: what may follow href= or src=.
inline bool IsHarmlessAddress(const std::string& url) {
  static const std::regex ok("^((https?|mailto|gemini|gopher|ftps?|ircs?|xmpp|tel):|[^:/?#&]*([/?#]|$))",
                             std::regex::icase);
  return std::regex_search(url, ok);
}

// The faults of `html`, one line each (empty when none): a tag or attribute that the
// renderer does not write, an on* attribute, an unquoted attribute, an
// address that could run script, or a raw '<', '>' or '"' in text. With
// `document`, the tags of a whole page are allowed too, and the style
// sheet's text is not read.
inline std::string HTMLFaults(std::string_view html, bool document = false) {
  static const std::set<std::string> kFragmentTags = {
      "p",  "br", "a",  "img", "code", "pre", "em",    "strong", "del",   "blockquote", "ul", "ol", "li", "hr",
      "h1", "h2", "h3", "h4",  "h5",   "h6",  "table", "thead",  "tbody", "tr",         "th", "td"};
  static const std::set<std::string> kPageTags = {"html",   "head", "meta", "title", "style",
                                                  "body",   "main", "article", "header", "time"};
  static const std::set<std::string> kAttrs = {"href", "src", "alt", "title", "start", "align", "class"};
  static const std::set<std::string> kPageAttrs = {"charset", "http-equiv", "content", "name", "id", "datetime"};
  static const std::regex tagRe(R"(^<(/?)([a-z][a-z0-9]*)((?: [a-z-]+="[^"<>]*")*)>)");
  static const std::regex attrRe(R"( ([a-z-]+)="([^"<>]*)\")");
  std::vector<std::string> faults;
  std::string_view rest = html;
  if (document) {
    constexpr std::string_view kDoctype = "<!DOCTYPE html>\n";
    if (rest.substr(0, kDoctype.size()) == kDoctype) rest.remove_prefix(kDoctype.size());
  }
  while (!rest.empty()) {
    const size_t special = rest.find_first_of("<>\"");
    if (special == std::string_view::npos) break;
    if (rest[special] != '<') {
      faults.push_back("raw " + std::string(1, rest[special]) + " in text: " + std::string(rest.substr(0, 80)));
      rest.remove_prefix(special + 1);
      continue;
    }
    rest.remove_prefix(special);
    std::cmatch m;
    const std::string_view head = rest.substr(0, rest.find('>') == std::string_view::npos ? rest.size()
                                                                                          : rest.find('>') + 1);
    if (!std::regex_match(head.data(), head.data() + head.size(), m, tagRe)) {
      faults.push_back("not a tag the renderer writes: " + std::string(head.substr(0, 80)));
      rest.remove_prefix(1);
      continue;
    }
    const std::string name = m[2];
    if (!kFragmentTags.count(name) && !(document && kPageTags.count(name))) faults.push_back("tag " + name);
    const std::string attrs = m[3];
    for (std::sregex_iterator a(attrs.begin(), attrs.end(), attrRe), end; a != end; ++a) {
      const std::string key = (*a)[1], value = (*a)[2];
      if (key.rfind("on", 0) == 0) faults.push_back("event attribute " + key);
      if (!kAttrs.count(key) && !(document && kPageAttrs.count(key))) faults.push_back("attribute " + key);
      if ((key == "href" || key == "src") && !IsHarmlessAddress(value))
        faults.push_back("address " + key + "=\"" + value + "\"");
    }
    rest.remove_prefix(head.size());
    if (document && name == "style" && m[1].length() == 0) {
      const size_t close = rest.find("</style>");
      if (close == std::string_view::npos) break;
      rest.remove_prefix(close);
    }
  }
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  return all;
}

}  // namespace tessel::testing
