// Byte streams: the small reader and writer interfaces the library reads
// from and writes to, with adapters for file descriptors, strings and
// iostreams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "types/error.h"

namespace tessel {

// What one Read call produced: `n` bytes were stored; `eof` is set when the
// stream has ended (the `n` bytes of that call still count); `err` is a read
// failure other than the end of the stream.
struct ReadResult {
  size_t n = 0;
  bool eof = false;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes into `buf`. A reader at its end keeps reporting
  // eof on every later call.
  virtual ReadResult Read(char* buf, size_t len) = 0;
};

// What one Write call did: `n` bytes were accepted, and `err` is set when
// fewer than all of them were.
struct WriteResult {
  int64_t n = 0;
  Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
};

// Told by a reader of an input held whole in memory of a stretch of it that
// it has read through and will not need again soon. A hint only: the reader
// may still look at those bytes, so the caller may let go only of what comes
// back unchanged when read again, such as the pages of a read-only file
// mapping (the converter hands them back to the kernel, so that the input
// and the model built from it are not both resident at their full size).
using DoneWith = std::function<void(std::string_view)>;

// Reads from a file descriptor (standard input by default), retrying
// interruptions. The descriptor stays the caller's: it is not closed.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd = 0) : fd_(fd) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  int fd_;
};

// Writes to a file descriptor, retrying short writes and interruptions.
// The descriptor stays the caller's: it is not closed.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd = 1) : fd_(fd) {}
  WriteResult Write(std::string_view data) override;

 private:
  int fd_;
};

// Reads a string held elsewhere; the string must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Appends everything written to a string.
class StringWriter : public Writer {
 public:
  WriteResult Write(std::string_view data) override {
    out.append(data);
    return {static_cast<int64_t>(data.size()), {}};
  }
  std::string out;
};

// Reads from a stream, which must outlive the reader.
class IstreamReader : public Reader {
 public:
  explicit IstreamReader(std::istream& in) : in_(in) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  std::istream& in_;
};

// Writes to a stream, which must outlive the writer; a write fails when the
// stream goes bad.
class OstreamWriter : public Writer {
 public:
  explicit OstreamWriter(std::ostream& out) : out_(out) {}
  WriteResult Write(std::string_view data) override;

 private:
  std::ostream& out_;
};

// Collects small writes into large blocks before handing them on. Errors
// of the underlying writer are reported by the write that triggers them or
// by Flush; after an error every further write fails with it. Call Flush
// before the writer goes: the destructor does not write what is still
// collected. `w` must outlive the writer.
class BufferedWriter : public Writer {
 public:
  explicit BufferedWriter(Writer& w, size_t capacity = 1 << 20) : w_(w), cap_(capacity) {
    buf_.reserve(cap_);
  }
  ~BufferedWriter() override = default;
  WriteResult Write(std::string_view data) override;
  Error Flush();

 private:
  Writer& w_;
  size_t cap_;
  std::string buf_;
  Error err_;
};

// Reads `r` to its end into one string.
Result<std::string> ReadAll(Reader& r);

}  // namespace tessel
