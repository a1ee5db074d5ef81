// The snapshot form of a post, and the type-registered binary serialiser
// that stores a post held through the Twt interface as its own type.
#pragma once

#include <string>
#include <string_view>

#include "tessel/ast.h"

namespace tessel {

// Twt::EncodeSnapshot (declared with the post) writes the author's nick,
// URI and avatar, the hash and the whole twt line, joined by tabs.
// Twt::DecodeSnapshot fills a post in place from such a text: the author
// from the first three fields, the cached hash from the fourth, and the
// timestamp, elements, derived lists and subject of the twt line in the
// rest (further tabs belong to the line). Fewer than five fields change
// nothing; a line that does not read leaves only the hash set.

// Registers the post types (the library's post and the shared empty post)
// with the serialiser. Idempotent; Init() calls it, and so do the two
// operations below.
void RegisterSnapshotTypes();

// The serialiser's bytes for `twt`, recording its type so that it is
// restored as that type. The empty post refuses ("not implemented").
Result<std::string> SerializeTwt(const Ref<types::Twt>& twt);

// A post restored from SerializeTwt's bytes. Input of any other shape is
// an error, never a crash or an allocation of a size the input claims.
Result<Ref<types::Twt>> DeserializeTwt(std::string_view data);

}  // namespace tessel
