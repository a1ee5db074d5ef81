// gen_registry [--mb N] [--seed S] [--authors N] [--mix mixed|feed] [-o FILE]
//
// Writes a synthetic registry text of at least N million bytes (default
// 100) to FILE or standard output. The same arguments give the same bytes.
// --mix feed gives long messages in paragraphs, many links and much
// non-ASCII text, as long-form personal feeds have.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/registry_gen.h"

namespace {

int Usage() {
  std::fputs("usage: gen_registry [--mb N] [--seed S] [--authors N] [--mix mixed|feed] [-o FILE]\n", stderr);
  return 2;
}

bool ParseCount(const char* s, unsigned long long& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtoull(s, &end, 10);
  return errno == 0 && end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  tessel::bench::RegistryShape shape;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    unsigned long long v = 0;
    if (arg == "-o") {
      path = argv[++i];
      continue;
    }
    if (arg == "--mix") {
      const std::string_view mix = argv[++i];
      if (mix == "feed") {
        shape.mix = tessel::bench::MessageMix::kFeedLike;
      } else if (mix != "mixed") {
        return Usage();
      }
      continue;
    }
    if (!ParseCount(argv[++i], v)) return Usage();
    if (arg == "--mb") {
      shape.min_bytes = static_cast<size_t>(v) * 1'000'000;
    } else if (arg == "--seed") {
      shape.seed = v;
    } else if (arg == "--authors") {
      shape.authors = static_cast<size_t>(v);
    } else {
      return Usage();
    }
  }

  FILE* out = path ? std::fopen(path, "wb") : stdout;
  if (!out) {
    std::fprintf(stderr, "gen_registry: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  tessel::bench::RegistryGenerator gen(shape);
  std::string buf;
  constexpr size_t kBlock = 1 << 20;
  buf.reserve(kBlock + 8192);
  gen.AppendPreamble(buf);
  size_t written = 0;
  bool ok = true;
  while (ok && written + buf.size() < shape.min_bytes) {
    gen.AppendLine(buf);
    if (buf.size() >= kBlock) {
      ok = std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
      written += buf.size();
      buf.clear();
    }
  }
  if (ok) ok = std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
  if (std::fflush(out) != 0) ok = false;
  if (path && std::fclose(out) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "gen_registry: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
