/*
 * Moves bytes to and from descriptors, strings and iostreams, turning what the system or stream
 * reports into counts, an end mark and error values. BufferedWriter stands before another writer
 * and keeps the first error it meets, after which it sends nothing more. ReadAll drives a reader
 * until the end or an error.
 */
#include "types/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

namespace tessel {

ReadResult FdReader::Read(char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return {static_cast<size_t>(n), false, {}};
    if (n == 0) return {0, true, {}};
    if (errno == EINTR) continue;
    return {0, false, Error(std::string("read: ") + std::strerror(errno))};
  }
}

WriteResult FdWriter::Write(std::string_view data) {
  int64_t done = 0;
  while (static_cast<size_t>(done) < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - static_cast<size_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error(std::string("write: ") + std::strerror(errno))};
    }
    done += n;
  }
  return {done, {}};
}

ReadResult StringReader::Read(char* buf, size_t len) {
  const size_t n = std::min(len, data_.size() - pos_);
  if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  // The end is reported together with the last bytes, so an empty string gives eof on the first
  // call.
  return {n, pos_ == data_.size(), {}};
}

ReadResult IstreamReader::Read(char* buf, size_t len) {
  in_.read(buf, static_cast<std::streamsize>(len));
  const auto n = static_cast<size_t>(in_.gcount());
  // A short last read sets failbit as well as eofbit, so only badbit counts as a failure.
  if (in_.bad()) return {n, false, Error("read: stream error")};
  return {n, in_.eof(), {}};
}

WriteResult OstreamWriter::Write(std::string_view data) {
  out_.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out_) return {0, Error("write: stream error")};
  return {static_cast<int64_t>(data.size()), {}};
}

WriteResult BufferedWriter::Write(std::string_view data) {
  if (err_) return {0, err_};
  if (buf_.size() + data.size() > cap_) {
    // What is held goes out first, to keep the order. With capacity 10 and 8 bytes held, a write
    // of 5 flushes the 8 and is then held; a write of 12 flushes them and goes straight through.
    if (Error e = Flush()) return {0, e};
    if (data.size() >= cap_) {
      WriteResult r = w_.Write(data);
      if (r.err) err_ = r.err;
      return r;
    }
  }
  buf_.append(data);
  return {static_cast<int64_t>(data.size()), {}};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  WriteResult r = w_.Write(buf_);
  buf_.clear();
  if (r.err) err_ = r.err;
  return err_;
}

Result<std::string> ReadAll(Reader& r) {
  // The string is sized to its capacity only when that doubles, so the
  // bytes zeroed before the reads fill them add up to twice the input at
  // most, however little each read brings.
  std::string out(size_t{1} << 16, '\0');
  size_t used = 0;
  for (;;) {
    // Keeps room for at least 4096 bytes, since a zero-length read would look like the end to
    // FdReader. At 61441 bytes used, 4095 are left and 64 KiB becomes 128 KiB.
    if (out.size() - used < 4096) out.resize(2 * out.size());
    ReadResult rr = r.Read(out.data() + used, out.size() - used);
    used += rr.n;
    if (rr.err) return rr.err;
    if (rr.eof) {
      out.resize(used);
      return out;
    }
  }
}

}  // namespace tessel
