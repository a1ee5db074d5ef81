// The twt hash: BLAKE2b-256 of a text, in lower-case base32 without
// padding, of which the last Length characters are kept.
#pragma once

#include <string>
#include <string_view>

#include "types/twt.h"

namespace tessel {

// The 52-character encoding of the digest of `text`.
std::string HashFull(std::string_view text);
// The last opts.Length characters of HashFull (Length clamped to 0..52).
std::string hash(std::string_view text, const types::HashOptions& opts);

}  // namespace tessel
