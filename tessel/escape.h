// HTML escaping, written once for every renderer that puts a feed's text
// into markup.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessel {

// Hands `text` to `write` (a callable taking std::string_view) in pieces,
// with &, <, >, " and ' replaced by their character references: safe as
// element text and as a double- or single-quoted attribute value.
template <class Write>
void EscapeHTML(std::string_view text, Write&& write) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view rep;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    if (i > from) write(text.substr(from, i - from));
    write(rep);
    from = i + 1;
  }
  if (from < text.size()) write(text.substr(from));
}

}  // namespace tessel
