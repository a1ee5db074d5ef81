// The plain form of a Twt entry, read straight from its wire bytes.
//
// Nearly every entry is written as every encoder writes it: one-byte tags,
// short lengths, no groups. For those the decoder and the writers read the
// bytes themselves, with the checks protobuf applies (structure, UTF-8 of
// every string field, also of the oneof cases that a later case replaces),
// and take what protobuf's parse would hold: the last value of each field,
// messages met twice merged, an Elem holding its last case. Whatever is
// not plain (a longer tag, a group, a five-byte length, a bad byte) is left
// to protobuf, so that the two accept and refuse the same inputs and give
// the same values: a reader here answers false rather than decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/ast.h"

namespace tessel::pb::plain {

// One Elem as protobuf holds it once parsed: its case, by the field number
// of the case in Elem (0 for none), and the fields of the case's message.
struct ElemView {
  enum Case : uint32_t {
    kNone = 0,
    kBangMention = 1,
    kCode = 2,
    kComment = 3,
    kLineSeparator = 4,
    kLink = 5,
    kMention = 6,
    kSubject = 7,
    kTag = 8,
    kText = 9,
  };
  uint32_t kind = kNone;
  // The enum of Code and Link (field 1 of both), as protobuf keeps it.
  int32_t type = 0;
  // The string fields of the case's message by field number (s[0] is
  // field 1); Code's code is s[1], Link's alt, target and title s[1..3].
  std::string_view s[4];
  // Subject: whether its tag (field 2) is there, and the tag's fields.
  bool has_tag = false;
  std::string_view tag, tag_target;
};

// The fields of a Twt entry that the model takes.
struct TwtView {
  std::string_view nick, uri;
  int64_t timestamp = 0;
  int32_t offset = 0;
  std::string_view zone;
  // The msg fields (tags included) in wire order: a view of the body when
  // they are one run, as every encoder writes them, else of a buffer of the
  // calling thread's that the next read reuses.
  std::string_view msg;
  size_t elems = 0;  // the msg fields
  // Whether the message's written text may hold a line feed: one of its
  // strings holds one, or it has a comment with a text. Errs towards yes.
  bool may_hold_lf = false;
};

// The entry in `body`, when it is plain.
bool ReadTwt(const uint8_t* body, size_t len, TwtView* out);

// Calls `each(const ElemView&)` for the Elem of every msg field of `msg`
// (the kept msg fields of a post; any other field makes it not plain), in
// order as it reads them; false when not plain, and then the calls made
// are to be undone. With kCheck false, the strings are known to be UTF-8
// (a decoder has checked them) and only the structure is checked again.
template <bool kCheck = true, class Each>
bool ForEachElem(std::string_view msg, Each&& each);

// Appends the literal text of the message that `msg` holds: what building
// its elements (BuildElem) and appending their literals gives. False, with
// `out` as it was, when not plain.
bool AppendText(std::string_view msg, std::string& out);
// The same for fields whose strings are known to be UTF-8 (a decoder
// has checked them): only the structure is checked again.
bool AppendCheckedText(std::string_view msg, std::string& out);

// The element that the model holds for `v` (null for an Elem without a
// case), through the constructors of the model.
ElemRef BuildElem(const ElemView& v);

// ---- the walk ----

namespace detail {

// With kCheck, every string is checked for UTF-8 and line feeds.
template <bool kCheck = true>
bool ReadElem(const uint8_t* p, const uint8_t* end, ElemView* out, bool* lf);

// A one-byte tag, and a length of at most four bytes that fits what is
// left: the plain form of a length-delimited field.
inline bool Length(const uint8_t*& p, const uint8_t* end, size_t* len) {
  if (p == end) return false;
  uint32_t v = *p++;
  if (v >= 0x80) {
    v &= 0x7F;
    for (int shift = 7;; shift += 7) {
      if (p == end || shift > 21) return false;
      const uint32_t b = *p++;
      v |= (b & 0x7F) << shift;
      if (b < 0x80) break;
    }
  }
  if (v > static_cast<size_t>(end - p)) return false;
  *len = v;
  return true;
}

}  // namespace detail

template <bool kCheck, class Each>
bool ForEachElem(std::string_view msg, Each&& each) {
  const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
  const uint8_t* end = p + msg.size();
  bool lf = false;
  ElemView v;
  while (p != end) {
    if (*p++ != 0x1a) return false;
    size_t len;
    if (!detail::Length(p, end, &len)) return false;
    v.kind = ElemView::kNone;  // the first case met clears the rest
    if (!detail::ReadElem<kCheck>(p, p + len, &v, &lf)) return false;
    each(static_cast<const ElemView&>(v));
    p += len;
  }
  return true;
}

}  // namespace tessel::pb::plain
