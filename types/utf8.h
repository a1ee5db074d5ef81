// UTF-8: decoding one rune, validating a whole string, encoding one code
// point. Well-formed means what RFC 3629 allows: no overlong form, no
// surrogate, nothing above U+10FFFF, no sequence cut short.
//
// The decoders and the encoder sit on the per-byte paths of the text reader
// and writer, so they are inline here; only the rarer multi-byte cases of
// encoding and the long-string validator are out of line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

namespace detail {

// A lead byte: its sequence length (0: not a lead byte), and the range its
// second byte must lie in (narrower than 0x80..0xBF where that excludes
// overlong forms, surrogates or values above U+10FFFF).
struct LeadInfo {
  uint8_t size;
  uint8_t lo, hi;
};

constexpr LeadInfo Lead(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

inline constexpr std::array<LeadInfo, 256> kLead = [] {
  std::array<LeadInfo, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = Lead(static_cast<uint8_t>(i));
  return t;
}();

constexpr bool IsCont(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

void AppendMulti(std::string& out, char32_t r);
bool ValidLong(const char* p, size_t n);

}  // namespace detail

// ---- decoding ----

// Whether p[0, n) begins with a whole encoding, or with bytes that are
// invalid already (they decode as U+FFFD of width 1 whatever follows): a
// reader that sees false must fetch more bytes before decoding.
inline bool FullRune(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  const detail::LeadInfo li = detail::kLead[p[0]];
  if (li.size == 0 || n >= li.size) return true;
  if (n > 1 && (p[1] < li.lo || p[1] > li.hi)) return true;
  if (n > 2 && !detail::IsCont(p[2])) return true;
  return false;
}

// Decodes the rune at p[0, n), n >= 1. An ill-formed or cut-off sequence
// is U+FFFD of width 1, so that decoding goes on at the next byte.
inline char32_t Decode(const uint8_t* p, size_t n, size_t& width) {
  const uint8_t b0 = p[0];
  const detail::LeadInfo li = detail::kLead[b0];
  width = 1;
  if (li.size == 1) return b0;
  if (li.size == 0 || n < li.size) return kReplacement;
  const uint8_t b1 = p[1];
  if (b1 < li.lo || b1 > li.hi) return kReplacement;
  if (li.size == 2) {
    width = 2;
    return (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
  }
  const uint8_t b2 = p[2];
  if (!detail::IsCont(b2)) return kReplacement;
  if (li.size == 3) {
    width = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
  }
  const uint8_t b3 = p[3];
  if (!detail::IsCont(b3)) return kReplacement;
  width = 4;
  return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) | (b3 & 0x3F);
}

// Decode on s[i..]; i < s.size().
inline char32_t DecodeAt(std::string_view s, size_t i, size_t& width) {
  return Decode(reinterpret_cast<const uint8_t*>(s.data() + i), s.size() - i, width);
}

// The length of the well-formed sequence at s[i] with its rune in r, or 0
// when the bytes there are ill-formed.
inline size_t ValidLen(std::string_view s, size_t i, char32_t& r) {
  size_t width;
  r = DecodeAt(s, i, width);
  return width == 1 && static_cast<unsigned char>(s[i]) >= 0x80 ? 0 : width;
}

// Decodes the rune at s[i] of text known to be well formed (as the lexer
// writes it) and moves i past it.
inline char32_t DecodeWellFormed(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 < 0xE0) {
    i += 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 < 0xF0) {
    i += 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  i += 4;
  return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Decodes the rune that ends at s[e) of well-formed text (e > 0); `start`
// gets the offset where it begins.
inline char32_t LastWellFormed(std::string_view s, size_t e, size_t& start) {
  size_t b = e - 1;
  while (b > 0 && e - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  start = b;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + b);
  switch (e - b) {
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
    default: return p[0];
  }
}

// ---- validating ----

// Whether all of `s` is well-formed UTF-8. Strings of up to kShortValid
// bytes that are ASCII, as most of the binary codecs' fields are, are
// settled a word at a time here (the SIMD validator's set-up costs more
// than the loop below them); the others go to the SIMD validator, which
// checks a message-sized line faster than any scalar loop.
inline constexpr size_t kShortValid = 64;
inline bool Valid(std::string_view s) {
  const size_t n = s.size();
  if (n <= kShortValid) {
    const char* p = s.data();
    uint64_t acc = 0, w = 0;
    if (n >= 8) {
      size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        std::memcpy(&w, p + i, 8);
        acc |= w;
      }
      std::memcpy(&w, p + n - 8, 8);  // the tail, overlapping
      acc |= w;
    } else if (n > 0) {
      std::memcpy(&w, p, n);
      acc = w;
    }
    if (!(acc & detail::kHighBits)) return true;
  }
  return detail::ValidLong(s.data(), n);
}

// ---- encoding ----

// Writes the UTF-8 form of r to out[0, 4) and returns its length; 0 (and
// nothing written) for a value above U+10FFFF, which is no rune. Callers
// that may hold a surrogate replace it first.
inline size_t Encode(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  if (r <= kMaxRune) {
    out[0] = static_cast<char>(0xF0 | (r >> 18));
    out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (r & 0x3F));
    return 4;
  }
  return 0;
}

// Appends the UTF-8 form of r (nothing for a value above U+10FFFF).
inline void Append(std::string& out, char32_t r) {
  if (r < 0x80)
    out.push_back(static_cast<char>(r));
  else
    detail::AppendMulti(out, r);
}

// Appends the UTF-8 form of the runes [b, e); values above U+10FFFF are
// skipped.
void AppendAll(std::string& out, const char32_t* b, const char32_t* e);

// ---- white space ----

// Unicode White_Space without the tab, line feed and U+2028, which the
// lexer makes tokens of their own.
inline bool IsBlankSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= 0x0B && r <= 0x0D);
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
// Unicode White_Space.
inline bool IsWhiteSpace(char32_t r) { return r == '\t' || r == '\n' || r == 0x2028 || IsBlankSpace(r); }

}  // namespace tessel::utf8
