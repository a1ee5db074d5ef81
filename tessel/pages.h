// Whole pages of memory: mapping an input file, handing pages back to the
// kernel once their contents are no longer needed, and address space
// reserved for buffers that are written piece by piece. The readers and
// writers use these to keep their input and their output from both being
// resident at full size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tessel::pages {

// The system's page size.
size_t Size();

// Hands the whole pages within [from, from + n) back to the kernel; the
// partial pages at either end stay. Anonymous pages come back zeroed when
// touched again; pages of a private file mapping that was never written
// come back from the page cache as they were.
void Drop(const void* from, size_t n);
inline void Drop(std::string_view bytes) { Drop(bytes.data(), bytes.size()); }

// The regular file open as `fd`, from its current offset to its end,
// mapped read-only; the file offset is moved to the end, as reading would
// leave it. Nothing is mapped (Bytes() is empty) for a pipe, a terminal, an
// empty file or a mapping that fails: such input is read instead.
//
// The mapping is guarded against its file shrinking while it is read:
// where a read of a page the file no longer holds would end the process
// with SIGBUS, the mapping from that page to its end reads as zeros from
// then on, and Changed() tells. A reader that checked the bytes before may
// find them changed, which not every reader takes: given `lost` (static
// text), such a read ends the process at once instead, with status 1 and
// `lost` on standard error. A SIGBUS outside every guarded mapping goes to
// the disposition the process had before the first mapping.
// A file's size and modification time, to tell that it changed: invalid
// (equal to no other) for a descriptor that is not a regular file.
struct FileStamp {
  static FileStamp Of(int fd);
  bool operator==(const FileStamp&) const = default;
  bool valid = false;
  int64_t size = 0, sec = 0, nsec = 0;
};

class MappedFile {
 public:
  MappedFile() = default;
  explicit MappedFile(int fd, const char* lost = nullptr);
  MappedFile(MappedFile&& o) noexcept { *this = std::move(o); }
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();

  std::string_view Bytes() const { return bytes_; }

  // The file has changed since it was mapped: a read met a page it no
  // longer held, or its size or modification time are no longer those it
  // had. `fd` must still be open.
  bool Changed() const;

 private:
  void Unmap();
  std::string_view bytes_;
  void* map_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  int slot_ = -1;  // the guard's, or -1
  FileStamp stamp_;
};

// Address space reserved once and handed out in whole pages, each block
// above every block taken before, so that blocks taken in order lie next to
// each other and a stretch of them goes back to the system in one call.
// Only the pages that are written become resident.
class Region {
 public:
  explicit Region(size_t reserve);
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();

  // `n` bytes, rounded up to whole pages; null once the region is spent
  // (or when it could not be reserved).
  uint8_t* Take(size_t n);

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

}  // namespace tessel::pages
