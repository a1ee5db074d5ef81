// The conversions between the model and the flat views of the datum writer
// and reader (wire.h), inline as the registry writer and reader run them for
// every post and element, and the records' conversions (helper.cc) are built
// on them. Internal to twt-avro.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/registry.h"
#include "twt-avro/wire.h"
#include "types/uri.h"

namespace tessel::avro {

inline const Time& ZeroTime() {
  static const Time zero;
  return zero;
}

// Scratch texts for element fields that the model hands out by value.
struct Scratch {
  std::string a, b;
};

// The domain of a mention as MentionBase::Domain gives it: the stored one,
// or when there is none the target's host, which that derives by parsing
// the target; a plain target's host is read here without the parser, and
// no target has none.
inline std::string_view Domain(const MentionBase& m, std::string& tmp) {
  if (const std::string& stored = m.DomainField(); !stored.empty() || m.Target().empty()) return stored;
  if (std::string_view host; types::PlainURIHost(m.Target(), host)) return host;
  tmp = m.Domain();
  return tmp;
}

// The union alternative and flat view of a model element; kAltNull for an
// element that has no place in a message.
inline int ElemView(const Elem& e, View& v, Scratch& tmp) {
  using namespace slot;
  switch (e.Kind()) {
    case ElemKind::Text:
      v.s[0] = static_cast<const Text&>(e).Lit();
      return kAltString;
    case ElemKind::LineSeparator:
      return static_cast<int>(Rec::Linesep);
    case ElemKind::Comment: {
      const auto& c = static_cast<const tessel::Comment&>(e);
      v.s[kCommentText] = c.Text();
      v.s[kCommentKey] = c.KeyRef();
      v.s[kCommentValue] = c.Value();
      return static_cast<int>(Rec::Comment);
    }
    case ElemKind::Mention: {
      const auto& m = static_cast<const tessel::Mention&>(e);
      // Without a target the record says the domain apart from the nick,
      // and the reader takes it from there. With one the reader derives the
      // domain from the target, so a nick that the text wrote with its
      // domain ("@<bob@example.com https://...>") keeps it in the name:
      // only there is that form told from the bare one.
      v.s[kMentionDomain] = Domain(m, tmp.a);
      v.s[kMentionName] = m.Target().empty() ? m.Name() : m.WrittenName(tmp.b);
      v.s[kMentionTarget] = m.Target();
      return static_cast<int>(Rec::Mention);
    }
    case ElemKind::BangMention: {
      const auto& m = static_cast<const tessel::BangMention&>(e);
      v.s[kBangName] = m.WrittenName(tmp.a);
      v.s[kBangTarget] = m.Target();
      return static_cast<int>(Rec::Bangmention);
    }
    case ElemKind::Tag: {
      const auto& t = static_cast<const tessel::Tag&>(e);
      v.s[kTagTag] = t.TextRef();
      v.s[kTagTarget] = t.TargetRef();
      return static_cast<int>(Rec::Hashtag);
    }
    case ElemKind::Subject: {
      const auto& s = static_cast<const tessel::Subject&>(e);
      v.s[kSubjectText] = s.SubjectText();
      if (const auto& tag = s.TagElem()) {
        v.s[kSubjectTag] = tag->TextRef();
        v.s[kSubjectTarget] = tag->TargetRef();
      }
      return static_cast<int>(Rec::Subject);
    }
    case ElemKind::Link: {
      const auto& l = static_cast<const tessel::Link&>(e);
      v.n[0] = l.LinkType();
      v.s[kLinkText] = l.TextRef();
      v.s[kLinkTarget] = l.TargetRef();
      v.s[kLinkTitle] = l.Title();
      return static_cast<int>(Rec::Link);
    }
    case ElemKind::Code: {
      const auto& c = static_cast<const tessel::Code&>(e);
      v.s[kCodeText] = c.Text();
      v.n[0] = c.CodeType();
      return static_cast<int>(Rec::Code);
    }
  }
  return kAltNull;
}

// Whether a mention record's name is rebuilt as name@domain. Without a
// target the stored domain is the mention's own, joined to the nick as the
// text writes it; a name that carries a domain already is taken as written.
// With a target the mention derives its domain from the target, as one read
// from text does.
inline bool JoinsDomain(const View& v) {
  using namespace slot;
  return v.s[kMentionTarget].empty() && !v.s[kMentionDomain].empty() &&
         v.s[kMentionName].find('@') == std::string_view::npos;
}
// The name a mention record is rebuilt from.
inline std::string MentionName(const View& v) {
  using namespace slot;
  std::string name(v.s[kMentionName]);
  if (JoinsDomain(v)) {
    name.push_back('@');
    name += v.s[kMentionDomain];
  }
  return name;
}

// The element a message item carries; absent for "null".
inline ElemRef MakeElem(int alt, const View& v) {
  using namespace slot;
  auto s = [&](uint8_t i) { return std::string(v.s[i]); };
  switch (alt) {
    case kAltString:
      return NewText(s(0));
    case static_cast<int>(Rec::Linesep):
      return LineSeparator();
    case static_cast<int>(Rec::Comment):
      if (!v.s[kCommentKey].empty()) return NewCommentValue(s(kCommentText), s(kCommentKey), s(kCommentValue));
      return NewComment(s(kCommentText));
    case static_cast<int>(Rec::Mention):
      return NewMention(MentionName(v), s(kMentionTarget));
    case static_cast<int>(Rec::Bangmention):
      return NewBangMention(s(kBangName), s(kBangTarget));
    case static_cast<int>(Rec::Hashtag):
      return NewTag(s(kTagTag), s(kTagTarget));
    case static_cast<int>(Rec::Subject):
      if (!v.s[kSubjectText].empty()) return NewSubject(s(kSubjectText));
      return NewSubjectTag(s(kSubjectTag), s(kSubjectTarget));
    case static_cast<int>(Rec::Link): {
      auto l = NewLink(s(kLinkText), s(kLinkTarget), static_cast<LinkType>(v.n[0]));
      if (!v.s[kLinkTitle].empty()) l->SetTitle(s(kLinkTitle));
      return l;
    }
    case static_cast<int>(Rec::Code):
      return NewCode(s(kCodeText), static_cast<CodeType>(v.n[0]));
    default:
      return nullptr;
  }
}

// Milliseconds since the epoch, rounded towards the past, for every instant
// that a long can hold (the ends of its range saturate) without the
// overflow of seconds * 1000 at the low end.
inline int64_t UnixMillis(const Time& t) {
  const int64_t sec = t.Unix(), ms_of_sec = t.Nanosecond() / 1000000;
  int64_t ms;
  if (!__builtin_mul_overflow(sec, int64_t{1000}, &ms) && !__builtin_add_overflow(ms, ms_of_sec, &ms)) return ms;
  if (sec < 0 && !__builtin_mul_overflow(sec + 1, int64_t{1000}, &ms) &&
      !__builtin_add_overflow(ms, ms_of_sec - 1000, &ms))
    return ms;
  return sec < 0 ? INT64_MIN : INT64_MAX;
}

// The instant `ms` milliseconds after the epoch, split without overflow for
// every long.
inline Time FromMillis(int64_t ms, Zone zone) {
  int64_t sec = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  return Time::FromUnix(sec, rem * 1000000, std::move(zone));
}

// The timestamp of a post record: the instant in a fixed zone, written in
// RFC 3339 form with whole seconds.
inline Ref<DateTime> MakeStamp(int64_t created_ms, std::string_view zone, int64_t offset) {
  Time when = FromMillis(created_ms, Zone{std::string(zone), static_cast<int32_t>(offset)});
  std::string lit;
  when.AppendTwtStamp(lit);
  return NewDateTime(std::move(when), std::move(lit));
}

// The literal MakeStamp gives its timestamp, appended to `out`; whether a
// twt line can hold it (Time::AppendTwtStamp).
inline bool AppendStampLiteral(int64_t created_ms, std::string_view zone, int64_t offset, std::string& out) {
  return FromMillis(created_ms, Zone{std::string(zone), static_cast<int32_t>(offset)}).AppendTwtStamp(out);
}

// The timestamp MakeStamp gives, with `lit` the literal it gives.
inline Ref<DateTime> MakeStampAs(int64_t created_ms, std::string_view zone, int64_t offset, std::string lit) {
  return NewDateTime(FromMillis(created_ms, Zone{std::string(zone), static_cast<int32_t>(offset)}), std::move(lit));
}

// The flat view of a post's own fields; the timestamp is taken from `msg`,
// the post its message is read from (MessageOnce), when given: a post read
// from text makes its own timestamp object only on first need.
inline View PostView(const tessel::Twt* t, const tessel::Twt* msg = nullptr) {
  View v;
  if (!t) return v;
  if (const auto& who = t->TwterRef()) {
    v.s[slot::kTwtNick] = who->Nick;
    v.s[slot::kTwtURI] = who->URI;
  }
  const tessel::Twt* stamped = msg ? msg : t;
  const Time& when = stamped->Timestamp() ? stamped->Timestamp()->Instant() : ZeroTime();
  v.n[0] = UnixMillis(when);
  v.n[1] = when.Offset();
  return v;
}

}  // namespace tessel::avro
