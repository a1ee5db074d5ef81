// A program's input stream held whole for a decoder that takes bytes: the
// same decoding, on the same threads, whether the stream is a file or a
// pipe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tessel/pages.h"
#include "types/error.h"
#include "types/io.h"

namespace tessel {

struct InputOptions {
  // The most bytes a stream that cannot be mapped may bring (0: no bound);
  // beyond them reading ends with an "out of memory" error, so that an
  // endless stream ends the program with a message instead of filling the
  // machine.
  size_t limit = 0;
  // A directory on disk where a pipe is kept, in a file without a name,
  // while it is decoded: the file is then mapped, and its pages go back as
  // they are read, as a mapped input file's do. Empty, a directory in
  // memory (tmpfs) or one that cannot take the file, and for any other
  // stream (a terminal, a device, a socket): the stream is kept in the
  // process's own memory, whole until decoded.
  std::string spoolDir;
  // A mapped input file cut while it is read ends the process at once, with
  // status 1 and the message Changed() gives on standard error, instead of
  // reading zeros where the lost pages were: for a program whose decoder
  // may have checked those bytes already and must not find them changed.
  bool exitWhenCut = false;
};

class Input {
 public:
  // `fd` from its current offset to its end: a regular file is mapped
  // (pages::MappedFile), anything else read to its end. An error when a
  // read fails or the stream is longer than `options.limit`.
  static Result<Input> Read(int fd, const InputOptions& options = {});

  Input(Input&& o) noexcept { *this = std::move(o); }
  Input& operator=(Input&& o) noexcept;
  ~Input();

  std::string_view Bytes() const;

  // For CodecOptions::consumed: hands the pages of stretches told of back
  // to the kernel where they come back unchanged if read again (a mapping);
  // empty for bytes in the process's own memory, which a decoder may read
  // again until it returns.
  DoneWith Consumed() const;

  static constexpr const char* kChanged = "read: the input file changed while it was read";

  // Once the bytes are decoded: an error when the input file changed while
  // it was read (it shrank, grew or was written to), so that what was
  // decoded is not what the file holds. Streams other than files never
  // change.
  Error Changed() const;

 private:
  Input() = default;
  void Free();
  Error Reserve(size_t n);
  Error Gather(int fd, size_t limit);
  Error Spool(int fd, int spool, size_t limit);
  Error Mapped(int spool, size_t total);

  pages::MappedFile map_;
  int spool_ = -1;  // the file a stream is kept in, or -1
  char* mem_ = nullptr;
  size_t cap_ = 0, used_ = 0;
  int fd_ = -1;
  pages::FileStamp stamp_;  // of a regular file read into memory
  size_t expected_ = 0;     // the bytes such a file had from the offset on
};

}  // namespace tessel
