// The registry encoder: the model to one buffer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tessel/codec.h"
#include "tessel/pages.h"
#include "tessel/parallel.h"
#include "twt-fbs/builder.h"
#include "twt-fbs/encoder.h"
#include "twt-fbs/helper.h"
#include "twt-fbs/join.h"

namespace tessel::fbs {
namespace {

// The posts are written in ranges on the threads, each range into a piece
// of its own, and the pieces are joined in order. What one range's bytes
// depend on outside the range is little: where the range starts modulo 8
// (the padding before an 8-byte scalar is counted from the buffer's end),
// which vtables were written below it (a vtable is written at its first
// use only), and the distances from its tables to their vtables. So a
// range is written assuming a start (the true one when the ranges below it
// are placed already, else 0) and the vtables the ranges below it were
// seen to write; once the ranges below it are placed, its distances to the
// vtables are filled in, and a start that differs by 4 modulo 8 is made
// good by moving the bytes above its first 8-byte padding (the table
// holding that padding counts it in its size, so it then takes the vtable
// of the other size, which must lie below the range). A range that assumed
// wrongly otherwise (a vtable that a range below it wrote first, a start
// off by 2 modulo 4) is written again from its true start, so its posts
// are released, when they are, only once that can no longer happen.

// Lets pieces [a, b) go. Those in a region lie there last first, next to
// each other, and go back in one call.
void letGo(std::vector<std::unique_ptr<pieceWriter>>& pieces, size_t a, size_t b) {
  uint8_t *lo = nullptr, *hi = nullptr;
  for (size_t i = a; i < b; ++i) {
    if (!pieces[i]) continue;  // gone already
    const pageBlock& m = pieces[i]->Builder().Pages();
    if (!m.InRegion()) continue;
    lo = lo ? std::min(lo, m.begin()) : m.begin();
    hi = hi ? std::max(hi, m.end()) : m.end();
  }
  if (lo) pages::Drop(lo, static_cast<size_t>(hi - lo));
  for (size_t i = a; i < b; ++i) {
    if (!pieces[i]) continue;
    pieces[i]->Builder().Pages().Forget();
    pieces[i].reset();
  }
}

// An unnamed file in TMPDIR (or /tmp) for the finished pieces of a buffer
// written piece by piece: the buffer's first bytes are known only once
// every piece is, and the buffer is larger than the registry text it comes
// from, so held in memory the pieces alone would be the largest part of the
// process. None when that directory is in memory, where a file saves
// nothing, or cannot take one; the pieces then stay in memory.
class spoolFile {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  spoolFile() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return;
    fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    std::string path = dir + "/tessel-fbs-XXXXXX";
    fd_ = mkostemp(path.data(), O_CLOEXEC);
    if (fd_ >= 0) unlink(path.c_str());
  }
  ~spoolFile() {
    if (fd_ >= 0) close(fd_);
  }
  spoolFile(const spoolFile&) = delete;
  spoolFile& operator=(const spoolFile&) = delete;

  bool Usable() const { return fd_ >= 0; }

  // Adds `bytes` to the file, from any thread; where they lie, or kNone
  // when they could not all be written (they then stay where they are).
  size_t Put(std::string_view bytes) {
    const size_t at = end_.fetch_add(bytes.size(), std::memory_order_relaxed);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kNone;
      done += static_cast<size_t>(n);
    }
    return at;
  }

  // Hands the `n` bytes at `at` to `w`, a stretch at a time.
  Error Copy(size_t at, size_t n, Writer& w) {
    constexpr size_t kStretch = size_t{1} << 20;
    if (!chunk_) chunk_.reset(new char[kStretch]);
    while (n > 0) {
      const ssize_t got = pread(fd_, chunk_.get(), std::min(n, kStretch), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Error(std::string("fbs: reading back the encoded buffer: ") +
                                 (got < 0 ? std::strerror(errno) : "the file is shorter"));
      if (WriteResult r = w.Write(std::string_view(chunk_.get(), static_cast<size_t>(got))); r.err) return r.err;
      at += static_cast<size_t>(got);
      n -= static_cast<size_t>(got);
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::atomic<size_t> end_{0};
  std::unique_ptr<char[]> chunk_;
};

// Encodes a registry's posts in ranges on the threads (see above). One
// thread at a time places the ranges written so far, in order; the others
// write ranges ahead of it, place the ranges whose places are known (and
// release their posts, when the registry is given up) and wait for work
// otherwise.
class registryEncoder {
 public:
  // `release`: the registry's posts, to reset each once it is encoded
  // (null to leave them). `threads`: 0 for the library's default. `grain`:
  // posts per range, 0 to choose.
  registryEncoder(const ::tessel::TwtRegistry& reg, types::Twts* release, size_t limit, unsigned threads, size_t grain)
      : reg_(reg), twts_(reg.Twts()), release_(release), limit_(limit), threads_(parallel::ThreadsOr(threads)) {
    const size_t n = twts_.size();
    const size_t per = grain != 0 ? grain : kRange;
    // The first range is small and written alone: it shows the other
    // ranges most of the vtables they need.
    bounds_.push_back(0);
    if (n > 0) bounds_.push_back(std::min(n, grain != 0 ? grain : kFirstRange));
    while (bounds_.back() < n) bounds_.push_back(bounds_.back() + std::min(per, n - bounds_.back()));
    ranges_ = bounds_.size() - 1;
    pieces_.resize(ranges_);
    placedAt_.resize(ranges_);
    vtableAt_.resize(ranges_);
    built_.assign(ranges_, false);
    spooled_.resize(ranges_);
    released_.assign(ranges_, false);
    posts_.resize(n);
  }

  Result<std::string> Encode() {
    std::vector<std::unique_ptr<pieceWriter>> order;
    Result<size_t> total = Place(order);
    if (!total.ok()) return total.error();
    std::vector<std::string_view> bytes;
    bytes.reserve(order.size());
    for (const auto& p : order) bytes.push_back(p->Builder().Bytes());
    return joinPieces(bytes, total.value(), threads_, [&](size_t a, size_t b) { letGo(order, a, b); });
  }

  // Encode, with the pieces handed to `w` one after the other instead of
  // joined: nothing is written unless the whole registry encodes, and each
  // piece goes once written, so the buffer is never whole in memory.
  // With `spoolFrom`, once the finished pieces held in memory exceed that
  // many bytes the next ones are kept in a file until they are written.
  Error EncodeTo(Writer& w, size_t spoolFrom) {
    std::optional<spoolFile> spool;
    if (spoolFrom != kNoSpool) {
      spool.emplace();
      if (spool->Usable()) {
        spool_ = &*spool;
        spoolFrom_ = spoolFrom;
      }
    }
    std::vector<std::unique_ptr<pieceWriter>> order;
    Result<size_t> total = Place(order);
    if (!total.ok()) return total.error();
    // Pieces go back a few at a time: those in the shared region lie next
    // to each other and go in one call.
    constexpr size_t kLetGo = 8;
    size_t kept = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (!order[i]) {
        // Order is the tail, then the ranges last first.
        const spooled& at = spooled_[ranges_ - i];
        if (Error e = spool_->Copy(at.at, at.size, w)) return e;
        continue;
      }
      const std::string_view bytes = order[i]->Builder().Bytes();
      if (!bytes.empty()) {
        if (WriteResult r = w.Write(bytes); r.err) return r.err;
      }
      if (i + 1 - kept >= kLetGo || i + 1 == order.size()) {
        letGo(order, kept, i + 1);
        kept = i + 1;
      }
    }
    return {};
  }

 private:
  // Writes and places every range, then the lists and the root; `order`
  // gets the pieces first to last in the buffer, and the result is the
  // buffer's size.
  Result<size_t> Place(std::vector<std::unique_ptr<pieceWriter>>& order) {
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(threads_, std::max<size_t>(ranges_, 1)));
    window_ = 4 * threads;
    parallel::For(threads, [&](size_t) { work(); }, threads);
    if (error_) return *error_;

    // The lists and the root, on this thread, from where the posts end.
    std::vector<vtableKey> known;
    for (const auto& v : vtables_) known.push_back(v.first);
    auto tail = std::make_unique<pieceWriter>(end_, 4096 + 8 * (twts_.size() + reg_.Twters().size()), known, limit_,
                                              minAlign_, &region_);
    tail->Lists(reg_, posts_);
    bufferBuilder& b = tail->Builder();
    if (tail->Full() || b.Demand(end_) + bufferBuilder::kTableRoom > limit_) return tooLarge();
    std::vector<size_t> at;
    if (!placeVtables(b, end_, at)) return Error("fbs: internal error: the lists met an unplaced vtable");
    b.Place(end_, at);
    const size_t total = end_ + b.Written();

    order.reserve(ranges_ + 1);
    order.push_back(std::move(tail));
    for (size_t k = ranges_; k-- > 0;) order.push_back(std::move(pieces_[k]));
    return total;
  }

  // Posts per range: a range's scratch and piece stay well under a
  // megabyte, and there are many more ranges than threads to share.
  static constexpr size_t kRange = 1024;
  static constexpr size_t kFirstRange = 128;

  Error tooLarge() const {
    return Error("fbs: the registry does not fit in one FlatBuffers buffer (at most " + std::to_string(limit_) +
                 " bytes)");
  }

  // A writer for range k assuming it starts at `base`, with the vtables
  // `known`, its pages taken from `region` when given.
  std::unique_ptr<pieceWriter> writer(size_t k, size_t base, const std::vector<vtableKey>& known,
                                      pages::Region* region) {
    const size_t posts = bounds_[k + 1] - bounds_[k];
    const size_t perPost = postsDone_.load(std::memory_order_relaxed) != 0
                               ? bytesDone_.load(std::memory_order_relaxed) / postsDone_.load(std::memory_order_relaxed)
                               : 512;
    return std::make_unique<pieceWriter>(base, posts * perPost + posts * perPost / 4 + 4096, known, limit_, 1, region);
  }
  void write(size_t k, pieceWriter& w) {
    w.Posts(twts_, bounds_[k], bounds_[k + 1]);
  }

  // The places of the vtables piece `b` uses when it starts at `at`, and
  // those it wrote first added to the known ones; false when it wrote one
  // that a piece below it wrote already, or uses one not written below it.
  bool placeVtables(const bufferBuilder& b, size_t at, std::vector<size_t>& out) {
    const ptrdiff_t delta = b.Delta(at);
    out.clear();
    for (const auto& v : b.Vtables()) {
      if (!v.used) {
        out.push_back(0);  // one that another piece made known, not needed here
        continue;
      }
      const size_t* known = findVtable(v.key);
      if (v.own == (known != nullptr)) return false;
      out.push_back(known ? *known : b.Actual(at, delta, v.at));
    }
    for (size_t i = 0; i < out.size(); ++i)
      if (b.Vtables()[i].own) vtables_.emplace_back(b.Vtables()[i].key, out[i]);
    return true;
  }
  const size_t* findVtable(const vtableKey& key) const {
    for (const auto& v : vtables_)
      if (v.first == key) return &v.second;
    return nullptr;
  }

  // Places range k after those below it; false (with error_ set) when the
  // encoding fails there. Only the thread placing ranges calls it.
  bool place(size_t k) {
    std::unique_ptr<pieceWriter>& w = pieces_[k];
    std::vector<size_t>& at = vtableAt_[k];
    // A padding that changes keeps the bytes only where the table holding
    // it has a vtable below the piece either way.
    std::optional<size_t> padded;
    if (const ptrdiff_t delta = w->Builder().Delta(end_); delta != 0 && w->Builder().Fits(end_)) {
      const bufferBuilder& b = w->Builder();
      if (!b.Vtables()[b.PaddedVtable()].own)
        if (const size_t* p = findVtable(b.PaddedKey(delta))) padded = *p;
    }
    const bool flips = w->Builder().Delta(end_) != 0;
    if (!w->Builder().Fits(end_) || (flips && !padded) || !placeVtables(w->Builder(), end_, at)) {
      // Written from wrong assumptions: again from the true ones.
      std::vector<vtableKey> known;
      for (const auto& v : vtables_) known.push_back(v.first);
      // Mapped apart: the region's pieces lie in the order of their ranges.
      w = writer(k, end_, known, nullptr);
      write(k, *w);
      if (w->Builder().Delta(end_) != 0 || !placeVtables(w->Builder(), end_, at)) {
        error_ = Error("fbs: internal error: a range met an unplaced vtable");
        return false;
      }
    }
    const bufferBuilder& b = w->Builder();
    if (b.Delta(end_) != 0) at.push_back(*padded);
    // The sequential order of the errors: a buffer that grew too large
    // before the post that is not a record.
    if (w->Full() || b.Demand(end_) + bufferBuilder::kTableRoom > limit_) {
      error_ = tooLarge();
      return false;
    }
    if (w->FailedAt() != pieceWriter::kNone) {
      error_ = ForeignPostError("fbs", w->FailedAt());
      return false;
    }
    const ptrdiff_t delta = b.Delta(end_);
    const auto& postsAt = w->PostsAt();
    for (size_t i = 0; i < postsAt.size(); ++i)
      posts_[bounds_[k] + i] = static_cast<uint32_t>(b.Actual(end_, delta, postsAt[i]));
    placedAt_[k] = end_;
    end_ += static_cast<size_t>(static_cast<ptrdiff_t>(b.Written()) + delta);
    minAlign_ = std::max(minAlign_, b.MinAlign());
    postsDone_.fetch_add(postsAt.size(), std::memory_order_relaxed);
    bytesDone_.fetch_add(b.Written(), std::memory_order_relaxed);
    return true;
  }

  // Lets the posts of range k go.
  void release(size_t k) {
    for (size_t i = bounds_[k]; i < bounds_[k + 1]; ++i) (*release_)[i].reset();
  }

  // Puts a placed range's bytes in their final form and, when `let`, lets
  // its posts go.
  void finish(size_t k, bool let) {
    pieces_[k]->Builder().Place(placedAt_[k], vtableAt_[k]);
    std::vector<size_t>().swap(vtableAt_[k]);
    if (let) release(k);
    if (!spool_) return;
    const std::string_view bytes = pieces_[k]->Builder().Bytes();
    if (held_.fetch_add(bytes.size(), std::memory_order_relaxed) + bytes.size() <= spoolFrom_) return;
    const size_t at = spool_->Put(bytes);
    if (at == spoolFile::kNone) return;  // kept in memory
    held_.fetch_sub(bytes.size(), std::memory_order_relaxed);
    spooled_[k] = {at, bytes.size()};
    letGo(pieces_, k, k + 1);
  }

  // A thread that fails (out of memory) stops the others, which would
  // otherwise wait for its range.
  void work() {
    try {
      loop();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      throw;
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stop_ || finished_ == ranges_) return;
      if (!placing_ && placed_ < ranges_ && built_[placed_]) {
        placing_ = true;
        while (placed_ < ranges_ && built_[placed_]) {
          const size_t k = placed_;
          lock.unlock();
          const bool ok = place(k);
          lock.lock();
          if (!ok) {
            stop_ = true;
            break;
          }
          ++placed_;
          placedEnd_ = end_;
          for (const auto& v : pieces_[k]->Builder().Vtables())
            if (v.own) placedKeys_.push_back(v.key);
          ready_.push_back(k);
          cv_.notify_all();
        }
        placing_ = false;
        cv_.notify_all();
        continue;
      }
      if (!ready_.empty()) {
        const size_t k = ready_.back();  // the latest: its pages are the warmest
        ready_.pop_back();
        // Read under the lock: neighbouring ranges' flags share a word,
        // and another thread may be setting one of them.
        const bool let = release_ && !released_[k];
        lock.unlock();
        finish(k, let);
        lock.lock();
        if (++finished_ == ranges_) cv_.notify_all();
        continue;
      }
      // Ranges beyond the first wait for it, and none runs far ahead of
      // the placing, which would hold their pieces meanwhile.
      if (next_ < ranges_ && (next_ == 0 || built_[0]) && next_ < placed_ + window_) {
        const size_t k = next_++;
        std::vector<vtableKey> known;
        for (const auto& v : seen_)
          if (v.second < k) known.push_back(v.first);
        const std::vector<vtableKey> placedKeys = placedKeys_;
        // Right after the ranges placed, the range starts where they end
        // with just their vtables below it, and is written as it stays.
        const size_t base = placed_ == k ? placedEnd_ : 0;
        if (placed_ == k) known = placedKeys;
        // Taken here, so that the ranges' pages lie in their order.
        auto w = writer(k, base, known, &region_);
        const bool exact = placed_ == k;
        lock.unlock();
        write(k, *w);
        // A range that is never written again lets its posts go at once,
        // while they are still in this thread's cache. After the first post
        // (whose vtable lies after it) every post ends 4-aligned, so a
        // range that starts later starts 4-aligned as assumed.
        const bool early = release_ && (exact || (bounds_[k] >= 2 && w->Builder().Settled(placedKeys)));
        if (early) release(k);
        lock.lock();
        released_[k] = early;
        for (const auto& v : w->Builder().Vtables()) {
          if (!v.own) continue;
          auto it = std::find_if(seen_.begin(), seen_.end(), [&](const auto& s) { return s.first == v.key; });
          if (it == seen_.end())
            seen_.emplace_back(v.key, k);
          else
            it->second = std::min(it->second, k);
        }
        pieces_[k] = std::move(w);
        built_[k] = true;
        cv_.notify_all();
        continue;
      }
      cv_.wait(lock);
    }
  }

  const ::tessel::TwtRegistry& reg_;
  const types::Twts& twts_;
  types::Twts* const release_;
  const size_t limit_;
  const unsigned threads_;
  // The pieces' pages: as much address space as they can take before the
  // buffer is too large, with room for every piece's spare.
  pages::Region region_{3 * limit_};
  std::vector<size_t> bounds_;  // range k is posts [bounds_[k], bounds_[k+1])
  size_t ranges_ = 0;
  size_t window_ = 1;

  // Under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<pieceWriter>> pieces_;
  std::vector<bool> built_;
  std::vector<bool> released_;  // ranges whose posts are let go already
  size_t next_ = 0;      // the next range to write
  size_t placed_ = 0;    // ranges placed
  size_t placedEnd_ = 0;  // where they end
  size_t finished_ = 0;  // ranges finished
  bool placing_ = false;
  bool stop_ = false;
  std::vector<size_t> ready_;  // placed ranges to finish
  // The vtables of the ranges placed.
  std::vector<vtableKey> placedKeys_;
  // The vtables that written ranges wrote first, with the lowest such range
  // (one may be a range's only for a padding assumed wrongly).
  std::vector<std::pair<vtableKey, size_t>> seen_;

  // The placing thread's.
  size_t end_ = 0;  // where the ranges placed so far end
  size_t minAlign_ = 1;
  std::vector<std::pair<vtableKey, size_t>> vtables_;  // placed, with their places
  std::vector<size_t> placedAt_;
  std::vector<std::vector<size_t>> vtableAt_;
  std::vector<uint32_t> posts_;  // the posts' Twt tables, where placed
  std::optional<Error> error_;
  std::atomic<size_t> postsDone_{0}, bytesDone_{0};

  // Finished pieces kept in a file instead of memory (see EncodeTo):
  // where each range's piece lies there (each written by the thread that
  // finished it), and the bytes of those held in memory.
  struct spooled {
    size_t at = 0, size = 0;
  };
  spoolFile* spool_ = nullptr;
  size_t spoolFrom_ = 0;
  std::vector<spooled> spooled_;
  std::atomic<size_t> held_{0};
};

// The posts to reset as they are encoded: those of a registry given up
// to the encoder that is the library's own; else none.
types::Twts* releasable(::tessel::TwtRegistry& registry, const CodecOptions& options) {
  ::tessel::tesselRegistry* model = options.release ? registry.AsModel() : nullptr;
  return model ? &model->ReleasableTwts() : nullptr;
}

Result<std::string> encode(const ::tessel::TwtRegistry& registry, types::Twts* release, size_t max_bytes,
                           const CodecOptions& options) {
  max_bytes = std::min(max_bytes, kMaxBufferSize);
  try {
    registryEncoder e(registry, release, max_bytes, options.threads, options.postsPerRange);
    return e.Encode();
  } catch (const std::bad_alloc&) {
    return Error("fbs: out of memory while encoding the registry");
  }
}

}  // namespace

Result<std::string> EncodeRegistry(const ::tessel::TwtRegistry& registry) {
  return encode(registry, nullptr, kMaxBufferSize, {});
}

Result<std::string> EncodeBuffer(const ::tessel::TwtRegistry& registry, const CodecOptions& options,
                                 size_t max_bytes) {
  return encode(registry, nullptr, max_bytes, options);
}

Error EncodeTo(::tessel::TwtRegistry& registry, Writer& w, const CodecOptions& options, size_t max_bytes,
               size_t spoolFrom) {
  max_bytes = std::min(max_bytes, kMaxBufferSize);
  try {
    registryEncoder e(registry, releasable(registry, options), max_bytes, options.threads, options.postsPerRange);
    return e.EncodeTo(w, spoolFrom);
  } catch (const std::bad_alloc&) {
    return Error("fbs: out of memory while encoding the registry");
  }
}

Error EncodeTo(::tessel::TwtRegistry& registry, Writer& w, const CodecOptions& options) {
  return EncodeTo(registry, w, options, kMaxBufferSize, kSpoolFrom);
}

}  // namespace tessel::fbs
