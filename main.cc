// tessel-registry <inputFormat> <outputFormat>: converts one twt registry
// read from standard input into another encoding on standard output.
//
// Exit status: 0 on success, 2 for a usage error or an unknown format, 1
// for a read, decode, encode or write error. Messages go to standard error
// as their bare text, without a line break.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "codec_table.h"
#include "types/format.h"
#include "types/io.h"

namespace {

using tessel::Codec;
using tessel::CodecOptions;
using tessel::Error;
using tessel::Ref;
using tessel::Result;
using tessel::TwtRegistry;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Writes a message to standard error as it stands, without a line break.
void Report(std::string_view text) {
  tessel::FdWriter err(2);
  (void)err.Write(text);
}

int Fail(std::string_view text, int status) {
  Report(text);
  return status;
}

// Standard input from its current offset to its end, when it is a regular
// file that can be mapped: copying a large input into fresh memory costs
// more than decoding it, and mapping the page cache costs next to nothing.
// The mapping stays until the process ends (what is built from it may point
// into it). The file offset is moved to the end, as reading would leave it.
// Nothing for a pipe, a terminal or an empty file: those are read instead.
bool MapStdin(std::string_view& bytes) {
  struct stat st;
  if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  const off_t pos = lseek(0, 0, SEEK_CUR);
  if (pos < 0 || pos >= st.st_size) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, 0, 0);
  if (map == MAP_FAILED) return false;
  if (lseek(0, st.st_size, SEEK_SET) < 0) {
    munmap(map, size);
    return false;
  }
  bytes = std::string_view(static_cast<const char*>(map) + pos, size - static_cast<size_t>(pos));
  return true;
}

// Hands the whole pages within `bytes` of the input mapping back to the
// kernel. The mapping is private and never written, so a page read again
// comes back from the page cache as it was; until then it no longer counts
// against this process while the model built from it grows.
void DropPages(std::string_view bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t begin = (from + page - 1) / page * page, end = (from + bytes.size()) / page * page;
  if (begin < end) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Result<Ref<TwtRegistry>> Read(const Codec& in, const CodecOptions& options) {
  std::string_view mapped;
  if (MapStdin(mapped)) {
    CodecOptions telling = options;
    telling.consumed = DropPages;
    auto reg = in.decode(mapped, telling);
    // Writing needs little of the input again, if anything points into it.
    DropPages(mapped);
    return reg;
  }
  // A pipe: the text is read as a stream, without gathering it first.
  tessel::FdReader stdin_reader(0);
  return in.read(stdin_reader, options);
}

int Run(int argc, char** argv) {
  if (argc != 3) return Fail("usage: tessel-registry <inputFormat> <outputFormat>", kExitUsage);
  const std::string_view in_name = argv[1], out_name = argv[2];

  const Codec* in = tessel::FindCodec(in_name);
  if (!in) return Fail("unknown input format: " + tessel::Quote(in_name), kExitUsage);
  if (!in->Available())
    return Fail("input format " + tessel::Quote(in_name) + " is not built into this converter", kExitFailure);

  tessel::InitCodecs();
  tessel::SetThreads(tessel::ThreadsFromEnvironment());
  const CodecOptions options;
  auto reg = Read(*in, options);
  if (!reg.ok()) return Fail(reg.error().Text(), kExitFailure);

  // The output format is looked up only once the input has been read and
  // decoded in full.
  const Codec* out = tessel::FindCodec(out_name);
  if (!out) return Fail("unknown output format: " + tessel::Quote(out_name), kExitUsage);
  if (!out->Available())
    return Fail("output format " + tessel::Quote(out_name) + " is not built into this converter", kExitFailure);

  // The registry is the converter's alone by now and is not read again
  // after writing, so the encoder may release the posts it has encoded.
  CodecOptions releasing = options;
  releasing.release = true;
  tessel::FdWriter stdout_writer(1);
  Error e = out->encode(*reg.value(), stdout_writer, releasing);
  // The process ends here: tearing down millions of posts and elements one
  // by one would cost as much as building them, for memory the kernel takes
  // back at once. The registry stays reachable, so leak checkers agree.
  static auto* keep_until_exit = new Ref<TwtRegistry>(std::move(reg).value());
  (void)keep_until_exit;
  if (e) return Fail(e.Text(), kExitFailure);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes the pipe early (`| head`) makes the write fail
  // with EPIPE, reported and answered with status 1 like any other write
  // error, instead of the signal ending the process mid-write.
  signal(SIGPIPE, SIG_IGN);
  return Run(argc, argv);
}
