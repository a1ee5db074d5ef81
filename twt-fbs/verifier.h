// Verifying a buffer before it is read, with the posts' tables verified
// in ranges on the threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twt-fbs/wire.h"

namespace tessel::fbs {

// The schema nests at most seven tables deep (root, post, Msg, Subject,
// Tag and the vectors between), so the default depth limit is ample; the
// table count grows with the registry.
inline constexpr fb::uoffset_t kMaxDepth = 64;

// What VerifyTwtRegistryBuffer answers for a verifier with `opts`, with
// the posts verified in ranges of `grain` posts (0: chosen by the size) on
// up to `threads` threads (0: the library's default): each range's own verifier checks of its posts what the one
// verifier checks, and the tables all of them visit are counted against
// the one limit (a range fails only where the ranges together would pass
// it). The depth limit is far above what the schema nests, so a range
// starting deeper than the posts would changes nothing.
bool VerifyRegistry(const uint8_t* buf, size_t size, const fb::Verifier::Options& opts, unsigned threads,
                    size_t grain);

}  // namespace tessel::fbs
