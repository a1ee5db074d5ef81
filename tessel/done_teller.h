// Telling a DoneWith which stretches of an input held in memory a reader
// has read through, so that their pages can go while the model grows.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "types/io.h"

namespace tessel::parallel {

// The stretch a teller waits to gather before it tells: large enough that
// the calls cost nothing beside the reading, small enough that the input
// shrinks as the model grows.
inline constexpr size_t kDoneStep = size_t{1} << 20;

// Tells `done` of the input `data` in ranges read on any threads. Every
// byte is told at most once: each range tells only within its own bounds,
// in increasing order, and the ranges of one input must not overlap. The
// calls for different ranges may come from different threads at once; a
// DoneWith handed to a reader on threads must allow that. Tells nothing
// when `done` is empty.
class DoneTeller {
 public:
  // `atPages`: a stretch told before the end of its range stops at a page
  // boundary, so that the page across the cut goes with the next stretch
  // rather than with neither.
  DoneTeller(std::string_view data, const DoneWith& done, bool atPages = false);

  bool Telling() const { return static_cast<bool>(done_); }
  std::string_view Data() const { return data_; }

  // One range [begin, end) of the input, used by one thread at a time.
  class Range {
   public:
    Range(const DoneTeller& t, size_t begin, size_t end) : t_(t), told_(begin), end_(end) {}
    // The range's bytes before `at` are read through; tells of them once a
    // step of them is untold.
    void ReadUpTo(size_t at);
    // The whole range is read: tells what is left of it.
    void ReadAll() { Tell(end_); }

   private:
    void Tell(size_t to);
    const DoneTeller& t_;
    size_t told_;
    const size_t end_;
  };
  // A range by its pointers into Data().
  Range Of(const void* begin, const void* end) const { return Range(*this, Offset(begin), Offset(end)); }
  size_t Offset(const void* p) const { return static_cast<size_t>(static_cast<const char*>(p) - data_.data()); }

 private:
  std::string_view data_;
  const DoneWith& done_;
  size_t page_ = 0;  // 0: stretches cut anywhere
};

// Tells `done` of ranges of an input read on the threads in any order,
// but only as far as they follow each other from the first without a gap,
// once that stretch has grown by a step (and all of it when the last range
// is read): what lies behind every range still being read. Ranges are
// handed out in order, so the front lags the reading by about a range per
// thread, and threads still reading do not contend with the handing back.
class DoneFront {
 public:
  // Range r ends at `ends[r]`; the first starts at `from`.
  DoneFront(std::string_view data, const DoneWith& done, size_t from, std::vector<size_t> ends);
  // Range r has been read through. Thread-safe.
  void Finished(size_t r);

 private:
  std::string_view data_;
  const DoneWith& done_;
  const std::vector<size_t> ends_;
  std::mutex mu_;
  std::vector<bool> read_;
  size_t next_ = 0;  // the first range not read
  size_t told_;
};

}  // namespace tessel::parallel
