// Verifying the parts of a buffer that lie below its posts before they are
// read; the posts' tables are checked as they are read (see checkedTables).
#pragma once

#include <cstddef>
#include <cstdint>

#include "twt-fbs/wire.h"

namespace tessel::fbs {

// The schema nests at most seven tables deep (root, post, Msg, Subject,
// Tag and the vectors between), so the default depth limit is ample; the
// table count grows with the registry.
inline constexpr fb::uoffset_t kMaxDepth = 64;

// What VerifyTwtRegistryBuffer answers for a verifier with `opts`, but
// for the tables of the posts: the root offset, the root table, its three
// vectors, and the preamble's and twters' tables. On success `tables` is
// the number of tables it visited, which the posts' tables add to under
// the same limit.
bool VerifyRoot(const uint8_t* buf, size_t size, const fb::Verifier::Options& opts, size_t& tables);

}  // namespace tessel::fbs
