// The "pb" codec: start-up, and the conversions between the model and the
// messages of tessel.proto. The registry encoder and decoder do not go
// through these messages (see encoder.cc and decoder.cc); the tests and the
// fuzz target compare their bytes and models with what these give.
#include "twt-pb/helper.h"

#include <google/protobuf/stubs/common.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "twt-pb/decoder.h"
#include "twt-pb/messages.h"
#include "twt-pb/wire.h"

namespace tessel::pb {

// Moves a string field out of a message that is about to be dropped. An
// empty field is not touched, so that no empty string is made for it.
#define TESSEL_PB_TAKE(msg, field) ((msg).field().empty() ? std::string() : std::move(*(msg).mutable_##field()))

// ---- start-up ----

void Init() {
  // The function-local static runs the lambda on the first call only, even when several threads
  // arrive together; later calls find it done.
  static const bool done = [] {
    // A mismatch between headers and library ends the process here instead of returning an error,
    // so this belongs before the first use of a message.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    return true;
  }();
  (void)done;
}

// ---- model to message ----

void FromTessel(const types::Twter& twter, ::Twter* out) {
  // An unset string reads back as empty, so leaving empty ones out loses nothing and spares the
  // message a string.
  if (!twter.Nick.empty()) out->set_nick(twter.Nick);
  if (!twter.URI.empty()) out->set_uri(twter.URI);
}

void fromDateTime(const Time& instant, ::DateTime* out) {
  int64_t us = 0;
  // When the instant does not fit, the field is left unset and reads as 0, while offset and zone
  // are still written.
  if (UnixMicros(instant, &us)) out->set_timestamp(us);
  out->set_offset(instant.Offset());
  if (!instant.ZoneName().empty()) out->set_zone(instant.ZoneName());
}

namespace {

// The three parts are written independently of each other. The way back looks at the key first, so
// a value without a key is written but not restored.
void fromComment(const tessel::Comment& c, ::Comment* out) {
  if (!c.Text().empty()) out->set_comment(c.Text());
  if (!c.KeyRef().empty()) out->set_key(c.KeyRef());
  if (!c.Value().empty()) out->set_value(c.Value());
}

// Serves both a tag that stands alone and the tag inside a subject. Each text is fetched once into
// a local, which can then be tested and moved.
void TagFrom(const tessel::Tag& t, ::Tag* out) {
  std::string tag = t.Text(), target = t.Target();
  if (!tag.empty()) out->set_tag(std::move(tag));
  if (!target.empty()) out->set_target(std::move(target));
}

// The name as written, domain included: the format has no field for the
// domain, and NewMention derives it from the name again.
template <class M>
void MentionFrom(const MentionBase& m, M* out) {
  // M is either of the two mention messages, which have the same field names; one body keeps both
  // kinds written alike.
  std::string name = m.WrittenName();
  if (!name.empty()) out->set_name(std::move(name));
  if (!m.Target().empty()) out->set_target(m.Target());
}

}  // namespace

void fromElem(const Elem* e, ::Elem* out) {
  // Returning before any mutable_ call leaves the message with no case set, which ToTessel turns
  // back into nullptr.
  if (!e) return;
  // Calling mutable_ on a member of the oneof selects its case even if no field is filled
  // afterwards. A text element with an empty string therefore comes back as a text element, not as
  // nullptr.
  switch (e->Kind()) {
    case ElemKind::LineSeparator:
      // Any line separator, not only the shared instance, is written as
      // one: a copy must not turn into an empty element.
      out->mutable_lineseparator();
      break;
    case ElemKind::Link: {
      // The downcasts in this switch are unchecked: they rely on Kind() matching the real class of
      // the element.
      const auto& l = static_cast<const tessel::Link&>(*e);
      ::Link* m = out->mutable_link();
      // The number is carried over as it is, and ToTessel casts it back, so LinkType and the
      // schema's enum must keep equal values. The same holds for the code type below.
      m->set_type(static_cast<::Link_Type>(l.LinkType()));
      if (!l.TextRef().empty()) m->set_alt(l.TextRef());
      if (!l.TargetRef().empty()) m->set_target(l.TargetRef());
      if (!l.Title().empty()) m->set_title(l.Title());
      break;
    }
    case ElemKind::Subject: {
      const auto& s = static_cast<const tessel::Subject&>(*e);
      ::Subject* m = out->mutable_subject();
      // The tag wins: with one present, the subject's own text is not written. mutable_tag marks
      // the tag as present even if both its strings are empty, and has_tag on the way back makes
      // the same choice.
      if (const auto& tag = s.TagElem()) {
        TagFrom(*tag, m->mutable_tag());
      } else if (!s.SubjectText().empty()) {
        m->set_subject(s.SubjectText());
      }
      break;
    }
    case ElemKind::Code: {
      const auto& c = static_cast<const tessel::Code&>(*e);
      ::Code* m = out->mutable_code();
      m->set_type(static_cast<::Code_Type>(c.CodeType()));
      if (!c.Text().empty()) m->set_code(c.Text());
      break;
    }
    case ElemKind::BangMention:
      MentionFrom(static_cast<const MentionBase&>(*e), out->mutable_bangmention());
      break;
    case ElemKind::Mention:
      MentionFrom(static_cast<const MentionBase&>(*e), out->mutable_mention());
      break;
    case ElemKind::Comment:
      fromComment(static_cast<const tessel::Comment&>(*e), out->mutable_comment());
      break;
    case ElemKind::Tag:
      TagFrom(static_cast<const tessel::Tag&>(*e), out->mutable_tag());
      break;
    case ElemKind::Text: {
      const auto& t = static_cast<const tessel::Text&>(*e);
      ::Text* m = out->mutable_text();
      if (!t.Lit().empty()) m->set_text(t.Lit());
      break;
    }
  }
}

void FromTessel(const tessel::Twt& t, ::Twt* out) {
  if (const auto& author = t.TwterRef()) {
    FromTessel(*author, out->mutable_twter());
  } else {
    // Touching the field makes it present though empty, so a post without an author still carries
    // an author message.
    out->mutable_twter();
  }
  fromDateTime(Created(t), out->mutable_created());
  const auto& elems = t.Elems();
  auto* msg = out->mutable_msg();
  msg->Reserve(static_cast<int>(elems.size()));
  // Add() runs for a null element too, so positions are kept: text, null, separator become three
  // entries, the second with no case set.
  for (const auto& e : elems) fromElem(e.get(), msg->Add());
}

void fromTwt(const types::Twt& twt, ::Twt* out) {
  // No error is reported for a post that is not a record; the caller is left with the message as
  // it was.
  if (const tessel::Twt* t = twt.AsRecord()) FromTessel(*t, out);
}

void FromTessel(const TwtRegistry& registry, ::TwtRegistry* out) {
  const auto& twters = registry.Twters();
  out->mutable_twters()->Reserve(static_cast<int>(twters.size()));
  for (const auto& t : twters) {
    ::Twter* m = out->add_twters();
    // The entry is added before the null test, so a null twter becomes an empty message and the
    // later ones keep their index. Preamble and twts are treated the same way.
    if (t) FromTessel(*t, m);
  }
  const auto& preamble = registry.Preamble();
  out->mutable_preamble()->Reserve(static_cast<int>(preamble.size()));
  for (const auto& c : preamble) {
    ::Comment* m = out->add_preamble();
    if (c) fromComment(*c, m);
  }
  const auto& twts = registry.Twts();
  out->mutable_twts()->Reserve(static_cast<int>(twts.size()));
  for (const auto& t : twts) {
    ::Twt* m = out->add_twts();
    if (t) fromTwt(*t, m);
  }
}

// ---- message to model ----

Ref<types::Twter> ToTessel(::Twter&& m) {
  auto t = MakeRef<types::Twter>();
  t->Nick = TESSEL_PB_TAKE(m, nick);
  t->URI = TESSEL_PB_TAKE(m, uri);
  return t;
}

Ref<tessel::DateTime> ToTessel(::DateTime&& m) { return NewStamp(m.timestamp(), m.offset(), TESSEL_PB_TAKE(m, zone)); }

Ref<tessel::DateTime> NewStamp(int64_t timestamp, int32_t offset, std::string zone) {
  // A fixed zone: the name is only a label, whatever rules it suggests.
  return NewDateTime(Time::FromUnixMicro(timestamp, Zone{std::move(zone), offset}), std::string());
}

Ref<tessel::BangMention> ToTessel(::BangMention&& m) {
  return NewBangMention(TESSEL_PB_TAKE(m, name), TESSEL_PB_TAKE(m, target));
}

Ref<tessel::Code> ToTessel(::Code&& m) { return NewCode(TESSEL_PB_TAKE(m, code), static_cast<CodeType>(m.type())); }

Ref<tessel::Comment> ToTessel(::Comment&& m) {
  // A value belongs to a key; without one it is dropped.
  if (m.key().empty()) return NewComment(TESSEL_PB_TAKE(m, comment));
  // The key had to be tested before this line, since taking it empties the field. Each argument
  // takes a different field, so their order of evaluation does not matter.
  return NewCommentValue(TESSEL_PB_TAKE(m, comment), TESSEL_PB_TAKE(m, key), TESSEL_PB_TAKE(m, value));
}

Ref<tessel::Link> ToTessel(::Link&& m) {
  auto l = NewLink(TESSEL_PB_TAKE(m, alt), TESSEL_PB_TAKE(m, target), static_cast<LinkType>(m.type()));
  // Every kind of link keeps its title; the writer stores it for all.
  if (!m.title().empty()) l->SetTitle(std::move(*m.mutable_title()));
  return l;
}

Ref<tessel::Mention> ToTessel(::Mention&& m) { return NewMention(TESSEL_PB_TAKE(m, name), TESSEL_PB_TAKE(m, target)); }

Ref<tessel::Subject> ToTessel(::Subject&& m) {
  // Presence decides, not content: an empty tag message still makes a tag subject, and the subject
  // text is then not looked at.
  if (m.has_tag()) {
    ::Tag& t = *m.mutable_tag();
    return NewSubjectTag(TESSEL_PB_TAKE(t, tag), TESSEL_PB_TAKE(t, target));
  }
  return NewSubject(TESSEL_PB_TAKE(m, subject));
}

Ref<tessel::Tag> ToTessel(::Tag&& m) { return NewTag(TESSEL_PB_TAKE(m, tag), TESSEL_PB_TAKE(m, target)); }

Ref<tessel::Text> ToTessel(::Text&& m) { return NewText(TESSEL_PB_TAKE(m, text)); }

ElemRef ToTessel(const ::LineSeparator&) { return LineSeparator(); }

ElemRef ToTessel(::Elem&& m) {
  // Each mutable_ accessor is called only under its own case; on a oneof, calling another would
  // discard the stored element.
  switch (m.elem_case()) {
    case ::Elem::kBangmention:
      return ToTessel(std::move(*m.mutable_bangmention()));
    case ::Elem::kCode:
      return ToTessel(std::move(*m.mutable_code()));
    case ::Elem::kComment:
      return ToTessel(std::move(*m.mutable_comment()));
    case ::Elem::kLineseparator:
      return LineSeparator();
    case ::Elem::kLink:
      return ToTessel(std::move(*m.mutable_link()));
    case ::Elem::kMention:
      return ToTessel(std::move(*m.mutable_mention()));
    case ::Elem::kSubject:
      return ToTessel(std::move(*m.mutable_subject()));
    case ::Elem::kTag:
      return ToTessel(std::move(*m.mutable_tag()));
    case ::Elem::kText:
      return ToTessel(std::move(*m.mutable_text()));
    case ::Elem::ELEM_NOT_SET:
      break;
  }
  return nullptr;
}

Ref<tessel::Twt> ToTessel(::Twt&& m) {
  // For a message without an author or a creation time, mutable_ supplies an empty one, giving an
  // author with empty nick and URI, and timestamp 0 with offset 0.
  Ref<types::Twter> author = ToTessel(std::move(*m.mutable_twter()));
  Ref<tessel::DateTime> dt = ToTessel(std::move(*m.mutable_created()));
  std::vector<ElemRef> elems;
  elems.reserve(static_cast<size_t>(m.msg_size()));
  // An Elem with no case set is kept as a null entry, so the list is as long as the message's.
  for (::Elem& e : *m.mutable_msg()) elems.push_back(ToTessel(std::move(e)));
  return NewTwtShared(std::move(author), std::move(dt), std::move(elems));
}

Ref<tesselRegistry> ToTessel(::TwtRegistry&& m) {
  // One decoder handles all posts of the registry, in message order.
  Decoder d;
  std::vector<Ref<types::Twter>> twters;
  twters.reserve(static_cast<size_t>(m.twters_size()));
  // The strings are moved out as the loops go, so the message must not be read for its contents
  // afterwards.
  for (::Twter& t : *m.mutable_twters()) twters.push_back(ToTessel(std::move(t)));
  types::Twts twts;
  twts.reserve(static_cast<size_t>(m.twts_size()));
  for (::Twt& t : *m.mutable_twts()) twts.push_back(d.Post(std::move(t)));
  Comments preamble;
  preamble.reserve(static_cast<size_t>(m.preamble_size()));
  for (::Comment& c : *m.mutable_preamble()) preamble.push_back(ToTessel(std::move(c)));
  return NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble));
}

#undef TESSEL_PB_TAKE

}  // namespace tessel::pb
