#include "tessel/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tessel::arena {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Chunks are cut from regions mapped this large.
constexpr size_t kRegion = 64 * kChunk;

// The start of every chunk. A chunk is aligned to its size, so any block
// in it finds the header by rounding its address down.
struct alignas(16) Header {
  // Blocks not yet released, plus kBias while the chunk is some thread's
  // current one: only the releases that make it reach zero free it, and
  // the owning thread counts its own allocations without atomics.
  std::atomic<int64_t> live;
};
constexpr int64_t kBias = int64_t{1} << 40;
constexpr size_t kFirst = (sizeof(Header) + 15) & ~size_t{15};

// Chunks not in use, shared by all threads. Memory stays with the process
// for the next chunk, as the heap keeps what is freed.
std::mutex poolMu;
std::vector<void*>& Pool() {
  static auto* pool = new std::vector<void*>();
  return *pool;
}

// Chunks freed lately, their pages still in place: the next chunks a
// thread takes, when objects die about as fast as they are made. Handing
// pages back costs every thread of the process a TLB flush, and taking
// them again a page fault each.
constexpr size_t kWarm = 64;
std::vector<void*>& Warm() {
  static auto* warm = new std::vector<void*>();
  return *warm;
}

// Chunks past the warm ones, their pages not yet handed back: they go back
// kCold at a time, sorted, one call for each run of neighbours. Every call
// interrupts each processor running a thread of the process, so one call
// for a run of chunks costs what one call for a single chunk did. They are
// still taken before the pool, pages and all.
constexpr size_t kCold = 64;
std::vector<void*>& Cold() {
  static auto* cold = new std::vector<void*>();
  return *cold;
}

// Hands back the pages of `chunks` (not in any list meanwhile) and puts
// them in the pool.
void DropChunks(std::vector<void*>& chunks) {
  std::sort(chunks.begin(), chunks.end());
  for (size_t i = 0; i < chunks.size();) {
    size_t j = i + 1;
    while (j < chunks.size() && static_cast<char*>(chunks[j]) == static_cast<char*>(chunks[j - 1]) + kChunk) ++j;
    madvise(chunks[i], (j - i) * kChunk, MADV_DONTNEED);
    i = j;
  }
  std::lock_guard<std::mutex> lock(poolMu);
  // Highest first, so that runs taken from the end lie side by side.
  Pool().insert(Pool().end(), chunks.rbegin(), chunks.rend());
}

// A fresh region cut into aligned chunks, mapped without holding the
// pool's lock. Its pages are not populated up front: populating holds the
// process's address-space lock while it faults a whole region in, and
// every other thread's page faults and mappings wait for it, where plain
// page faults of several threads proceed side by side. Regions are a few
// MiB, so that mappings stay few.
std::vector<void*> MapRegion() {
  void* m = mmap(nullptr, kRegion + kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // Keep the aligned part only.
  const auto base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (base + kChunk - 1) & ~uintptr_t{kChunk - 1};
  if (start > base) munmap(m, start - base);
  if (const uintptr_t end = start + kRegion; end < base + kRegion + kChunk)
    munmap(reinterpret_cast<void*>(end), base + kRegion + kChunk - end);
  // Handed out lowest addresses first.
  std::vector<void*> chunks;
  chunks.reserve(kRegion / kChunk);
  for (size_t i = kRegion / kChunk; i-- > 0;) chunks.push_back(reinterpret_cast<void*>(start + i * kChunk));
  return chunks;
}

// Chunks a thread took from the pool in one go and has not used yet: a
// thread's chunks then lie side by side, and as the objects of a range tend
// to die together, so do its chunks, whose pages go back in one call.
constexpr size_t kRun = 16;
struct Supply {
  std::vector<void*> chunks;
  ~Supply() {
    if (chunks.empty()) return;
    std::lock_guard<std::mutex> lock(poolMu);
    Pool().insert(Pool().end(), chunks.rbegin(), chunks.rend());
  }
};
thread_local Supply supply;

void* TakeChunk() {
  std::vector<void*>& own = supply.chunks;
  if (!own.empty()) {
    void* c = own.back();
    own.pop_back();
    return c;
  }
  {
    std::lock_guard<std::mutex> lock(poolMu);
    for (std::vector<void*>* from : {&Warm(), &Cold()})
      if (!from->empty()) {
        void* c = from->back();
        from->pop_back();
        return c;
      }
    std::vector<void*>& pool = Pool();
    if (!pool.empty()) {
      // The last kRun, used last first, as the pool hands them out.
      const size_t n = std::min(pool.size(), kRun);
      own.assign(pool.end() - static_cast<std::ptrdiff_t>(n), pool.end());
      pool.resize(pool.size() - n);
      void* c = own.back();
      own.pop_back();
      return c;
    }
  }
  std::vector<void*> chunks = MapRegion();
  void* c = chunks.back();
  chunks.pop_back();
  std::lock_guard<std::mutex> lock(poolMu);
  std::vector<void*>& pool = Pool();
  // Below what is there, so that the lowest addresses still go first.
  pool.insert(pool.begin(), chunks.begin(), chunks.end());
  return c;
}

void FreeIfDone(Header* h, int64_t dropped) {
  if (h->live.fetch_sub(dropped, std::memory_order_acq_rel) == dropped) {
    h->~Header();
    std::vector<void*> drop;
    {
      std::lock_guard<std::mutex> lock(poolMu);
      if (Warm().size() < kWarm) {
        Warm().push_back(h);
        return;
      }
      Cold().push_back(h);
      if (Cold().size() < kCold) return;
      drop.swap(Cold());
    }
    // The pages go back to the system; the address ranges stay for reuse.
    DropChunks(drop);
  }
}

// The current chunk of this thread, and the blocks of it this thread
// released itself, not yet taken off its count: short-lived objects die
// on the thread that made them, and an atomic operation for each costs
// more than the rest of its release. Plain values, which stay readable
// at thread exit whatever is destroyed first.
thread_local Header* ownChunk = nullptr;
thread_local int64_t ownReleased = 0;

// This thread's current chunk.
struct Current {
  Header* chunk = nullptr;
  size_t used = 0;
  int64_t allocated = 0;

  void retire() {
    if (!chunk) return;
    Header* h = chunk;
    const int64_t released = ownReleased;
    chunk = ownChunk = nullptr;
    ownReleased = 0;
    FreeIfDone(h, kBias - allocated + released);
  }
  void fresh() {
    // Every block of a full chunk already released (short-lived objects,
    // such as the elements of a post read only to be written): the chunk
    // is used again as it is, its pages still in place. No other thread
    // can hold a block of it, so none can release one meanwhile.
    if (chunk && chunk->live.load(std::memory_order_acquire) == kBias - allocated + ownReleased) {
      chunk->live.store(kBias, std::memory_order_relaxed);
      used = kFirst;
      allocated = 0;
      ownReleased = 0;
      return;
    }
    retire();
    chunk = ownChunk = new (TakeChunk()) Header{};
    chunk->live.store(kBias, std::memory_order_relaxed);
    used = kFirst;
    allocated = 0;
    ownReleased = 0;
  }
  ~Current() { retire(); }
};

thread_local Current current;

}  // namespace

void* Allocate(size_t n, size_t align) {
  n = (n + 7) & ~size_t{7};
  Current& c = current;
  size_t at = align > 8 ? (c.used + 15) & ~size_t{15} : c.used;
  if (!c.chunk || at + n > kChunk) {
    c.fresh();
    at = c.used;  // kFirst is aligned to 16
  }
  void* p = reinterpret_cast<char*>(c.chunk) + at;
  c.used = at + n;
  ++c.allocated;
  return p;
}

void Release(void* p) noexcept {
  auto* h = reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kChunk - 1});
  // The current chunk keeps its bias until it is retired, so its count
  // cannot reach zero before: this thread's own releases wait until then.
  if (h == ownChunk) {
    ++ownReleased;
    return;
  }
  FreeIfDone(h, 1);
}

}  // namespace tessel::arena
