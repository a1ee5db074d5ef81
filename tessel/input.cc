#include "tessel/input.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace tessel {

namespace {

constexpr size_t kChunk = size_t{1} << 20;

Error ReadError(int err) { return Error(std::string("read: ") + std::strerror(err)); }

Error TooLarge(size_t limit) {
  return Error("out of memory while reading the input: it is larger than the " + std::to_string(limit) +
               " bytes it may take");
}

// An unnamed file in `dir`, or -1 when `dir` is in memory or cannot take
// one.
int SpoolFile(const std::string& dir) {
  if (dir.empty()) return -1;
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return -1;
  if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return -1;
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/tessel-input-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

// Writes all of `data` to `fd`; false with errno set when it cannot.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Input& Input::operator=(Input&& o) noexcept {
  if (this != &o) {
    Free();
    map_ = std::move(o.map_);
    spool_ = std::exchange(o.spool_, -1);
    mem_ = std::exchange(o.mem_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    used_ = std::exchange(o.used_, 0);
    fd_ = std::exchange(o.fd_, -1);
    stamp_ = std::exchange(o.stamp_, {});
    expected_ = std::exchange(o.expected_, 0);
  }
  return *this;
}

Input::~Input() { Free(); }

void Input::Free() {
  map_ = pages::MappedFile();
  if (spool_ >= 0) close(spool_);
  spool_ = -1;
  if (mem_) munmap(mem_, cap_);
  mem_ = nullptr;
  cap_ = used_ = 0;
}

std::string_view Input::Bytes() const {
  if (!map_.Bytes().empty()) return map_.Bytes();
  return {mem_, used_};
}

DoneWith Input::Consumed() const {
  if (map_.Bytes().empty()) return {};
  return [](std::string_view bytes) { pages::Drop(bytes); };
}

Error Input::Changed() const {
  const bool changed =
      map_.Changed() || (stamp_.valid && (!(pages::FileStamp::Of(fd_) == stamp_) || used_ != expected_));
  if (changed) return Error(kChanged);
  return {};
}

// Room for `n` more bytes in memory, the memory doubled by moving its
// pages: never copied, and not written before a read fills them.
Error Input::Reserve(size_t n) {
  while (cap_ - used_ < n) {
    const size_t grown = cap_ ? 2 * cap_ : kChunk;
    void* p = mem_ ? mremap(mem_, cap_, grown, MREMAP_MAYMOVE)
                   : mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Error("out of memory while reading the input");
    mem_ = static_cast<char*>(p);
    cap_ = grown;
  }
  return {};
}

// Reads `fd` to its end onto the bytes in memory.
Error Input::Gather(int fd, size_t limit) {
  for (;;) {
    if (Error e = Reserve(1)) return e;
    const ssize_t n = read(fd, mem_ + used_, cap_ - used_);
    if (n > 0) {
      used_ += static_cast<size_t>(n);
      if (limit != 0 && used_ > limit) return TooLarge(limit);
      continue;
    }
    if (n == 0) return {};
    if (errno != EINTR) return ReadError(errno);
  }
}

// Reads `fd` to its end into the file `spool`, then maps that. Should the
// file stop taking bytes, what it holds and the rest of the stream are
// read into memory instead.
Error Input::Spool(int fd, int spool, size_t limit) {
  spool_ = spool;
  size_t total = 0;
  // A pipe's pages move into the file without a copy through the process.
  // Should that fail, the bytes stay in the pipe and are read below, where
  // a failed read and a failed write are told apart.
  for (;;) {
    const ssize_t n = splice(fd, nullptr, spool, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) return Mapped(spool, total);
      break;
    }
    total += static_cast<size_t>(n);
    if (limit != 0 && total > limit) return TooLarge(limit);
  }
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (;;) {
    const ssize_t n = read(fd, chunk.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(errno);
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (limit != 0 && total > limit) return TooLarge(limit);
    if (WriteAll(spool, chunk.get(), static_cast<size_t>(n))) continue;
    // Into memory: the file's bytes, this chunk, the rest of the stream.
    if (lseek(spool, 0, SEEK_SET) != 0) return ReadError(errno);
    if (Error e = Gather(spool, 0)) return e;
    close(spool_);
    spool_ = -1;
    if (Error e = Reserve(static_cast<size_t>(n))) return e;
    std::memcpy(mem_ + used_, chunk.get(), static_cast<size_t>(n));
    used_ += static_cast<size_t>(n);
    chunk.reset();
    return Gather(fd, limit);
  }
  return Mapped(spool, total);
}

// Maps the `total` bytes kept in `spool`.
Error Input::Mapped(int spool, size_t total) {
  if (total == 0) return {};
  if (lseek(spool, 0, SEEK_SET) != 0) return ReadError(errno);
  map_ = pages::MappedFile(spool);
  if (!map_.Bytes().empty()) return {};
  // A file that cannot be mapped is read back.
  if (lseek(spool, 0, SEEK_SET) != 0) return ReadError(errno);
  if (Error e = Gather(spool, 0)) return e;
  close(spool_);
  spool_ = -1;
  return {};
}

Result<Input> Input::Read(int fd, const InputOptions& options) {
  Input in;
  in.fd_ = fd;
  in.map_ = pages::MappedFile(fd, options.exitWhenCut ? kChanged : nullptr);
  if (!in.map_.Bytes().empty()) return in;

  in.stamp_ = pages::FileStamp::Of(fd);
  if (in.stamp_.valid) {
    // A regular file that is empty from here, or that cannot be mapped.
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    in.expected_ = pos >= 0 && pos < in.stamp_.size ? static_cast<size_t>(in.stamp_.size - pos) : 0;
    if (Error e = in.Gather(fd, options.limit)) return e;
    return in;
  }
  // A pipe moves a mebibyte at a time where it may, and is kept on disk. A
  // device or a socket is read into memory: what an endless one brings is
  // bounded by memory, not by the disk.
  struct stat st;
  const bool fifo = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  if (fifo) (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kChunk));
  const int spool = fifo ? SpoolFile(options.spoolDir) : -1;
  Error e = spool >= 0 ? in.Spool(fd, spool, options.limit) : in.Gather(fd, options.limit);
  if (e) return e;
  return in;
}

}  // namespace tessel
