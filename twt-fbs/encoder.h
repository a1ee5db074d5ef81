// The registry encoder's writer of tables. The writer's order of strings,
// tables and vectors fixes the bytes of the buffer, so it is kept exactly:
// for every post its author, its timestamp, its elements (each member
// table, then its Msg), the msg vector and the Twt table; then the twts,
// twters and preamble vectors and the root. Every vector is filled first
// item first, so the finished vector holds the items last first; the
// reader turns them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/ast.h"
#include "tessel/codec.h"
#include "tessel/registry.h"
#include "twt-fbs/builder.h"
#include "twt-fbs/helper.h"
#include "twt-fbs/wire.h"

namespace tessel::fbs {

// The registry as one buffer, within `max_bytes` (at most kMaxBufferSize;
// a smaller limit is for tests of the limit, which cannot afford 2 GiB).
// Of the options: `threads` (0: the library's default) and `postsPerRange`
// (0: ranges of the encoder's own size); the registry is only read. The
// bytes and the error depend on neither.
Result<std::string> EncodeBuffer(const ::tessel::TwtRegistry& registry, const CodecOptions& options,
                                 size_t max_bytes = kMaxBufferSize);

// The same handed to `w` piece by piece, first byte to last, instead of
// joined, so that the buffer is never whole in memory: the same bytes, and
// nothing written unless the whole registry encodes (an encoding error
// comes before any write; a failed write stops the rest). With
// `options.release`, a registry that is the library's own has each post
// reset once it is encoded.
//
// The finished pieces beyond the first `spoolFrom` bytes of them wait in an
// unnamed file of TMPDIR (or /tmp) rather than in memory, unless that is in
// memory too (kNoSpool: all in memory): the buffer is about twice the size
// of the registry text, and the model shrinks as the pieces are finished.
Error EncodeTo(::tessel::TwtRegistry& registry, Writer& w, const CodecOptions& options);
inline constexpr size_t kSpoolFrom = size_t{16} << 20;
inline constexpr size_t kNoSpool = SIZE_MAX;
Error EncodeTo(::tessel::TwtRegistry& registry, Writer& w, const CodecOptions& options, size_t max_bytes,
               size_t spoolFrom = kNoSpool);

// Writes the tables of posts, or of the lists and root that follow them,
// into one piece.
class pieceWriter {
 public:
  pieceWriter(size_t base, size_t capacity, const std::vector<vtableKey>& known, size_t limit, size_t minAlign = 1,
              pages::Region* region = nullptr)
      : limit_(limit), fbb_(base, capacity, known, minAlign, region) {}

  static constexpr size_t kNone = SIZE_MAX;

  // Writes posts [begin, end); stops at a post that is not the library's
  // own record (FailedAt) or once the piece alone is too large (Full).
  void Posts(const types::Twts& twts, size_t begin, size_t end) {
    at_.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const ::tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
      if (!t) {
        failed_ = i;
        return;
      }
      // A post that keeps its message unread is read into a scratch post
      // that lives only while the post is written, so that encoding leaves
      // the registry as small as it was.
      Ref<::tessel::Twt> scratch;
      at_.push_back(twt(*t, t->MessageOnce(scratch)));
      if (full_) return;
    }
  }

  // Writes the twts vector of the posts at `posts` (in the buffer), the
  // twters and preamble lists and the root, and finishes the buffer.
  void Lists(const ::tessel::TwtRegistry& reg, const std::vector<uint32_t>& posts) {
    const uint32_t twtsVec = vector(posts);
    const auto& authors = reg.Twters();
    std::vector<uint32_t> twters;
    twters.reserve(authors.size());
    for (const auto& a : authors) {
      twters.push_back(twter(a.get()));
      if (full_) return;
    }
    const uint32_t twtersVec = vector(twters);
    const auto& comments = reg.Preamble();
    std::vector<uint32_t> preamble;
    preamble.reserve(comments.size());
    for (const auto& c : comments) {
      preamble.push_back(comment(c.get()));
      if (full_) return;
    }
    const uint32_t preambleVec = vector(preamble);
    if (full_) return;
    fbb_.StartTable();
    fbb_.AddOffset(TwtRegistry::VT_TWTS, twtsVec);
    fbb_.AddOffset(TwtRegistry::VT_TWTERS, twtersVec);
    fbb_.AddOffset(TwtRegistry::VT_PREAMBLE, preambleVec);
    fbb_.Finish(fbb_.EndTable());
  }

  bufferBuilder& Builder() { return fbb_; }
  // The posts' Twt tables, as assumed.
  const std::vector<uint32_t>& PostsAt() const { return at_; }
  size_t FailedAt() const { return failed_; }
  bool Full() const { return full_; }

 private:
  // Notes that `n` bytes are about to be written; once the piece alone is
  // too large, writing stops.
  bool room(size_t n) {
    if (!full_ && !fbb_.Need(n, limit_)) full_ = true;
    return !full_;
  }

  // Every string is written, an empty one too, and none is shared.
  uint32_t str(const std::string& s) {
    if (!room(s.size())) return 0;
    return fbb_.CreateString(s.data(), s.size());
  }

  uint32_t vector(const std::vector<uint32_t>& items) {
    if (!room(4 * items.size())) return 0;
    fbb_.StartVector(items.size());
    for (const uint32_t o : items) fbb_.PushOffset(o);
    return fbb_.EndVector(items.size());
  }

  // A table of two strings (Twter, Mention, BangMention, Tag), written
  // after both strings.
  uint32_t pair(uint32_t first, uint32_t second) { return fbb_.TwoOffsetTable(first, second); }

  uint32_t twter(const types::Twter* t) {
    static const std::string empty;
    const uint32_t nick = str(t ? t->Nick : empty);
    const uint32_t uri = str(t ? t->URI : empty);
    static_assert(Twter::VT_NICK == 4 && Twter::VT_URI == 6);
    return pair(nick, uri);
  }

  uint32_t created(const Ref<::tessel::DateTime>& dt) {
    static const Time zero;
    const Time& t = dt ? dt->Instant() : zero;
    fbb_.StartTable();
    fbb_.AddScalar<int64_t>(DateTime::VT_TIMESTAMP, t.UnixMilli(), 0);
    fbb_.AddScalar<int16_t>(DateTime::VT_OFFSET, static_cast<int16_t>(t.Offset()), 0);  // the low 16 bits
    return fbb_.EndTable();
  }

  // `message`: the post to read the message of `post` from (itself, or
  // its message read into a post of its own).
  uint32_t twt(const ::tessel::Twt& post, const ::tessel::Twt& message) {
    if (!room(0)) return 0;
    const uint32_t author = twter(post.TwterRef().get());
    // A post read from a text may make its timestamp only with its
    // elements; the message read apart has its own, equal one. A message
    // read apart by a reader that keeps no timestamp leaves it to the post.
    const Ref<::tessel::DateTime>& stamp = message.Timestamp() ? message.Timestamp() : post.Timestamp();
    const uint32_t when = created(stamp);
    const auto& elems = message.Elems();
    msgs_.clear();
    msgs_.reserve(elems.size());
    for (const auto& e : elems) {
      msgs_.push_back(elem(e));
      if (full_) return 0;
    }
    const uint32_t list = vector(msgs_);
    fbb_.StartTable();
    fbb_.AddOffset(Twt::VT_TWTER, author);
    fbb_.AddOffset(Twt::VT_CREATED, when);
    fbb_.AddOffset(Twt::VT_MSG, list);
    return fbb_.EndTable();
  }

  uint32_t msg(Elem tag, uint32_t member) {
    static_assert(Msg::VT_ELEM_TYPE == 4 && Msg::VT_ELEM == 6);
    return fbb_.MsgTable(static_cast<uint8_t>(tag), member);
  }

  uint32_t emptyTable() {
    fbb_.StartTable();
    return fbb_.EndTable();
  }

  uint32_t comment(const ::tessel::Comment* c) {
    static const ::tessel::Comment none("", "", "");
    if (!c) c = &none;
    const uint32_t text = str(c->Text());
    uint32_t key = 0, value = 0;
    const bool kv = !c->KeyRef().empty();
    if (kv) {
      key = str(c->KeyRef());
      value = str(c->Value());
    }
    fbb_.StartTable();
    fbb_.AddOffset(Comment::VT_COMMENT, text);
    if (kv) {
      fbb_.AddOffset(Comment::VT_KEY, key);
      fbb_.AddOffset(Comment::VT_VALUE, value);
    }
    return fbb_.EndTable();
  }

  uint32_t tag(const ::tessel::Tag& t) {
    const uint32_t text = str(t.TextRef());
    const uint32_t target = str(t.TargetRef());
    static_assert(Tag::VT_TAG == 4 && Tag::VT_TARGET == 6);
    return pair(text, target);
  }

  // The schema keeps no domain, so a nick written with its domain
  // ("bob@example.org") is stored whole and the reader derives the domain
  // again.
  uint32_t mentionName(const MentionBase& m) { return str(m.WrittenName(name_)); }

  uint32_t elem(const ElemRef& e) {
    if (!room(0)) return 0;
    // Only an absent element has no member table: a nil comment is still
    // a comment, so that what was read is written back the same.
    if (!e) return emptyTable();
    switch (e->Kind()) {
      case ElemKind::LineSeparator:
        return msg(Elem_LineSeparator, emptyTable());
      case ElemKind::Link: {
        const auto& l = static_cast<const ::tessel::Link&>(*e);
        const uint32_t alt = str(l.TextRef());
        const uint32_t target = str(l.TargetRef());
        const uint32_t title = str(l.Title());
        fbb_.StartTable();
        fbb_.AddScalar<int8_t>(Link::VT_TYPE, static_cast<int8_t>(l.LinkType()), static_cast<int8_t>(LinkType_Standard));
        fbb_.AddOffset(Link::VT_ALT, alt);
        fbb_.AddOffset(Link::VT_TARGET, target);
        fbb_.AddOffset(Link::VT_TITLE, title);
        return msg(Elem_Link, fbb_.EndTable());
      }
      case ElemKind::Subject: {
        const auto& s = static_cast<const ::tessel::Subject&>(*e);
        uint32_t t = 0;
        if (s.TagElem()) t = tag(*s.TagElem());
        const uint32_t text = str(s.SubjectText());
        fbb_.StartTable();
        fbb_.AddOffset(Subject::VT_SUBJECT, text);
        if (s.TagElem()) fbb_.AddOffset(Subject::VT_TAG, t);
        return msg(Elem_Subject, fbb_.EndTable());
      }
      case ElemKind::Code: {
        const auto& c = static_cast<const ::tessel::Code&>(*e);
        const uint32_t code = str(c.Text());
        fbb_.StartTable();
        fbb_.AddScalar<int8_t>(Code::VT_TYPE, static_cast<int8_t>(c.CodeType()), static_cast<int8_t>(CodeType_Inline));
        fbb_.AddOffset(Code::VT_CODE, code);
        return msg(Elem_Code, fbb_.EndTable());
      }
      case ElemKind::BangMention: {
        const auto& m = static_cast<const MentionBase&>(*e);
        const uint32_t name = mentionName(m);
        const uint32_t target = str(m.Target());
        static_assert(BangMention::VT_NAME == 4 && BangMention::VT_TARGET == 6);
        return msg(Elem_BangMention, pair(name, target));
      }
      case ElemKind::Mention: {
        const auto& m = static_cast<const MentionBase&>(*e);
        const uint32_t name = mentionName(m);
        const uint32_t target = str(m.Target());
        static_assert(Mention::VT_NAME == 4 && Mention::VT_TARGET == 6);
        return msg(Elem_Mention, pair(name, target));
      }
      case ElemKind::Comment:
        return msg(Elem_Comment, comment(static_cast<const ::tessel::Comment*>(e.get())));
      case ElemKind::Tag:
        return msg(Elem_Tag, tag(static_cast<const ::tessel::Tag&>(*e)));
      case ElemKind::Text: {
        const uint32_t text = str(static_cast<const ::tessel::Text&>(*e).Lit());
        static_assert(Text::VT_TEXT == 4);
        return msg(Elem_Text, fbb_.OneOffsetTable(text));
      }
    }
    return emptyTable();
  }

  const size_t limit_;
  bool full_ = false;
  size_t failed_ = kNone;
  bufferBuilder fbb_;
  std::vector<uint32_t> at_;    // the posts' Twt tables
  std::vector<uint32_t> msgs_;  // one post's elements, reused
  std::string name_;            // a mention's name with its domain
};

}  // namespace tessel::fbs
