// Reads arbitrary bytes as a feed, as a single twt line and as a message,
// and checks that a message neither loses nor gains a character and that
// each twt's HTML page holds no markup but the renderer's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel/html.h"
#include "tessel/lexer.h"
#include "tessel/tessel.h"
#include "tessel/test_readers.h"
#include "tests/html_check.h"

namespace {

// Decodes strict UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF); false at the first invalid sequence.
bool NextRune(std::string_view s, size_t& i, char32_t& r) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  if (c < 0x80) {
    r = c;
    n = 1;
  } else if (c >= 0xC2 && c < 0xE0) {
    r = c & 0x1F;
    n = 2;
  } else if (c >= 0xE0 && c < 0xF0) {
    r = c & 0x0F;
    n = 3;
  } else if (c >= 0xF0 && c < 0xF5) {
    r = c & 0x07;
    n = 4;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)))
    return false;
  i += n;
  return true;
}

// The line without its leading blank space, or false when the line is not
// valid UTF-8 (its invalid bytes would be read as U+FFFD).
bool Expected(std::string_view line, std::string_view& out) {
  size_t i = 0, start = 0;
  bool leading = true;
  while (i < line.size()) {
    char32_t r = 0;
    const size_t at = i;
    if (!NextRune(line, i, r)) return false;
    if (leading && !tessel::IsBlankSpace(r)) {
      leading = false;
      start = at;
    }
  }
  out = leading ? std::string_view() : line.substr(start);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  tessel::testing::ChunkReader r(input, 5);
  auto tw = tessel::MakeRef<tessel::types::Twter>();
  tw->URI = "https://feed.example/twtxt.txt";
  auto feed = tessel::ParseTessel(r, tw);
  if (feed.ok()) {
    for (const auto& t : feed.value()->Twts()) {
      // Each twt writes itself as one line.
      const std::string lit = t->AsRecord()->Literal();
      if (lit.empty() || lit.back() != '\n') std::abort();
      (void)t->Hash();
      auto html = tessel::FormatHTMLPage(*t->AsRecord());
      if (!html.ok() || !tessel::testing::HTMLFaults(html.value()).empty()) std::abort();
    }
  }

  const std::string_view line = input.substr(0, input.find('\n'));
  (void)tessel::ParseLine(line, nullptr);

  auto elems = tessel::ParseText(line);
  if (!elems.ok()) std::abort();
  std::string joined;
  for (const auto& e : elems.value()) e->AppendLiteral(joined);
  std::string_view want;
  if (Expected(line, want) && joined != want) std::abort();
  return 0;
}
