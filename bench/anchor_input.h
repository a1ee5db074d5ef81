// The input of an anchor program: standard input, mapped when it is a
// regular file (as the converter maps it), read whole otherwise. An anchor
// runs one library's own path over the bytes and nothing else, so the bench
// table can set the converter beside it.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessel::bench {

inline std::string_view AnchorInput(std::string& buffer) {
  struct stat st;
  if (fstat(0, &st) != 0) {
    std::perror("anchor: stdin");
    std::exit(1);
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, 0, 0);
    if (map == MAP_FAILED) {
      std::perror("anchor: mmap");
      std::exit(1);
    }
    return {static_cast<const char*>(map), size};
  }
  char block[1 << 16];
  for (;;) {
    const ssize_t n = read(0, block, sizeof block);
    if (n < 0) {
      std::perror("anchor: read");
      std::exit(1);
    }
    if (n == 0) break;
    buffer.append(block, static_cast<size_t>(n));
  }
  return buffer;
}

}  // namespace tessel::bench
