#include "twt-pb/plain.h"

#include <cstring>
#include <string>
#include <utility>

#include "types/utf8.h"

namespace tessel::pb::plain {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Whether the string field's bytes are UTF-8 (protobuf refuses the entry
// otherwise); sets `*lf` when they hold a line feed. Most fields are short
// and ASCII: those take a few words.
bool CheckString(const uint8_t* p, size_t n, bool* lf) {
  if (n <= utf8::kShortValid) {
    uint64_t acc = 0, feeds = 0, w = 0;
    auto word = [&](uint64_t x) {
      acc |= x;
      const uint64_t y = x ^ (kOnes * '\n');
      feeds |= (y - kOnes) & ~y & kHigh;  // a zero byte where x held a line feed
    };
    if (n >= 8) {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&w, p + i, 8);
        word(w);
      }
      std::memcpy(&w, p + n - 8, 8);  // the tail, overlapping
      word(w);
    } else if (n > 0) {
      std::memcpy(&w, p, n);  // the bytes past n stay zero: no line feed
      word(w);
    }
    if (!(acc & kHigh)) {
      if (feeds) *lf = true;
      return true;
    }
  }
  const std::string_view s(reinterpret_cast<const char*>(p), n);
  if (!utf8::Valid(s)) return false;
  if (s.find('\n') != std::string_view::npos) *lf = true;
  return true;
}

// A one-byte tag: field numbers up to 15, a wire type protobuf reads.
inline bool Tag(const uint8_t*& p, uint32_t* field, uint32_t* wire) {
  const uint8_t b = *p;
  if (b >= 0x80 || b < 8) return false;  // a longer tag, or field 0
  ++p;
  *field = b >> 3u;
  *wire = b & 7u;
  return true;
}

// A varint of at most ten bytes, as protobuf reads one.
inline bool Varint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  uint64_t r = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const uint64_t b = *p++;
    r |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *v = r;
      return true;
    }
  }
  return false;
}

// Passes the value of a field that is not read; groups are not plain.
inline bool Skip(uint32_t wire, const uint8_t*& p, const uint8_t* end) {
  uint64_t v;
  size_t len;
  switch (wire) {
    case 0:
      return Varint(p, end, &v);
    case 1:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case 2:
      if (!detail::Length(p, end, &len)) return false;
      p += len;
      return true;
    case 5:
      if (end - p < 4) return false;
      p += 4;
      return true;
    default:
      return false;
  }
}

// A string field: checked, and viewed in `*to`.
template <bool kCheck>
inline bool String(const uint8_t*& p, const uint8_t* end, std::string_view* to, bool* lf) {
  size_t len;
  if (!detail::Length(p, end, &len)) return false;
  if (kCheck && !CheckString(p, len, lf)) return false;
  *to = std::string_view(reinterpret_cast<const char*>(p), len);
  p += len;
  return true;
}

// The string fields of each case's message, a bit per field number.
constexpr uint8_t kStrings[10] = {0, 0b110, 0b100, 0b1110, 0, 0b11100, 0b110, 0b10, 0b110, 0b10};

// Fields of a message with string fields 1 and 2 only (Tag, Twter),
// merged into `a` and `b`.
template <bool kCheck = true>
bool ReadPair(const uint8_t* p, const uint8_t* end, std::string_view* a, std::string_view* b, bool* lf) {
  uint32_t field, wire;
  while (p != end) {
    if (!Tag(p, &field, &wire)) return false;
    if (wire == 2 && (field == 1 || field == 2)) {
      if (!String<kCheck>(p, end, field == 1 ? a : b, lf)) return false;
    } else if (!Skip(wire, p, end)) {
      return false;
    }
  }
  return true;
}

// The fields of the message of case `v->kind`, merged into `v`.
template <bool kCheck>
bool ReadCase(const uint8_t* p, const uint8_t* end, ElemView* v, bool* lf) {
  const uint32_t kind = v->kind;
  uint32_t field, wire;
  while (p != end) {
    if (!Tag(p, &field, &wire)) return false;
    if (wire == 2 && ((kStrings[kind] >> field) & 1u)) {
      if (!String<kCheck>(p, end, &v->s[field - 1], lf)) return false;
      // A comment with a text is written as that text and a line feed.
      if (kind == ElemView::kComment && field == 1 && !v->s[0].empty()) *lf = true;
    } else if (wire == 2 && field == 2 && kind == ElemView::kSubject) {
      size_t len;
      if (!detail::Length(p, end, &len)) return false;
      v->has_tag = true;
      if (!ReadPair<kCheck>(p, p + len, &v->tag, &v->tag_target, lf)) return false;
      p += len;
    } else if (wire == 0 && field == 1 && (kind == ElemView::kCode || kind == ElemView::kLink)) {
      uint64_t t;
      if (!Varint(p, end, &t)) return false;
      v->type = static_cast<int32_t>(static_cast<uint32_t>(t));
    } else if (!Skip(wire, p, end)) {
      return false;
    }
  }
  return true;
}

void AppendLiteral(const ElemView& v, std::string& out) {
  switch (v.kind) {
    case ElemView::kBangMention:
      AppendMentionLit('!', v.s[0], v.s[1], out);
      return;
    case ElemView::kCode:
      AppendCodeLit(v.s[1], static_cast<CodeType>(v.type), out);
      return;
    case ElemView::kComment:
      // A comment without text or key is no element; a value belongs to a
      // key.
      if (v.s[1].empty()) {
        if (!v.s[0].empty()) AppendCommentLit(v.s[0], {}, {}, out);
      } else {
        AppendCommentLit(v.s[0], v.s[1], v.s[2], out);
      }
      return;
    case ElemView::kLineSeparator:
      out += kLineSeparatorLit;
      return;
    case ElemView::kLink:
      AppendLinkLit(static_cast<LinkType>(v.type), v.s[1], v.s[2], v.s[3], out);
      return;
    case ElemView::kMention:
      AppendMentionLit('@', v.s[0], v.s[1], out);
      return;
    case ElemView::kSubject:
      if (v.has_tag)
        AppendSubjectTagLit(v.tag, v.tag_target, out);
      else
        AppendSubjectLit(v.s[0], out);
      return;
    case ElemView::kTag:
      AppendTagLit(v.s[0], v.s[1], out);
      return;
    case ElemView::kText:
      out += v.s[0];
      return;
    default:
      return;
  }
}

}  // namespace

template <bool kCheck>
bool detail::ReadElem(const uint8_t* p, const uint8_t* end, ElemView* out, bool* lf) {
  uint32_t field, wire;
  while (p != end) {
    if (!Tag(p, &field, &wire)) return false;
    if (wire == 2 && field >= 1 && field <= 9) {
      size_t len;
      if (!Length(p, end, &len)) return false;
      // Another case replaces the one held; the same case again merges.
      if (field != out->kind) {
        *out = ElemView{};
        out->kind = field;
      }
      if (!ReadCase<kCheck>(p, p + len, out, lf)) return false;
      p += len;
    } else if (!Skip(wire, p, end)) {
      return false;
    }
  }
  return true;
}

template bool detail::ReadElem<true>(const uint8_t*, const uint8_t*, ElemView*, bool*);
template bool detail::ReadElem<false>(const uint8_t*, const uint8_t*, ElemView*, bool*);

bool ReadTwt(const uint8_t* body, size_t len, TwtView* out) {
  thread_local std::string joined;
  *out = TwtView{};
  const uint8_t* p = body;
  const uint8_t* end = body + len;
  const uint8_t* run = nullptr;  // the run of msg fields being passed
  const uint8_t* run_end = nullptr;
  bool joining = false;
  bool lf = false, author_lf = false;
  ElemView scratch;
  uint32_t field, wire;
  while (p != end) {
    const uint8_t* at = p;
    if (!Tag(p, &field, &wire)) return false;
    if (wire != 2 || field < 1 || field > 3) {
      if (!Skip(wire, p, end)) return false;
      continue;
    }
    size_t n;
    if (!detail::Length(p, end, &n)) return false;
    const uint8_t* sub = p;
    p += n;
    if (field == 1) {
      if (!ReadPair(sub, p, &out->nick, &out->uri, &author_lf)) return false;
      continue;
    }
    if (field == 2) {
      const uint8_t* q = sub;
      uint32_t f, w;
      while (q != p) {
        if (!Tag(q, &f, &w)) return false;
        uint64_t v;
        if (w == 0 && (f == 1 || f == 2)) {
          if (!Varint(q, p, &v)) return false;
          if (f == 1)
            out->timestamp = static_cast<int64_t>(v);
          else
            out->offset = static_cast<int32_t>(static_cast<uint32_t>(v));
        } else if (w == 2 && f == 3) {
          if (!String<true>(q, p, &out->zone, &author_lf)) return false;
        } else if (!Skip(w, q, p)) {
          return false;
        }
      }
      continue;
    }
    scratch.kind = ElemView::kNone;  // the first case met clears the rest
    if (!detail::ReadElem(sub, p, &scratch, &lf)) return false;
    ++out->elems;
    if (run && at != run_end) {
      if (!joining) joined.clear();
      joining = true;
      joined.append(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
      run = nullptr;
    }
    if (!run) run = at;
    run_end = p;
  }
  out->may_hold_lf = lf;
  if (!run) return true;
  const std::string_view last(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
  if (!joining) {
    out->msg = last;
  } else {
    joined.append(last);
    out->msg = joined;
  }
  return true;
}

namespace {

template <bool kCheck>
bool AppendTextOf(std::string_view msg, std::string& out) {
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
  const uint8_t* end = p + msg.size();
  bool lf = false;
  ElemView v;
  while (p != end) {
    size_t len;
    v.kind = ElemView::kNone;  // the first case met clears the rest
    if (*p++ != 0x1a || !detail::Length(p, end, &len) || !detail::ReadElem<kCheck>(p, p + len, &v, &lf)) {
      out.resize(mark);
      return false;
    }
    p += len;
    AppendLiteral(v, out);
  }
  return true;
}

}  // namespace

bool AppendText(std::string_view msg, std::string& out) { return AppendTextOf<true>(msg, out); }

bool AppendCheckedText(std::string_view msg, std::string& out) { return AppendTextOf<false>(msg, out); }

ElemRef BuildElem(const ElemView& v) {
  auto str = [](std::string_view s) { return std::string(s); };
  switch (v.kind) {
    case ElemView::kBangMention:
      return NewBangMention(str(v.s[0]), str(v.s[1]));
    case ElemView::kCode:
      return NewCode(str(v.s[1]), static_cast<CodeType>(v.type));
    case ElemView::kComment:
      // A value belongs to a key; without one it is dropped.
      if (v.s[1].empty()) return NewComment(str(v.s[0]));
      return NewCommentValue(str(v.s[0]), str(v.s[1]), str(v.s[2]));
    case ElemView::kLineSeparator:
      return LineSeparator();
    case ElemView::kLink: {
      auto l = NewLink(str(v.s[1]), str(v.s[2]), static_cast<LinkType>(v.type));
      // Every kind of link keeps its title; the writer stores it for all.
      if (!v.s[3].empty()) l->SetTitle(str(v.s[3]));
      return l;
    }
    case ElemView::kMention:
      return NewMention(str(v.s[0]), str(v.s[1]));
    case ElemView::kSubject:
      if (v.has_tag) return NewSubjectTag(str(v.tag), str(v.tag_target));
      return NewSubject(str(v.s[0]));
    case ElemView::kTag:
      return NewTag(str(v.s[0]), str(v.s[1]));
    case ElemView::kText:
      return NewText(str(v.s[0]));
    default:
      return nullptr;
  }
}

}  // namespace tessel::pb::plain
