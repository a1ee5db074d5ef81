// A post as HTML that a browser can show as it is, and the escaping that
// puts a feed's text into HTML.
//
// The 'h' rendering of FormatText is markup inside Markdown text, for
// callers that render the Markdown themselves. FormatHTMLPage renders the
// Markdown too: the post's Markdown rendering goes through md4c with raw
// HTML disabled, so whatever a post holds comes out as text or as the
// markup the renderer itself writes.
#pragma once

#include <string>
#include <string_view>

#include "tessel/ast.h"
#include "types/error.h"
#include "types/twt.h"

namespace tessel {

// The message of `twt` as an HTML fragment (blocks such as <p>, each line
// ended by a line feed), its mentions and tags prepared by `opts` (may be
// absent) as in the Markdown rendering of FormatText.
//
// - The subject is left out, and so are the blanks that followed it; the
//   blanks that begin the message are dropped too.
// - A line separator is a line break (<br>); naked addresses are links.
// - A mention with a domain and no target shows both ("@bob@example.org").
// - Every attribute is double-quoted with its text escaped, and every link
//   or image address is relative or of a scheme in SafeURLSchemes(); any
//   other (javascript:, data:, vbscript:, ...) is written as "#".
//
// Fails only when the Markdown renderer does (out of memory).
Result<std::string> FormatHTMLPage(const Twt& twt, const types::FmtOpts* opts = nullptr);

// The schemes an address in FormatHTMLPage may have, lower case, separated
// by blanks: "http https mailto ...".
std::string_view SafeURLSchemes();

// Whether a browser reads `url` (an attribute value as written, character
// references not decoded) as relative or of a scheme in SafeURLSchemes().
// A scheme is what precedes the first ':' when no '/', '?' or '#' comes
// before it; a value whose part before that ':' is no safe scheme (blanks,
// references and percent escapes included) is not safe.
bool IsSafeURL(std::string_view url);

// Appends `text` with &, <, >, " and ' escaped: safe as element text and as
// a double- or single-quoted attribute value.
void AppendEscapedHTML(std::string& out, std::string_view text);

}  // namespace tessel
