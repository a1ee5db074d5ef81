#include "tessel/pages.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tessel::pages {

size_t Size() {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void Drop(const void* from, size_t n) {
  const auto page = static_cast<uintptr_t>(Size());
  const auto begin = reinterpret_cast<uintptr_t>(from);
  const uintptr_t lo = (begin + page - 1) / page * page, hi = (begin + n) / page * page;
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

FileStamp FileStamp::Of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

namespace {

// The guarded mappings, [lo, hi) each, lo 0 for a free slot; read by the
// signal handler, so plain atomics and no locks.
struct Guard {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> lo{0}, hi{0};
  std::atomic<bool> lost{false};
  std::atomic<const char*> exit_text{nullptr};  // ends the process when set
};
constexpr int kGuards = 64;
Guard guards[kGuards];
struct sigaction previous;
std::atomic<bool> exiting{false};
uintptr_t guard_page = 0;

// A read of a guarded mapping past its file's end: the rest of the mapping
// becomes zero pages and the read is retried on them. Anything else goes
// where it went before.
void OnBus(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code > 0) {
    for (Guard& g : guards) {
      const uintptr_t lo = g.lo.load(std::memory_order_acquire);
      const uintptr_t hi = g.hi.load(std::memory_order_acquire);
      if (lo == 0 || at < lo || at >= hi) continue;
      if (const char* text = g.exit_text.load(std::memory_order_acquire)) {
        // Once, from the first thread to get here; the others wait for the
        // end.
        if (!exiting.exchange(true)) {
          (void)!write(2, text, std::strlen(text));
          _exit(1);
        }
        for (;;) pause();
      }
      const uintptr_t page = at / guard_page * guard_page;
      // The raw call: the handler may interrupt any code, the library's
      // own mmap wrapper included.
      const long r = syscall(SYS_mmap, page, hi - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (r == static_cast<long>(page)) {
        g.lost.store(true, std::memory_order_release);
        errno = saved;
        return;
      }
    }
  }
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, context);
  } else if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL &&
             previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    // The default: the process ends on the signal, raised again (it is
    // blocked in here and arrives once the handler returns).
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
  }
  errno = saved;
}

bool InstallGuard() {
  static const bool installed = [] {
    guard_page = Size();
    struct sigaction sa = {};
    sa.sa_sigaction = OnBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, &previous) == 0;
  }();
  return installed;
}

// A free guard slot for [lo, hi), or -1.
int Guarded(uintptr_t lo, uintptr_t hi, const char* exit_text) {
  if (!InstallGuard()) return -1;
  for (int i = 0; i < kGuards; ++i) {
    bool free = false;
    if (!guards[i].taken.compare_exchange_strong(free, true)) continue;
    guards[i].lost.store(false, std::memory_order_relaxed);
    guards[i].exit_text.store(exit_text, std::memory_order_relaxed);
    guards[i].hi.store(hi, std::memory_order_release);
    guards[i].lo.store(lo, std::memory_order_release);
    return i;
  }
  return -1;
}

void Unguard(int slot) {
  guards[slot].lo.store(0, std::memory_order_release);
  guards[slot].hi.store(0, std::memory_order_release);
}

}  // namespace

MappedFile::MappedFile(int fd, const char* lost) {
  const FileStamp stamp = FileStamp::Of(fd);
  if (!stamp.valid || stamp.size <= 0) return;
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || pos >= stamp.size) return;
  const auto size = static_cast<size_t>(stamp.size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return;
  const auto lo = reinterpret_cast<uintptr_t>(map);
  const int slot = Guarded(lo, lo + (size + Size() - 1) / Size() * Size(), lost);
  if (slot < 0 || lseek(fd, stamp.size, SEEK_SET) < 0) {
    if (slot >= 0) {
      Unguard(slot);
      guards[slot].taken.store(false);
    }
    munmap(map, size);
    return;
  }
  map_ = map;
  size_ = size;
  fd_ = fd;
  slot_ = slot;
  stamp_ = stamp;
  bytes_ = std::string_view(static_cast<const char*>(map) + pos, size - static_cast<size_t>(pos));
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    Unmap();
    bytes_ = std::exchange(o.bytes_, {});
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
    fd_ = std::exchange(o.fd_, -1);
    slot_ = std::exchange(o.slot_, -1);
    stamp_ = std::exchange(o.stamp_, {});
  }
  return *this;
}

MappedFile::~MappedFile() { Unmap(); }

void MappedFile::Unmap() {
  if (!map_) return;
  Unguard(slot_);
  munmap(map_, size_);
  guards[slot_].taken.store(false);
  map_ = nullptr;
  bytes_ = {};
}

bool MappedFile::Changed() const {
  if (!map_) return false;
  return guards[slot_].lost.load(std::memory_order_acquire) || !(FileStamp::Of(fd_) == stamp_);
}

Region::Region(size_t reserve) {
  const size_t page = Size();
  if (page == 0 || (page & (page - 1)) != 0) return;
  size_ = (reserve + page - 1) / page * page;
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    return;
  }
  p_ = static_cast<uint8_t*>(p);
}

Region::~Region() {
  if (p_) munmap(p_, size_);
}

uint8_t* Region::Take(size_t n) {
  const size_t page = Size();
  n = (n + page - 1) / page * page;
  if (!p_ || n > size_ - used_) return nullptr;
  uint8_t* b = p_ + used_;
  used_ += n;
  return b;
}

}  // namespace tessel::pages
