/*
 * Fills one string from many pieces with a loop that every worker runs over counters guarded by
 * one mutex. Each stretch has its pages requested part by part, is added by a resize, and then
 * receives its copies; pieces that end within the copied stretches are let go. The lock is dropped
 * around the slow work and taken again to record it, and each finished stretch opens another one
 * for page requests.
 */
#include "twt-fbs/join.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tessel/pages.h"
#include "tessel/parallel.h"

namespace tessel::fbs {

std::string joinPieces(const std::vector<std::string_view>& pieces, size_t total, unsigned threads,
                       const std::function<void(size_t, size_t)>& letGo) {
  std::string out;
  // Later resizes stay within this capacity, so the string never moves and `data` stays valid for
  // all threads.
  out.reserve(total);
  char* const data = out.data();
  const size_t n = pieces.size();
  std::vector<size_t> from(n + 1, 0);  // where each piece starts in `out`
  for (size_t i = 0; i < n; ++i) from[i + 1] = from[i] + pieces[i].size();

  constexpr size_t kStretch = size_t{4} << 20, kPart = size_t{1} << 20;
  // Stretches whose pages may be present before the pieces are copied.
  constexpr size_t kAhead = 2;
  const size_t stretches = (total + kStretch - 1) / kStretch;
  const size_t parts = (total + kPart - 1) / kPart;
  constexpr size_t kPartsPer = kStretch / kPart;
  auto partsIn = [&](size_t j) { return std::min(parts, (j + 1) * kPartsPer) - j * kPartsPer; };
  // The copies: piece i into stretch j, in the order of the stretches.
  struct copy {
    size_t piece, stretch;
  };
  std::vector<copy> copies;
  std::vector<size_t> copiesIn(stretches, 0);
  for (size_t i = 0; i < n; ++i) {
    // An empty piece needs no copy, but it is still let go along with its neighbours.
    if (from[i + 1] == from[i]) continue;
    // A 6 MiB piece that starts at 3 MiB ends at 9 MiB and gets three copies, for stretches 0, 1
    // and 2.
    for (size_t j = from[i] / kStretch; j * kStretch < from[i + 1]; ++j) copies.push_back({i, j});
  }
  std::stable_sort(copies.begin(), copies.end(), [](const copy& a, const copy& b) { return a.stretch < b.stretch; });
  for (const copy& c : copies) ++copiesIn[c.stretch];
  const auto page = static_cast<uintptr_t>(pages::Size());
  // The masks that round to whole pages work only for a power of two.
  const bool populate = page != 0 && (page & (page - 1)) == 0;

  std::mutex mu;
  std::condition_variable cv;
  size_t nextPart = 0, nextCopy = 0;
  std::vector<size_t> partsDone(stretches, 0), copiesDone(stretches, 0);
  size_t dropped = 0;  // pieces let go, from the first
  size_t added = 0;   // stretches added to the string
  size_t copied = 0;  // stretches copied, from the first on
  bool adding = false;
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (copied < stretches && copied < added && copiesDone[copied] == copiesIn[copied]) ++copied;
      // The pieces wholly copied go, a run of them at a time.
      const size_t reach = copied == stretches ? total : copied * kStretch;
      size_t upTo = dropped;
      while (upTo < n && from[upTo + 1] <= reach) ++upTo;
      if (upTo > dropped) {
        const size_t a = dropped;
        // Moved on before unlocking, so no other thread takes the same run.
        dropped = upTo;
        lock.unlock();
        letGo(a, upTo);
        lock.lock();
        continue;
      }
      if (copied == stretches) return;
      if (!adding && added < stretches && partsDone[added] == partsIn(added)) {
        adding = true;
        const size_t to = std::min(total, (added + 1) * kStretch);
        lock.unlock();
        // The resize writes zeros, so it has to finish before any copy into the stretch; `adding`
        // keeps it to one thread.
        out.resize(to);
        lock.lock();
        ++added;
        adding = false;
        cv.notify_all();
        continue;
      }
      // Copies are in stretch order, so if the next one has to wait, so do the rest.
      if (nextCopy < copies.size() && copies[nextCopy].stretch < added) {
        const copy c = copies[nextCopy++];
        lock.unlock();
        const std::string_view b = pieces[c.piece];
        // Clips the piece to this stretch, so no two copies write the same bytes.
        const size_t lo = std::max(from[c.piece], c.stretch * kStretch);
        const size_t hi = std::min(from[c.piece + 1], (c.stretch + 1) * kStretch);
        std::memcpy(data + lo, b.data() + (lo - from[c.piece]), hi - lo);
        lock.lock();
        if (++copiesDone[c.stretch] == copiesIn[c.stretch]) cv.notify_all();
        continue;
      }
      // With nothing copied yet, parts 0 to 7 may start, which is 8 MiB.
      if (nextPart < parts && nextPart / kPartsPer < copied + kAhead) {
        const size_t q = nextPart++;
        lock.unlock();
        if (populate) {
          // Rounds the start up and the end down, so only pages wholly inside the part are
          // requested.
          const auto lo = (reinterpret_cast<uintptr_t>(data) + q * kPart + page - 1) & ~(page - 1);
          const auto hi = (reinterpret_cast<uintptr_t>(data) + std::min(total, (q + 1) * kPart)) & ~(page - 1);
          // Only a hint: without it the pages come one fault at a time.
          if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
        }
        lock.lock();
        if (++partsDone[q / kPartsPer] == partsIn(q / kPartsPer)) cv.notify_all();
        continue;
      }
      // Nothing can be started now; finishing a stretch's parts, its resize or its copies wakes
      // the waiters.
      cv.wait(lock);
    }
  };
  threads = parallel::ThreadsOr(threads);
  // Each call runs the whole loop, and a single one can finish the join alone.
  parallel::For(threads, [&](size_t) { work(); }, threads);
  return out;
}

}  // namespace tessel::fbs
