#include "types/utf8.h"

#include <simdjson.h>

namespace tessel::utf8 {

void detail::AppendMulti(std::string& out, char32_t r) {
  char b[4];
  const size_t n = Encode(r, b);
  out.append(b, n);
}

bool detail::ValidLong(const char* p, size_t n) { return simdjson::validate_utf8(p, n); }

void AppendAll(std::string& out, const char32_t* b, const char32_t* e) {
  // Most text is ASCII: copy it byte for byte, and size the rest exactly
  // once the first other rune turns up.
  size_t old = out.size();
  out.resize(old + static_cast<size_t>(e - b));
  char* d = out.data() + old;
  while (b != e && *b < 0x80) *d++ = static_cast<char>(*b++);
  if (b == e) return;
  size_t n = 0;
  for (const char32_t* q = b; q != e; ++q) {
    const char32_t r = *q;
    n += r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : r <= kMaxRune ? 4 : 0;
  }
  old = static_cast<size_t>(d - out.data());
  out.resize(old + n);
  d = out.data() + old;
  for (; b != e; ++b) d += Encode(*b, d);
}

}  // namespace tessel::utf8
