// Joining the encoder's finished pieces into one buffer on the threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::fbs {

// Joins `pieces`, first to last, into one string of `total` bytes (their
// sizes added up), on up to `threads` threads (0: the library's default).
// The string's pages are taken a stretch at a time and `letGo(a, b)` is
// called, in order, for each run [a, b) of pieces wholly copied, whose
// bytes are not read after; so the pieces and the string do not both count
// in full. The threads make the pages of the next stretches present (one
// thread taking them one fault at a time costs more than the copying), one
// of them zeroes and adds each stretch to the string once its pages are
// there, and the others copy the pieces into the stretches added, all at
// once. An ordered join into a writer does not fit here: the result is one
// string, and its pages, not the pieces, are what the threads wait for.
std::string joinPieces(const std::vector<std::string_view>& pieces, size_t total, unsigned threads,
                       const std::function<void(size_t, size_t)>& letGo);

}  // namespace tessel::fbs
