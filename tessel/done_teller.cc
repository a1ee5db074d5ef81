/*
 * Turns reading progress into DoneWith calls, holding bytes back until a kDoneStep has gathered. A
 * Range keeps its own told_ without a lock. A DoneFront takes reports from many threads, marks
 * them in read_ under mu_ and moves on over finished neighbours.
 */
#include "tessel/done_teller.h"

#include <algorithm>
#include <cstdint>
#include <unistd.h>

namespace tessel::parallel {

DoneTeller::DoneTeller(std::string_view data, const DoneWith& done, bool atPages) : data_(data), done_(done) {
  if (atPages) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0 && (page & (page - 1)) == 0) page_ = static_cast<size_t>(page);
  }
}

void DoneTeller::Range::ReadUpTo(size_t at) {
  if (!t_.done_ || at <= told_ || at - told_ < kDoneStep) return;
  if (t_.page_) {
    const auto base = reinterpret_cast<uintptr_t>(t_.data_.data());
    // Rounds the address down, not the offset, since the data need not start on a page.
    at = static_cast<size_t>(((base + at) & ~(uintptr_t{t_.page_} - 1)) - base);
  }
  Tell(std::min(at, end_));
}

void DoneTeller::Range::Tell(size_t to) {
  if (!t_.done_ || to <= told_) return;
  t_.done_(t_.data_.substr(told_, to - told_));
  told_ = to;
}

// read_ is sized from ends_ because ends is moved from by then; this needs ends_ declared before
// read_.
DoneFront::DoneFront(std::string_view data, const DoneWith& done, size_t from, std::vector<size_t> ends)
    : data_(data), done_(done), ends_(std::move(ends)), read_(ends_.size(), false), told_(from) {}

void DoneFront::Finished(size_t r) {
  if (!done_) return;
  size_t from, to;
  {
    std::lock_guard<std::mutex> lock(mu_);
    read_[r] = true;
    while (next_ < read_.size() && read_[next_]) ++next_;
    if (next_ == 0) return;
    to = ends_[next_ - 1];
    if (to <= told_ || (to - told_ < kDoneStep && next_ < read_.size())) return;
    from = told_;
    told_ = to;
  }
  // Called outside the lock, so a slow DoneWith holds up no other Finished; calls may overlap or
  // come out of order.
  done_(data_.substr(from, to - from));
}

}  // namespace tessel::parallel
