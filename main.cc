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

#include "tessel/tessel.h"
#include "types/format.h"
#include "types/io.h"
#ifdef TESSEL_HAVE_PB
#include "twt-pb/helper.h"
#endif
#ifdef TESSEL_HAVE_FBS
#include "twt-fbs/helper.h"
#endif
#ifdef TESSEL_HAVE_AVRO
#include "twt-avro/helper.h"
#endif

namespace {

using tessel::Error;
using tessel::Ref;
using tessel::Result;
using tessel::TwtRegistry;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

using ByteDecoder = Result<Ref<TwtRegistry>> (*)(std::string_view);
using ByteEncoder = Result<std::string> (*)(const TwtRegistry&);
// An encoder that may release each post of the registry once encoded.
using ReleasingEncoder = Result<std::string> (*)(tessel::tesselRegistry&);
// A releasing encoder that hands its bytes to a writer as they are ready,
// only once the whole registry is known to encode.
using WritingEncoder = Error (*)(tessel::tesselRegistry&, tessel::Writer&);
// A decoder that tells which input bytes it has read through.
using TellingDecoder = Result<Ref<TwtRegistry>> (*)(std::string_view, const tessel::DoneWith&);

// One row of the format table. "txt" is the stream format; the others
// decode and encode whole byte sequences. A row without functions names a
// codec that this build does not include.
struct Format {
  std::string_view name;
  bool stream;
  ByteDecoder decode;
  ByteEncoder encode;
  TellingDecoder decode_telling = nullptr;  // when the codec has one
  ReleasingEncoder encode_releasing = nullptr;  // when the codec has one
  WritingEncoder encode_to = nullptr;           // when the codec has one
};

constexpr Format kFormats[] = {
    {"txt", true, nullptr, nullptr},
#ifdef TESSEL_HAVE_PB
    {"pb", false, tessel::pb::DecodeRegistry, tessel::pb::EncodeRegistry, tessel::pb::DecodeRegistry,
     tessel::pb::EncodeRegistryReleasing},
#else
    {"pb", false, nullptr, nullptr},
#endif
#ifdef TESSEL_HAVE_FBS
    {"fbs", false, tessel::fbs::DecodeRegistry, tessel::fbs::EncodeRegistry, tessel::fbs::DecodeRegistry,
     tessel::fbs::EncodeRegistryReleasing, tessel::fbs::EncodeRegistryReleasingTo},
#else
    {"fbs", false, nullptr, nullptr},
#endif
#ifdef TESSEL_HAVE_AVRO
    {"avro", false, tessel::avro::DecodeRegistry, tessel::avro::EncodeRegistry, tessel::avro::DecodeRegistry,
     tessel::avro::EncodeRegistryReleasing},
#else
    {"avro", false, nullptr, nullptr},
#endif
};

// The format named exactly `name` (byte for byte, case-sensitive).
const Format* FindFormat(std::string_view name) {
  for (const Format& f : kFormats)
    if (f.name == name) return &f;
  return nullptr;
}

bool Available(const Format& f) { return f.stream || (f.decode && f.encode); }

// Writes a message to standard error as it stands, without a line break.
void Report(std::string_view text) {
  tessel::FdWriter err(2);
  (void)err.Write(text);
}

int Fail(std::string_view text, int status) {
  Report(text);
  return status;
}

void Init() {
  tessel::Init();
#ifdef TESSEL_HAVE_PB
  tessel::pb::Init();
#endif
#ifdef TESSEL_HAVE_FBS
  tessel::fbs::Init();
#endif
#ifdef TESSEL_HAVE_AVRO
  tessel::avro::Init();
#endif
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

Result<Ref<TwtRegistry>> Decode(const Format& in, std::string_view mapped) {
  const tessel::DoneWith done = DropPages;
  if (in.stream) {
    // A mapped input is whole in memory and is read in pieces on several
    // threads.
    auto reg = tessel::ParseRegistryText(mapped, done);
    if (!reg.ok()) return reg.error();
    return Ref<TwtRegistry>(std::move(reg).value());
  }
  return in.decode_telling ? in.decode_telling(mapped, done) : in.decode(mapped);
}

Result<Ref<TwtRegistry>> Read(const Format& in) {
  std::string_view mapped;
  if (MapStdin(mapped)) {
    auto reg = Decode(in, mapped);
    // Writing needs little of the input again, if anything points into it.
    DropPages(mapped);
    return reg;
  }
  tessel::FdReader stdin_reader(0);
  if (in.stream) {
    // A pipe is read as a stream, without gathering it first.
    auto reg = tessel::ParseRegistry(stdin_reader);
    if (!reg.ok()) return reg.error();
    return Ref<TwtRegistry>(std::move(reg).value());
  }
  auto bytes = tessel::ReadAll(stdin_reader);
  if (!bytes.ok()) return bytes.error();
  return in.decode(bytes.value());
}

// The registry is the converter's alone by now and is not read again after
// writing, so an encoder that can release the posts it has encoded is let.
Error Write(const Format& out, TwtRegistry& reg) {
  tessel::FdWriter stdout_writer(1);
  if (out.stream) {
    tessel::BufferedWriter buffered(stdout_writer);
    if (auto r = reg.WriteTo(buffered); r.err) return r.err;
    return buffered.Flush();
  }
  auto* releasable = dynamic_cast<tessel::tesselRegistry*>(&reg);
  if (out.encode_to && releasable) return out.encode_to(*releasable, stdout_writer);
  auto bytes = out.encode_releasing && releasable ? out.encode_releasing(*releasable) : out.encode(reg);
  if (!bytes.ok()) return bytes.error();  // nothing reaches stdout
  return stdout_writer.Write(bytes.value()).err;
}

int Run(int argc, char** argv) {
  if (argc != 3) return Fail("usage: tessel-registry <inputFormat> <outputFormat>", kExitUsage);
  const std::string_view in_name = argv[1], out_name = argv[2];

  const Format* in = FindFormat(in_name);
  if (!in) return Fail("unknown input format: " + tessel::Quote(in_name), kExitUsage);
  if (!Available(*in))
    return Fail("input format " + tessel::Quote(in_name) + " is not built into this converter", kExitFailure);

  Init();
  auto reg = Read(*in);
  if (!reg.ok()) return Fail(reg.error().Text(), kExitFailure);

  // The output format is looked up only once the input has been read and
  // decoded in full.
  const Format* out = FindFormat(out_name);
  if (!out) return Fail("unknown output format: " + tessel::Quote(out_name), kExitUsage);
  if (!Available(*out))
    return Fail("output format " + tessel::Quote(out_name) + " is not built into this converter", kExitFailure);

  Error e = Write(*out, *reg.value());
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
