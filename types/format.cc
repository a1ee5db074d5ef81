/*
 * Builds a quoted literal in one pass over the text, decoding a character at each step. Bytes that
 * do not decode are escaped singly; a decoded character takes a short escape, is copied as it
 * stands, or becomes a hex escape, depending on its Unicode category.
 */
#include "types/format.h"

#include <utf8proc.h>

#include <cstdint>

#include "types/utf8.h"

namespace tessel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsPrintable(char32_t r) {
  // U+0020 is in the space separator category, which the list below leaves out, so that other
  // spaces such as U+00A0 get escaped.
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes the low `digits` * 4 bits, highest digit first and zero-padded: 0x1b with 4 digits takes
// shifts 12, 8, 4, 0 and gives 001b.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const size_t n = utf8::ValidLen(s, i, r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is passed over, so decoding resumes at the very next one: c0 af yields two
      // escapes.
      ++i;
      continue;
    }
    switch (r) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (IsPrintable(r)) {
          out.append(s.data() + i, n);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace tessel
