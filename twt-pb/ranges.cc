#include "twt-pb/ranges.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>

namespace tessel::pb {

// ---- RangeBytes ----

bool RangeBytes::Enlarge(size_t n) {
  if (n > SIZE_MAX / 4 - size_) return false;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t cap = std::max({size_ + n, 2 * cap_, size_t{512} << 10});  // about a range
  cap = (cap + page - 1) / page * page;
  void* p = data_ ? mremap(data_, cap_, cap, MREMAP_MAYMOVE)
                  : mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  cap_ = cap;
  return true;
}

void RangeBytes::Release() {
  if (data_) munmap(data_, cap_);
  data_ = nullptr;
  cap_ = 0;
}

// ---- RangeJoin ----

std::unique_ptr<RangeBytes> RangeJoin::Buffer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  return std::make_unique<RangeBytes>();
}

namespace {

// Bytes per entry, in 1/16 of a byte.
size_t Rate(size_t bytes, size_t entries) { return (16 * bytes + entries - 1) / entries; }

}  // namespace

void RangeJoin::Finished(size_t i, std::unique_ptr<RangeBytes> bytes, size_t posts, size_t post_bytes, bool clean) {
  std::unique_lock<std::mutex> lock(mu_);
  done_[i] = true;
  bytes_[i] = std::move(bytes);
  if (!clean) broken_ = true;
  if (posts) post_rate_ = std::max(post_rate_, Rate(post_bytes, posts));
  const size_t others = ranges_.End(i) - ranges_.Begin(i) - posts;
  if (others) other_rate_ = std::max(other_rate_, Rate(bytes_[i]->size() - post_bytes, others));
  if (appending_) return;  // that thread appends this range too, in turn
  appending_ = true;
  while (next_ < ranges_.count && done_[next_] && (broken_ || Reserved())) {
    std::unique_ptr<RangeBytes> b = std::move(bytes_[next_]);
    const bool keep = !broken_;
    // Buffers enough for the ranges in hand; one left over after ranges
    // piled up behind a slow one gives its pages back.
    const bool reuse = idle_.size() < kIdle;
    lock.unlock();
    if (keep && b->size()) Append(*b);
    if (reuse)
      b->Clear();
    else
      b.reset();
    lock.lock();
    if (b) idle_.push_back(std::move(b));
    ++next_;
  }
  appending_ = false;
}

void RangeJoin::Append(const RangeBytes& b) {
  try {
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  } catch (const std::exception&) {
    Fail();
  }
}

void RangeJoin::Fail() {
  std::lock_guard<std::mutex> lock(mu_);
  no_memory_ = broken_ = true;
  std::string().swap(out_);
}

bool RangeJoin::Reserved() {
  const size_t need = out_.size() + bytes_[next_]->size();
  if (need > kMost) {  // the registry cannot be encoded: nothing to join
    broken_ = true;
    return true;
  }
  if (need <= out_.capacity()) return true;
  // Entries not written yet, posts and others apart.
  size_t posts = 0, others = 0;
  for (size_t k = 0; k < ranges_.count; ++k) {
    if (done_[k]) continue;
    const size_t from = ranges_.Begin(k), to = ranges_.End(k);
    const size_t p = to > posts_from_ ? to - std::max(from, posts_from_) : 0;
    posts += p;
    others += to - from - p;
  }
  if ((posts && !post_rate_) || (others && !other_rate_)) return false;
  size_t more = 0;
  for (size_t k = next_; k < ranges_.count; ++k)
    if (done_[k]) more += bytes_[k]->size();
  const double rest = (static_cast<double>(posts) * static_cast<double>(post_rate_) +
                       static_cast<double>(others) * static_cast<double>(other_rate_)) / 16;
  const double want = static_cast<double>(out_.size() + more) + rest * 1.25 + (1 << 20);
  try {
    out_.reserve(static_cast<size_t>(std::min(want, static_cast<double>(kMost))));
  } catch (const std::exception&) {
    no_memory_ = broken_ = true;
    std::string().swap(out_);
  }
  return true;
}

// ---- the decoder's ranges ----

void WarmHeap(size_t bytes) {
  thread_local bool warm = false;
  if (warm) return;
  warm = true;
  constexpr size_t kBlock = 120 << 10;    // below the smallest mmap threshold
  constexpr size_t kMost = size_t{56} << 20;  // within one heap of 64 MiB
  std::vector<void*> blocks(std::min(bytes, kMost) / kBlock);
  for (auto& b : blocks) b = std::malloc(kBlock);
  for (void* b : blocks) std::free(b);  // in order: they merge, then go back at once
}

Ref<types::Twter> SharedAuthors::Get(uint64_t hash, const std::string& nick, const std::string& uri) {
  Shard& s = shards_[hash >> (64 - kShardBits)];
  std::lock_guard<std::mutex> lock(s.mu);
  return s.table.Get(hash, nick, uri);
}

}  // namespace tessel::pb
