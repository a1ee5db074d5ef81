#include "twt-pb/ranges.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "tessel/pages.h"

namespace tessel::pb {

// ---- RangeBytes ----

namespace {

// ThreadSanitizer follows mmap and munmap but not mremap: the pages a
// moved mapping leaves keep their accesses in its shadow, and whichever
// thread is given that address next seems to race with them. Under it the
// bytes are copied to a new mapping instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMoveByCopy = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMoveByCopy = true;
#else
constexpr bool kMoveByCopy = false;
#endif
#else
constexpr bool kMoveByCopy = false;
#endif

}  // namespace

bool RangeBytes::Enlarge(size_t n) {
  if (n > SIZE_MAX / 4 - size_) return false;
  const size_t page = pages::Size();
  size_t cap = std::max({size_ + n, 2 * cap_, size_t{512} << 10});  // about a range
  cap = (cap + page - 1) / page * page;
  void* p;
  if (data_ && !kMoveByCopy) {
    p = mremap(data_, cap_, cap, MREMAP_MAYMOVE);
  } else {
    p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && data_) {
      std::memcpy(p, data_, size_);
      munmap(data_, cap_);
    }
  }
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

// ---- JoinedOutput ----

namespace {

// Bytes per entry, in 1/16 of a byte.
size_t Rate(size_t bytes, size_t entries) { return (16 * bytes + entries - 1) / entries; }

}  // namespace

void JoinedOutput::Append(size_t i, const RangeBytes& bytes, size_t post_bytes, bool clean) {
  if (!clean) broken_ = true;
  if (broken_) return;
  const size_t from = ranges_.Begin(i), to = ranges_.End(i);
  const size_t posts = to > posts_from_ ? to - std::max(from, posts_from_) : 0;
  if (posts) post_rate_ = std::max(post_rate_, Rate(post_bytes, posts));
  if (to - from > posts) other_rate_ = std::max(other_rate_, Rate(bytes.size() - post_bytes, to - from - posts));
  if (!bytes.size()) return;
  const size_t need = out_.size() + bytes.size();
  if (need > kMost) {  // the registry cannot be encoded: nothing to join
    broken_ = true;
    std::string().swap(out_);
    return;
  }
  if (need > out_.capacity()) Reserve(i, need);
  if (broken_) return;
  try {
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception&) {
    Fail();
  }
}

void JoinedOutput::Reserve(size_t i, size_t need) {
  // The entries after range i, posts and others apart.
  const size_t from = ranges_.End(i), to = ranges_.total;
  const size_t posts = to > posts_from_ ? to - std::max(from, posts_from_) : 0;
  const size_t others = to - from - posts;
  double want;
  if ((posts && !post_rate_) || (others && !other_rate_)) {
    // Too little joined yet to tell: grow as a string grows, which costs
    // little while the output is small.
    want = std::max(static_cast<double>(need), 2.0 * static_cast<double>(out_.capacity()));
  } else {
    const double rest = (static_cast<double>(posts) * static_cast<double>(post_rate_) +
                         static_cast<double>(others) * static_cast<double>(other_rate_)) / 16;
    want = static_cast<double>(need) + rest * 1.25 + (1 << 20);
  }
  try {
    out_.reserve(static_cast<size_t>(std::min(want, static_cast<double>(kMost))));
  } catch (const std::exception&) {
    Fail();
  }
}

void JoinedOutput::Fail() {
  no_memory_ = broken_ = true;
  std::string().swap(out_);
}

}  // namespace tessel::pb
