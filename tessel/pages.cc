#include "tessel/pages.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool MapFile(int fd, std::string_view& bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || pos >= st.st_size) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return false;
  if (lseek(fd, st.st_size, SEEK_SET) < 0) {
    munmap(map, size);
    return false;
  }
  bytes = std::string_view(static_cast<const char*>(map) + pos, size - static_cast<size_t>(pos));
  return true;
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
