// What the "pb" encoder needs beside the shared join (tessel/ordered_join.h):
// range buffers that grow without copying, and the join's sink, which
// appends the ranges to one output string sized ahead.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/parallel.h"

namespace tessel::pb {

// The bytes one range of the encoder writes, in pages of their own: they
// grow without copying. Once copied into the output they are emptied and
// the next range written into them, so that the pages are not faulted in
// again for every range.
class RangeBytes {
 public:
  RangeBytes() = default;
  RangeBytes(const RangeBytes&) = delete;
  RangeBytes& operator=(const RangeBytes&) = delete;
  ~RangeBytes() { Release(); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Room for `n` more bytes after size(); false when there is no memory.
  bool Reserve(size_t n) { return n <= cap_ - size_ || Enlarge(n); }
  // The `n` bytes after size() have been written.
  void Grow(size_t n) { size_ += n; }
  // No bytes; the pages stay for the next range.
  void Clear() { size_ = 0; }
  // Whether the bytes counted are not all here (released to measure only).
  bool Measured() const { return size_ > 0 && !data_; }
  // Gives the pages back; the size stays what it was, for the sums.
  void Release();

 private:
  bool Enlarge(size_t n);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The encoder's output, joined from its ranges in order (the sink of an
// OrderedJoin<RangeBytes>). Before it appends a range that does not fit,
// it reserves about what the whole will take, from the bytes per entry of
// the ranges joined so far (posts and other entries apart) and a margin:
// reserved pages are only address space until written, so the margin
// costs no memory, and the output is copied seldom. Once broken (a range
// that does not belong in the output, or no memory) it appends nothing.
class JoinedOutput {
 public:
  // The ranges of the entries, of which those from `posts_from` on are
  // twts.
  JoinedOutput(const parallel::Pieces& ranges, size_t posts_from) : ranges_(ranges), posts_from_(posts_from) {}

  // Range `i`, of which `post_bytes` are those of its twts entries;
  // `clean`: its bytes belong in the output. Called in range order.
  void Append(size_t i, const RangeBytes& bytes, size_t post_bytes, bool clean);

  bool NoMemory() const { return no_memory_; }
  // The output; meaningless when it broke.
  std::string Take() { return std::move(out_); }

 private:
  void Reserve(size_t i, size_t need);
  void Fail();

  static constexpr size_t kMost = INT32_MAX;
  const parallel::Pieces ranges_;
  const size_t posts_from_;
  bool broken_ = false;
  bool no_memory_ = false;
  size_t post_rate_ = 0, other_rate_ = 0;  // bytes per entry, in 1/16 of a byte
  std::string out_;
};

}  // namespace tessel::pb
