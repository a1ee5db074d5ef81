#include "tessel/markdown.h"

#include <md4c.h>

#include <cstdint>
#include <cstdlib>

#include "types/utf8.h"

namespace tessel {
namespace {

// Appends r, with U+FFFD for NUL and for what is no rune.
void AppendRune(std::string& out, uint32_t r) {
  if (r == 0 || r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kReplacement;
  utf8::Append(out, r);
}

// md4c hands character references over verbatim ("&amp;", "&#65;",
// "&#x41;"). Numeric ones and the few names that plain text commonly
// carries are decoded; any other name stays as written.
void AppendEntity(std::string& out, std::string_view e) {
  if (e.size() >= 4 && e[1] == '#') {
    const bool hex = e[2] == 'x' || e[2] == 'X';
    const std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
    // md4c admits at most 6 hex or 7 decimal digits, so this cannot overflow.
    AppendRune(out, static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)));
    return;
  }
  struct Named {
    std::string_view name, text;
  };
  static constexpr Named kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\u00A0"},
  };
  for (const auto& n : kNamed) {
    if (e == n.name) {
      out.append(n.text);
      return;
    }
  }
  out.append(e);
}

struct Stripper {
  std::string out;
  bool blockEnded = false;  // a leaf block closed; the next text starts a new line

  void Text(MD_TEXTTYPE type, std::string_view s) {
    if (blockEnded) {
      if (!out.empty()) out.push_back('\n');
      blockEnded = false;
    }
    switch (type) {
      case MD_TEXT_NULLCHAR: AppendRune(out, 0xFFFD); break;
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR: out.push_back('\n'); break;
      case MD_TEXT_ENTITY: AppendEntity(out, s); break;
      default: out.append(s); break;
    }
  }

  void LeaveBlock(MD_BLOCKTYPE type) {
    if (type == MD_BLOCK_CODE) {
      // A code block's text ends with the line feed of its last line.
      if (!out.empty() && out.back() == '\n') out.pop_back();
    }
    blockEnded = true;
  }
};

int OnEnterBlock(MD_BLOCKTYPE, void*, void*) { return 0; }
int OnLeaveBlock(MD_BLOCKTYPE type, void*, void* self) {
  static_cast<Stripper*>(self)->LeaveBlock(type);
  return 0;
}
int OnSpan(MD_SPANTYPE, void*, void*) { return 0; }
int OnText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
  static_cast<Stripper*>(self)->Text(type, std::string_view(text, size));
  return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string StripMarkdown(std::string_view md) {
  size_t begin = 0, end = md.size();
  while (begin < end && IsBlank(md[begin])) ++begin;
  while (end > begin && IsBlank(md[end - 1])) --end;
  const std::string_view lead = md.substr(0, begin), core = md.substr(begin, end - begin),
                         trail = md.substr(end);
  std::string out(lead);
  if (!core.empty() && core.size() <= UINT32_MAX) {
    MD_PARSER parser{};
    // Raw HTML is not markup here: "<b>" in a post is text that someone wrote.
    parser.flags = MD_FLAG_NOHTML | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOINDENTEDCODEBLOCKS;
    parser.enter_block = OnEnterBlock;
    parser.leave_block = OnLeaveBlock;
    parser.enter_span = OnSpan;
    parser.leave_span = OnSpan;
    parser.text = OnText;
    Stripper s;
    if (md_parse(core.data(), static_cast<MD_SIZE>(core.size()), &parser, &s) == 0) {
      out += s.out;
    } else {
      out.append(core);  // out of memory inside md4c: show the text unreduced
    }
  } else {
    out.append(core);
  }
  out.append(trail);
  return out;
}

}  // namespace tessel
