// Joining the results of ranges that finish on several threads in any
// order, so that what comes out is what one pass in range order gives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/parallel.h"
#include "types/io.h"

namespace tessel::parallel {

// The failure a job reports when its parts fail on several threads: the
// one first in the job's order (`at`: a range index, an input offset),
// whichever thread meets it first. Thread-safe.
template <class Failure>
class FirstFailure {
 public:
  // Whether a failure before `at` is known, so that the outcome of work at
  // `at` no longer matters and it may be skipped.
  bool Before(size_t at) const { return at_.load(std::memory_order_relaxed) < at; }
  // Keeps `f` when `at` comes before the failure kept so far.
  void Offer(size_t at, Failure f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (at >= at_.load(std::memory_order_relaxed)) return;
    failure_ = std::move(f);
    at_.store(at, std::memory_order_relaxed);
  }
  bool Failed() const { return at_.load(std::memory_order_relaxed) != SIZE_MAX; }
  // Where the first failure is (SIZE_MAX: none), and the failure; read
  // once the threads are done.
  size_t At() const { return at_.load(std::memory_order_relaxed); }
  Failure& Get() { return failure_; }

 private:
  std::mutex mu_;
  std::atomic<size_t> at_{SIZE_MAX};
  Failure failure_{};
};

// Runs ranges on threads and hands their buffers to a sink in range order
// while later ranges are still being filled: whichever thread finishes the
// range the output waits for hands it on, and with it every finished range
// after it; the other threads go on filling. So the output is never held
// twice and the last range reaches the sink about when it is filled.
//
// Memory stays bounded: range i starts only once range i - window has
// reached the sink, so at most `window` buffers exist, each reused by a
// later range once the sink is done with it. A window of the threads plus
// two keeps every thread busy while a slow range holds up the output.
template <class Buffer>
class OrderedJoin {
 public:
  // fill(i, buffer): the work of range i. The buffer is as the range that
  // used it before left it (empty when new): the caller empties it or
  // reuses what it holds.
  using Fill = std::function<void(size_t, Buffer&)>;
  // sink(i, buffer): range i's buffer, in range order, one call at a
  // time. False stops the join: no later range reaches the sink, and
  // ranges not yet started are skipped.
  using Sink = std::function<bool(size_t, Buffer&)>;

  OrderedJoin(size_t ranges, size_t window)
      : ranges_(ranges), window_(window ? window : 1), opened_(window_), finished_(ranges) {}
  OrderedJoin(const OrderedJoin&) = delete;
  OrderedJoin& operator=(const OrderedJoin&) = delete;

  // Fills every range on up to `threads` threads (0: Threads()) and hands
  // each to `sink`. Returns whether every range reached the sink (false:
  // the sink stopped). An exception from `fill` or `sink` stops the join
  // and reaches the caller once the threads are done. Once per join.
  bool Run(unsigned threads, const Fill& fill, const Sink& sink) {
    For(
        ranges_,
        [&](size_t i) {
          std::unique_ptr<Buffer> b = Start(i);
          if (!b) return;
          try {
            fill(i, *b);
            Finish(i, std::move(b), sink);
          } catch (...) {
            Stop();
            throw;
          }
        },
        threads);
    std::lock_guard<std::mutex> lock(mu_);
    return !stopped_ && next_ == ranges_;
  }

  // Buffers made so far: at most the window.
  size_t Buffers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }

 private:
  // A buffer for range i once it is within the window; null when stopped.
  // Ranges start in increasing order (as For hands them out), so the one
  // the output waits for has started and its thread does not wait here.
  std::unique_ptr<Buffer> Start(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    opened_[i % window_].wait(lock, [&] { return stopped_ || i < next_ + window_; });
    if (stopped_) return nullptr;
    if (!idle_.empty()) {
      std::unique_ptr<Buffer> b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
    ++made_;
    lock.unlock();
    return std::make_unique<Buffer>();
  }

  void Finish(size_t i, std::unique_ptr<Buffer> b, const Sink& sink) {
    std::unique_lock<std::mutex> lock(mu_);
    finished_[i] = std::move(b);
    if (appending_) return;  // that thread hands this range on too, in turn
    appending_ = true;
    while (!stopped_ && next_ < ranges_ && finished_[next_]) {
      const size_t k = next_;
      std::unique_ptr<Buffer> out = std::move(finished_[k]);
      lock.unlock();
      bool go = false;
      try {
        go = sink(k, *out);
      } catch (...) {
        lock.lock();
        appending_ = false;
        throw;
      }
      lock.lock();
      next_ = k + 1;
      idle_.push_back(std::move(out));
      if (!go) {
        stopped_ = true;
        NotifyAll();
      } else {
        // Range k + window is the one this lets start.
        opened_[k % window_].notify_all();
      }
    }
    appending_ = false;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    NotifyAll();
  }

  void NotifyAll() {
    for (std::condition_variable& cv : opened_) cv.notify_all();
  }

  const size_t ranges_, window_;
  mutable std::mutex mu_;
  // Range i waits on opened_[i % window_]: each step of the output lets
  // one more range start, and wakes only the threads that may be waiting
  // for it, not every thread waiting for a later one.
  std::vector<std::condition_variable> opened_;
  std::vector<std::unique_ptr<Buffer>> finished_;  // filled, not yet sunk
  std::vector<std::unique_ptr<Buffer>> idle_;      // sunk, for later ranges
  size_t next_ = 0;  // the range the output waits for
  size_t made_ = 0;
  bool appending_ = false;
  bool stopped_ = false;
};

// A sink's way to a Writer: texts gathered into blocks of at least `block`
// bytes, so that the writer gets few large writes; a text that is a block
// or more on its own goes as it is. Stops at the first failed write.
class BlockSink {
 public:
  BlockSink(Writer& w, size_t block) : w_(w), block_(block) {}
  // False once a write has failed.
  bool Add(std::string_view text) {
    if (result_.err) return false;
    if (buf_.empty() && text.size() >= block_) return Write(text);
    if (buf_.capacity() < block_) buf_.reserve(block_ + text.size());
    buf_ += text;
    if (buf_.size() < block_) return true;
    const bool ok = Write(buf_);
    buf_.clear();
    return ok;
  }
  // Writes what is gathered; the bytes written and the first error.
  WriteResult Finish() {
    if (!buf_.empty() && !result_.err) Write(buf_);
    buf_.clear();
    return result_;
  }

 private:
  bool Write(std::string_view s) {
    const WriteResult r = w_.Write(s);
    result_.n += r.n;
    if (r.err) result_.err = r.err;
    return !result_.err;
  }
  Writer& w_;
  const size_t block_;
  std::string buf_;
  WriteResult result_;
};

}  // namespace tessel::parallel
