// tessel-registry <inputFormat> <outputFormat>: converts one twt registry
// read from standard input into another encoding on standard output.
//
// Exit status: 0 on success, 2 for a usage error or an unknown format, 1
// for a read, decode, encode or write error, and for running out of memory
// (TESSEL_MEMORY sets the budget; see codec_table.h). Messages go to standard error
// as their bare text, without a line break.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <new>
#include <string>
#include <string_view>

#include "codec_table.h"
#include "tessel/budget.h"
#include "tessel/input.h"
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

// A stream kept in memory stops at the memory budget (`budget`, 0 for
// none), or without one at half the machine's memory: past that there is
// no room for the model built from it, at least as large.
size_t StreamLimit(size_t budget) { return budget ? budget : tessel::MachineMemory() / 2; }

Result<Ref<TwtRegistry>> Read(const Codec& in, const CodecOptions& options, size_t budget) {
  // Every input is decoded from its bytes held whole, on the same threads
  // whatever standard input is. A regular file is mapped: copying a large
  // input into fresh memory costs more than decoding it, and mapping the
  // page cache next to nothing. A pipe is kept in a file without a name in
  // TMPDIR, so that it too is mapped and hands its pages back as they are
  // read.
  tessel::InputOptions io;
  io.limit = StreamLimit(budget);
  const char* tmp = std::getenv("TMPDIR");
  io.spoolDir = tmp && *tmp ? tmp : "/tmp";
  // A decoder that verified bytes first must not find them turned to zeros
  // afterwards; nothing has been written yet when the input is read.
  io.exitWhenCut = true;
  auto input = tessel::Input::Read(0, io);
  if (!input.ok()) return Error(std::string(in.name) + ": " + input.error().Text());
  CodecOptions telling = options;
  telling.consumed = input.value().Consumed();
  auto reg = in.decode(input.value().Bytes(), telling);
  // Bytes that changed under the decoder decoded to something the file
  // never held; whatever came of them, that is the error. The model holds
  // copies of what it needs: the input goes before the output is written.
  if (Error e = input.value().Changed()) return e;
  return reg;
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
  const size_t budget = tessel::MemoryBudgetFromEnvironment();
  if (Error e = tessel::SetMemoryBudget(budget)) return Fail(e.Text(), kExitFailure);
  const CodecOptions options;
  auto reg = Read(*in, options, budget);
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
  // The codecs answer a failed allocation with an error of their own; this
  // is for one that fails around them, or while making that error.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory", kExitFailure);
  }
}
