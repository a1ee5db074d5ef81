// Markdown source reduced to the text a reader sees: what the compact
// rendering shows for a message's plain text.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// The plain text of `md` read as CommonMark: emphasis, heading and list
// markers, block quotes, code fences and link syntax are dropped, the text
// of links and code is kept, an image becomes its alternative text,
// character references are decoded, and blocks are joined by line feeds.
// Blanks that begin or end `md` are kept as they are, so a piece of a
// message reduces without gluing itself to its neighbours.
std::string StripMarkdown(std::string_view md);

}  // namespace tessel
