// phases <inputFormat> <outputFormat> < input > output
//
// Runs one conversion the way the converter does and reports on standard
// error how long each phase took (reading the input, building the model,
// writing the output, releasing the model) and the resident memory after
// it, so the whole-process times of run.sh can be split up.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "codec_table.h"
#include "tessel/input.h"
#include "types/io.h"

namespace {

using tessel::Ref;
using tessel::Result;
using Registry = tessel::TwtRegistry;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kilobytes of one field of /proc/self/status ("VmRSS", "VmHWM").
long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

double last = 0;
void Phase(const char* what) {
  const double t = Now();
  std::fprintf(stderr, "%-8s %8.1f ms   rss %7.1f MB   peak %7.1f MB\n", what, (t - last) * 1e3,
               static_cast<double>(StatusKB("VmRSS")) / 1024, static_cast<double>(StatusKB("VmHWM")) / 1024);
  last = Now();
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: phases <inputFormat> <outputFormat>");
  const tessel::Codec* in = tessel::FindCodec(argv[1]);
  const tessel::Codec* out = tessel::FindCodec(argv[2]);
  if (!in || !out || !in->Available() || !out->Available()) return Fail("format not built in");
  tessel::InitCodecs();
  tessel::SetThreads(tessel::ThreadsFromEnvironment());
  last = Now();
  Phase("start");

  // As the converter runs, but for releasing the posts and the input's
  // pages, so that each phase's memory shows what it builds.
  Ref<Registry> reg;
  {
    auto input = tessel::Input::Read(0, {});
    if (!input.ok()) return Fail(input.error().Text());
    Phase("read");
    auto r = in->decode(input.value().Bytes(), {});
    if (!r.ok()) return Fail(r.error().Text());
    reg = std::move(r).value();
    Phase("decode");
  }

  tessel::FdWriter stdout_writer(1);
  if (auto e = out->encode(*reg, stdout_writer, {})) return Fail(e.Text());
  Phase("encode");
  reg.reset();
  Phase("free");
  return 0;
}
