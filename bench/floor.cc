// floor [FILE]: the least work any rune-based reader of a registry text
// must do, as a yardstick for the converter. It maps the input (FILE, or
// standard input when that is a regular file), splits it into lines and
// tab-separated fields with memchr, and decodes every field rune by rune as
// UTF-8, an invalid byte counting as U+FFFD. The counts and a checksum of
// the runes go to standard output, so none of the work can be left out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the rune at `p` (p < end) and returns the position after it. An
// invalid or truncated sequence, an overlong form, a surrogate or a value
// beyond U+10FFFF is one byte of U+FFFD.
inline const unsigned char* DecodeRune(const unsigned char* p, const unsigned char* end, char32_t& r) {
  const unsigned c = p[0];
  if (c < 0x80) {
    r = c;
    return p + 1;
  }
  const std::ptrdiff_t left = end - p;
  if (c >= 0xC2 && c <= 0xDF) {
    if (left >= 2 && (p[1] & 0xC0) == 0x80) {
      r = (c & 0x1F) << 6 | (p[1] & 0x3F);
      return p + 2;
    }
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      const char32_t v = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        r = v;
        return p + 3;
      }
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (left >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
      const char32_t v = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        r = v;
        return p + 4;
      }
    }
  }
  r = kReplacement;
  return p + 1;
}

struct Tally {
  uint64_t lines = 0, fields = 0, runes = 0, sum = 0;
};

void DecodeField(const unsigned char* p, const unsigned char* end, Tally& t) {
  uint64_t runes = 0, sum = 0;
  while (p < end) {
    char32_t r;
    p = DecodeRune(p, end, r);
    sum += r;
    ++runes;
  }
  t.runes += runes;
  t.sum = (t.sum ^ sum) * 0x100000001B3ull;
  ++t.fields;
}

void Scan(const unsigned char* data, size_t size, Tally& t) {
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const unsigned char* line_end = nl ? static_cast<const unsigned char*>(nl) : end;
    const unsigned char* f = p;
    for (;;) {
      const void* tab = std::memchr(f, '\t', static_cast<size_t>(line_end - f));
      const unsigned char* field_end = tab ? static_cast<const unsigned char*>(tab) : line_end;
      DecodeField(f, field_end, t);
      if (!tab) break;
      f = field_end + 1;
    }
    ++t.lines;
    p = line_end + (nl ? 1 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: floor [FILE]\n", stderr);
    return 2;
  }
  const int fd = argc == 2 ? open(argv[1], O_RDONLY) : 0;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror("floor");
    return 1;
  }
  Tally t;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      std::perror("floor: mmap");
      return 1;
    }
    madvise(map, size, MADV_SEQUENTIAL);
    Scan(static_cast<const unsigned char*>(map), size, t);
    munmap(map, size);
  } else if (!S_ISREG(st.st_mode)) {
    // A pipe cannot be mapped: read it whole instead.
    std::string buf;
    char block[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, block, sizeof block);
      if (n < 0) {
        std::perror("floor: read");
        return 1;
      }
      if (n == 0) break;
      buf.append(block, static_cast<size_t>(n));
    }
    Scan(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), t);
  }
  std::printf("lines %" PRIu64 " fields %" PRIu64 " runes %" PRIu64 " sum %016" PRIx64 "\n", t.lines, t.fields,
              t.runes, t.sum);
  return 0;
}
