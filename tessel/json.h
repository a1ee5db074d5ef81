// The JSON form of a post: one flat object with the author, the texts, the
// timestamp, the hash, the subject and the tag, mention and link lists.
#pragma once

#include <string>
#include <string_view>

#include "tessel/ast.h"

namespace tessel {

// Appends `s` as a JSON string literal. Beyond what JSON demands, <, > and
// & are written as \u003c, \u003e and \u0026 (the text may be pasted into
// HTML), U+2028 and U+2029 as \u2028 and \u2029 (they end lines in
// JavaScript), and every byte that is not part of valid UTF-8 as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// {"nick":...,"uri":...,"avatar":...}
void AppendTwterJSON(std::string& out, const types::Twter& twter);

// Twt::MarshalJSON (declared with the post) writes the object {"twter",
// "text", "created", "markdownText", "hash", "tags", "subject",
// "mentions", "links"}, keys in that order, no value null and no white
// space. It fails only for an instant whose year lies outside 0 to 9999.

// Reads one post from a JSON object: "twter" (nick, uri, avatar), "text"
// (parsed into elements), "created" (RFC 3339, or null or missing for the
// zero instant) and "hash" (taken over as the cached hash, unchecked). Keys
// match whatever their letter case, the last of a repeated key wins, other
// keys are ignored. On failure the caller holds the error and no post.
Result<Ref<types::Twt>> DecodeJSON(std::string_view data);

// Appends the posts of a JSON array (null reads as an empty one) to
// `twts`, each decoded by the installed post factory. A malformed array
// leaves the list unchanged; the first post that fails to decode stops the
// reading with its error, the posts before it stay appended.
Error UnmarshalJSON(types::Twts* twts, std::string_view data);

}  // namespace tessel
