// The twt hash: BLAKE2b-256 of a text, in lower-case base32 without
// padding, of which the last Length characters are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/twt.h"

namespace tessel {

// Twts created at or after this instant (2026-07-01T00:00:00Z) are hashed
// in the second form by HashByCreation.
inline constexpr int64_t kHashV2EpochUnix = 1782864000;

// The 52-character encoding of the digest of `text`.
std::string HashFull(std::string_view text);
// The last opts.Length characters of HashFull (Length clamped to 0..52);
// the first ones for the form V2. ByCreation needs an instant: a post's
// Hash resolves it, and here it counts as V1.
std::string hash(std::string_view text, const types::HashOptions& opts);

}  // namespace tessel
