// phases <inputFormat> <outputFormat> < input > output
//
// Runs one conversion the way the converter does and reports on standard
// error how long each phase took (reading the input, building the model,
// writing the output, releasing the model) and the resident memory after
// it, so the whole-process times of run.sh can be split up.
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "tessel/tessel.h"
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

using tessel::Ref;
using tessel::Result;
using Registry = tessel::TwtRegistry;

struct Codec {
  std::string_view name;
  Result<Ref<Registry>> (*decode)(std::string_view);
  Result<std::string> (*encode)(const Registry&);
};

constexpr Codec kCodecs[] = {
#ifdef TESSEL_HAVE_PB
    {"pb", tessel::pb::DecodeRegistry, tessel::pb::EncodeRegistry},
#endif
#ifdef TESSEL_HAVE_FBS
    {"fbs", tessel::fbs::DecodeRegistry, tessel::fbs::EncodeRegistry},
#endif
#ifdef TESSEL_HAVE_AVRO
    {"avro", tessel::avro::DecodeRegistry, tessel::avro::EncodeRegistry},
#endif
};

const Codec* Find(std::string_view name) {
  for (const Codec& c : kCodecs)
    if (c.name == name) return &c;
  return nullptr;
}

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

// Standard input mapped whole, as the converter maps a regular file;
// false for anything else, which is then read.
bool MapStdin(std::string_view& bytes) {
  struct stat st;
  if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, 0, 0);
  if (map == MAP_FAILED) return false;
  bytes = std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
  return true;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: phases <inputFormat> <outputFormat>");
  const std::string_view in_name = argv[1], out_name = argv[2];
  const Codec* in = in_name == "txt" ? nullptr : Find(in_name);
  const Codec* out = out_name == "txt" ? nullptr : Find(out_name);
  if ((in_name != "txt" && !in) || (out_name != "txt" && !out)) return Fail("format not built in");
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
  last = Now();
  Phase("start");

  Ref<Registry> reg;
  std::string_view mapped;
  const bool is_mapped = MapStdin(mapped);
  tessel::FdReader stdin_reader(0);
  tessel::StringReader mapped_reader(mapped);
  tessel::Reader& input = is_mapped ? static_cast<tessel::Reader&>(mapped_reader) : stdin_reader;
  if (is_mapped) Phase("map");
  if (!in) {
    auto r = is_mapped ? tessel::ParseRegistryText(mapped) : tessel::ParseRegistry(input);
    if (!r.ok()) return Fail(r.error().Text());
    reg = std::move(r).value();
    Phase("parse");
  } else {
    std::string copy;
    if (!is_mapped) {
      auto bytes = tessel::ReadAll(stdin_reader);
      if (!bytes.ok()) return Fail(bytes.error().Text());
      copy = std::move(bytes).value();
      mapped = copy;
      Phase("read");
    }
    auto r = in->decode(mapped);
    if (!r.ok()) return Fail(r.error().Text());
    reg = std::move(r).value();
    Phase("decode");
  }

  tessel::FdWriter stdout_writer(1);
  if (!out) {
    tessel::BufferedWriter buffered(stdout_writer);
    if (auto w = reg->WriteTo(buffered); w.err) return Fail(w.err.Text());
    if (auto e = buffered.Flush()) return Fail(e.Text());
    Phase("write");
  } else {
    auto bytes = out->encode(*reg);
    if (!bytes.ok()) return Fail(bytes.error().Text());
    Phase("encode");
    if (auto w = stdout_writer.Write(bytes.value()); w.err) return Fail(w.err.Text());
    Phase("write");
  }
  reg.reset();
  Phase("free");
  return 0;
}
