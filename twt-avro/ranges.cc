#include "twt-avro/ranges.h"

#include <exception>

namespace tessel::avro {

PieceJoin::PieceJoin(size_t pieces, size_t posts, size_t grain, std::string_view head, size_t tail_size,
                     std::string& out, GapWriter& bad)
    : pieces_(pieces),
      posts_(posts),
      grain_(grain),
      tail_size_(tail_size),
      out_(out),
      bad_(bad),
      done_(pieces, false),
      writers_(pieces),
      foreign_(pieces, SIZE_MAX) {
  out_.append(head);
}

std::unique_ptr<GapWriter> PieceJoin::Writer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto w = std::move(idle_.back());
      idle_.pop_back();
      w->Clear();
      return w;
    }
  }
  return std::make_unique<GapWriter>(size_t{64} << 10);
}

void PieceJoin::Finished(size_t j, std::unique_ptr<GapWriter> w, size_t foreign) {
  std::unique_lock<std::mutex> lock(mu_);
  done_[j] = true;
  foreign_[j] = foreign;
  rate_ = std::max(rate_, Rate(w->size(), Posts(j)));
  writers_[j] = std::move(w);
  if (appending_) return;  // that thread appends this piece too, in turn
  appending_ = true;
  while (next_ < pieces_ && done_[next_]) {
    std::unique_ptr<GapWriter> p = std::move(writers_[next_]);
    if (first_foreign_ == SIZE_MAX) first_foreign_ = foreign_[next_];
    bad_.TakeBadInt(*p);
    if (!no_memory_ && out_.size() + p->size() + tail_size_ > out_.capacity()) Reserve(p->size());
    const bool keep = !no_memory_;
    // Writers enough for the pieces in hand; one left over after pieces
    // piled up behind a slow one gives its memory back.
    const bool reuse = idle_.size() < kIdle;
    lock.unlock();
    if (keep) Append(*p);
    if (!reuse) p.reset();
    lock.lock();
    if (p) idle_.push_back(std::move(p));
    ++next_;
  }
  appending_ = false;
}

void PieceJoin::Append(const GapWriter& w) {
  try {
    out_.append(w.data(), w.size());
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(mu_);
    Drop();
  }
}

void PieceJoin::Drop() {
  no_memory_ = true;
  std::string().swap(out_);
}

void PieceJoin::Reserve(size_t more) {
  double rest = 0;
  for (size_t k = next_ + 1; k < pieces_; ++k)
    rest += done_[k] ? static_cast<double>(writers_[k]->size()) : static_cast<double>(Posts(k)) * rate_ / 16 * 1.25;
  const double want = static_cast<double>(out_.size() + more + tail_size_) + rest + (1 << 20);
  try {
    out_.reserve(static_cast<size_t>(std::min(want, static_cast<double>(SIZE_MAX / 4))));
  } catch (const std::exception&) {
    Drop();
  }
}

bool PlanPosts(Cursor c, const Node& items, size_t grain, std::vector<Cut>& cuts, size_t& total, size_t& end) {
  size_t posts = 0, last = 0;
  cuts.push_back(Cut{c.offset(), 0, 0});
  for (;;) {
    const size_t at = c.offset();
    int64_t count, size;
    if (!c.BlockHeader(items, count, size)) return false;
    if (count == 0) {
      total = posts;
      end = at;
      return true;
    }
    const size_t k = static_cast<size_t>(count);
    if (posts - last >= grain) {
      cuts.push_back(Cut{at, 0, posts});
      last = posts;
    }
    if (size >= 0 && k <= grain) {
      c.Skip(static_cast<size_t>(size));
      posts += k;
      continue;
    }
    for (size_t i = 0; i < k; ++i, ++posts) {
      if (i > 0 && posts - last >= grain) {
        cuts.push_back(Cut{c.offset(), k - i, posts});
        last = posts;
      }
      if (!SkipValue(c, items)) return false;
    }
  }
}

void ReadFront::Finished(size_t r) {
  if (!done_) return;
  size_t from, to;
  {
    std::lock_guard<std::mutex> lock(mu_);
    read_[r] = true;
    while (next_ < read_.size() && read_[next_]) ++next_;
    if (next_ == 0) return;
    to = ends_[next_ - 1];
    if (to - told_ < kStep && next_ < read_.size()) return;
    from = told_;
    told_ = to;
  }
  if (to > from) done_(data_.substr(from, to - from));
}

}  // namespace tessel::avro
