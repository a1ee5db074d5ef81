// Where the "avro" reader's ranges of posts start, for reading them on
// several threads. Internal to twt-avro.
#pragma once

#include <cstddef>
#include <vector>

#include "twt-avro/wire.h"

namespace tessel::avro {

// A quick walk over the posts array finds where ranges of posts start (it
// jumps over blocks by their byte sizes, and walks the posts of blocks
// without one or with more posts than a range, building nothing); the
// ranges are then read on the threads, each exactly as the one-thread
// reader would from that point. A range that does not end where the next
// one starts (after a block whose byte size is wrong, which that range
// then fails on) leaves the work to the one-thread reader, and so does any
// failure of the walk: the error is always the one that reader reports.

// Where a range of posts starts: the byte offset, the items of the current
// block still to come (0: at a block header) and the index of its first post.
struct Cut {
  size_t offset = 0, left = 0, post = 0;
};

// The ranges of the posts array at `c`: a cut at least every `grain` posts
// where possible (block boundaries of blocks with byte sizes, any post
// otherwise), the number of posts and the offset of the 0 that ends the
// array. False when the walk meets bad input.
bool PlanPosts(Cursor c, const Node& items, size_t grain, std::vector<Cut>& cuts, size_t& total, size_t& end);

}  // namespace tessel::avro
