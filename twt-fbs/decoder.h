// The registry decoder's reading of the buffer's tables into the model:
// the strings copied out against one budget, and the posts and comments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/arena.h"
#include "tessel/ast.h"
#include "tessel/codec.h"
#include "twt-fbs/checked.h"
#include "twt-fbs/helper.h"
#include "twt-fbs/packed.h"
#include "twt-fbs/wire.h"
#include "types/utf8.h"

namespace tessel::fbs {

// The registry these bytes encode; an error and no registry for bad input.
// Every table is checked as the library's verifier checks it before it is
// read, and a buffer the verifier refuses anywhere is refused whole. Of the
// options: `threads` (0: the library's default), `postsPerRange` (posts
// per range for verifying and reading, 0: chosen by the input's size) and
// `consumed`, told (from any of the threads, each byte at most once) of
// the stretches of `data` holding posts already read, about a mebibyte at
// a time. The registry and the error depend on none of them.
Result<Ref<::tessel::TwtRegistry>> Decode(std::string_view data, const CodecOptions& options);

// Strings are copied out at every use; a well-formed buffer stores each
// once, so copies adding up to many times the input mean shared strings
// used as a memory bomb. Every thread that copies draws on one count.
class copyBudget {
 public:
  static constexpr size_t kCopyFactor = 16;

  explicit copyBudget(size_t input_size) : limit_(kCopyFactor * input_size + 65536) {}

  // Counts `n` more bytes; false once the count is over the limit.
  bool Take(size_t n) {
    const size_t total = used_.fetch_add(n, std::memory_order_relaxed) + n;
    if (total <= limit_) return true;
    over_.store(true, std::memory_order_relaxed);
    return false;
  }
  bool Over() const { return over_.load(std::memory_order_relaxed); }

  static Error OverError() {
    return Error("fbs: the buffer's strings, counted at every use, add up to more than " +
                 std::to_string(kCopyFactor) + " times its size");
  }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> over_{false};
};

// One thread's copies, counted against the shared budget in batches so
// that threads do not meet on the counter for every string. A batch is
// counted before its last string is copied, so no thread holds more than
// a batch (or one string) beyond what was counted. Every string copied is
// checked for well-formed UTF-8; the field of the first that is not is
// kept for the reader to report.
class stringCopier {
 public:
  explicit stringCopier(copyBudget& budget) : budget_(budget) {}
  ~stringCopier() { Flush(); }
  stringCopier(const stringCopier&) = delete;
  stringCopier& operator=(const stringCopier&) = delete;

  // `field` ("Table.field") names the string if it is not UTF-8.
  std::string Copy(const fb::String* s, const char* field) { return std::string(Take(s, field)); }

  // The bytes of `s`, counted as a copy of them; nothing once the budget
  // is spent, or when they are not well-formed UTF-8.
  std::string_view Take(const fb::String* s, const char* field) { return Take(view(s), field); }
  std::string_view Take(std::string_view v, const char* field) {
    if (over_ || !Check(v, field)) return {};
    pending_ += v.size();
    if (pending_ >= kBatch && !Flush()) return {};
    return v;
  }

  // Counts `n` bytes used without a copy of their own (a shared record's
  // strings); false once the budget is spent.
  bool Count(size_t n) {
    if (over_) return false;
    pending_ += n;
    return pending_ < kBatch || Flush();
  }

  // Counts what is pending; false once the budget is spent.
  bool Flush() {
    if (pending_ != 0 && !budget_.Take(pending_)) over_ = true;
    pending_ = 0;
    return !over_;
  }

  // Whether this or another thread found the budget spent.
  bool Over() const { return over_ || budget_.Over(); }

  // Whether `v` is well-formed UTF-8; when not, `field` is kept (unless
  // another one is already).
  bool Check(std::string_view v, const char* field) {
    if (utf8::Valid(v)) return true;
    if (!invalid_) invalid_ = field;
    return false;
  }
  // The field of the first string checked since the last call that was
  // not well-formed UTF-8, or null.
  const char* TakeInvalid() { return std::exchange(invalid_, nullptr); }

 private:
  static constexpr size_t kBatch = 64 * 1024;
  copyBudget& budget_;
  size_t pending_ = 0;
  bool over_ = false;
  const char* invalid_ = nullptr;
};

// What a post's tables hold besides its message's elements, as its walk
// found them. Absent strings read as empty.
struct postHead {
  bool twter = false;  // whether the post has a Twter table
  std::string_view nick, uri;
  bool created = false;  // whether it has a DateTime table
  int64_t millis = 0;
  int16_t offset = 0;
  size_t msg = 0;    // where its msg vector lies, 0 for none
  size_t elems = 0;  // the vector's length
};

// The elements and posts of the buffer; one per thread, all of its posts
// taking their author records from the caller. A post's tables are checked
// as the library's verifier checks them while they are read (see
// checkedTables), so the posts need no walk of their own before.
class postReader {
 public:
  explicit postReader(copyBudget& budget) : copier_(budget) {}

  // Checks the Twt table at `at`, its author and timestamp tables and its
  // msg vector (not the elements), and reads them into `h`; false when a
  // check fails.
  bool Head(checkedTables& in, size_t at, postHead& h) {
    checkedTables::table t;
    size_t twter = 0, created = 0;
    if (!in.Table(at, t) || !in.Offset(t, Twt::VT_TWTER, twter)) return false;
    h.twter = twter != 0;
    if (twter != 0) {
      checkedTables::table a;
      if (!in.Table(twter, a) || !in.StringField(a, Twter::VT_NICK, h.nick) || !in.StringField(a, Twter::VT_URI, h.uri))
        return false;
    }
    if (!in.Offset(t, Twt::VT_CREATED, created)) return false;
    h.created = created != 0;
    if (created != 0) {
      checkedTables::table d;
      if (!in.Table(created, d) || !in.Scalar<int64_t>(d, DateTime::VT_TIMESTAMP, 8, 0, h.millis) ||
          !in.Scalar<int16_t>(d, DateTime::VT_OFFSET, 2, 0, h.offset))
        return false;
    }
    return in.Offset(t, Twt::VT_MSG, h.msg) && in.Vector(h.msg, h.elems);
  }

  // Checks the elements of the message of `h` and packs them; false when a
  // check fails.
  bool Message(checkedTables& in, const postHead& h) {
    packed_.clear();
    lineFeed_ = false;
    packed::PutLength(packed_, h.elems);
    // Item 0 is the last element.
    for (size_t i = h.elems; i-- > 0;)
      if (!pack(in, in.Item(h.msg, i))) return false;
    return true;
  }

  // The post of `h`, with the message Message packed last; its elements
  // are built on first need.
  Ref<types::Twt> Post(const postHead& h, Ref<types::Twter> author) {
    Ref<::tessel::DateTime> stamp;
    if (h.created) stamp = created(h.millis, h.offset);
    if (h.elems == 0) {
      // A post without a message that repeats the previous one is the
      // same record again.
      if (!bare_ || bare_->TwterRef() != author || bare_->Timestamp() != stamp) {
        bare_ = MakeArenaRef<::tessel::Twt>(std::move(author));
        bare_->SetTimestamp(std::move(stamp));
      }
      return bare_;
    }
    auto post = MakeArenaRef<::tessel::Twt>(std::move(author));
    post->SetTimestamp(std::move(stamp));
    if (packed_.size() <= UINT32_MAX) {
      // A text writer need not read a message to check it for line feeds
      // when none can be there.
      post->Keep(KeptMessage::Make<packed::Message>({packed_}, lineFeed_));
    } else {
      // Too large to keep packed: built at once, from the same bytes.
      for (const auto& e : packed::Read(packed_)->Elems()) post->append(e);
    }
    return post;
  }

  Ref<::tessel::Comment> Comment(const Comment& c) {
    if (view(c.key()).empty()) return NewComment(copy(c.comment(), "Comment.comment"));
    std::string text = copy(c.comment(), "Comment.comment");
    std::string key = copy(c.key(), "Comment.key");
    return NewCommentValue(std::move(text), std::move(key), copy(c.value(), "Comment.value"));
  }

  bool Flush() { return copier_.Flush(); }
  bool Over() const { return copier_.Over(); }
  // The thread's copies, for the author records its posts make.
  stringCopier& Copier() { return copier_; }
  // The message Message packed last.
  std::string_view Packed() const { return packed_; }

 private:
  using table = checkedTables::table;

  std::string copy(const fb::String* s, const char* field) { return copier_.Copy(s, field); }

  // The timestamp of `millis` and `offset`; the previous post's record
  // when they are equal.
  Ref<::tessel::DateTime> created(int64_t millis, int16_t offset) {
    if (stamp_ && stampMillis_ == millis && stampOffset_ == offset) return stamp_;
    stampMillis_ = millis;
    stampOffset_ = offset;
    stamp_ = made(millis, offset);
    return stamp_;
  }

  static Ref<::tessel::DateTime> made(int64_t millis, int16_t offset) {
    const int32_t off = ZoneOffsetFromStored(offset);
    Time t = Time::FromUnixMilli(millis, off == 0 ? Zone::UTC() : Zone{"", off});
    std::string lit;
    t.AppendTwtStamp(lit);  // a literal that reads back
    return MakeArenaRef<::tessel::DateTime>(std::move(t), std::move(lit));
  }

  void put(packed::Kind k) { packed_.push_back(static_cast<char>(k)); }
  void put(std::string_view s, const char* field) {
    const std::string_view v = copier_.Take(s, field);
    packed::PutLength(packed_, v.size());
    packed_.append(v);
    if (v.find('\n') != std::string_view::npos) lineFeed_ = true;
  }

  // Two strings of a table, at fields 4 and 6 (Mention, BangMention, Tag).
  static bool pair(checkedTables& in, size_t at, std::string_view& first, std::string_view& second) {
    table t;
    return in.Table(at, t) && in.StringField(t, 4, first) && in.StringField(t, 6, second);
  }

  // Checks the Msg table at `at` and its member and packs the element; an
  // absent member, or a tag this schema does not know, makes no element
  // and packs nothing.
  bool pack(checkedTables& in, size_t at) {
    table m;
    uint8_t type = 0;
    size_t member = 0;
    if (!in.Table(at, m) || !in.Scalar<uint8_t>(m, Msg::VT_ELEM_TYPE, 1, 0, type) ||
        !in.Offset(m, Msg::VT_ELEM, member))
      return false;
    if (member == 0) return true;
    std::string_view a, b, c;
    switch (type) {
      case Elem_Comment: {
        table x;
        if (!in.Table(member, x) || !in.StringField(x, Comment::VT_COMMENT, a) ||
            !in.StringField(x, Comment::VT_KEY, b) || !in.StringField(x, Comment::VT_VALUE, c))
          return false;
        // A comment with a text is written as that text and a line feed.
        if (!a.empty()) lineFeed_ = true;
        if (b.empty()) {
          put(packed::kComment);
          put(a, "Comment.comment");
          return true;
        }
        put(packed::kCommentValue);
        put(a, "Comment.comment");
        put(b, "Comment.key");
        put(c, "Comment.value");
        return true;
      }
      case Elem_Mention:
        static_assert(Mention::VT_NAME == 4 && Mention::VT_TARGET == 6);
        if (!pair(in, member, a, b)) return false;
        put(packed::kMention);
        put(a, "Mention.name");
        put(b, "Mention.target");
        return true;
      case Elem_BangMention:
        static_assert(BangMention::VT_NAME == 4 && BangMention::VT_TARGET == 6);
        if (!pair(in, member, a, b)) return false;
        put(packed::kBangMention);
        put(a, "BangMention.name");
        put(b, "BangMention.target");
        return true;
      case Elem_Tag:
        static_assert(Tag::VT_TAG == 4 && Tag::VT_TARGET == 6);
        if (!pair(in, member, a, b)) return false;
        put(packed::kTag);
        put(a, "Tag.tag");
        put(b, "Tag.target");
        return true;
      case Elem_Subject: {
        table x;
        size_t tag = 0;
        if (!in.Table(member, x) || !in.StringField(x, Subject::VT_SUBJECT, c) || !in.Offset(x, Subject::VT_TAG, tag))
          return false;
        if (tag != 0) {
          if (!pair(in, tag, a, b)) return false;
          put(packed::kSubjectTag);
          put(a, "Tag.tag");
          put(b, "Tag.target");
          return true;
        }
        put(packed::kSubject);
        put(c, "Subject.subject");
        return true;
      }
      case Elem_Text: {
        table x;
        if (!in.Table(member, x) || !in.StringField(x, Text::VT_TEXT, a)) return false;
        put(packed::kText);
        put(a, "Text.text");
        return true;
      }
      case Elem_LineSeparator: {
        table x;
        if (!in.Table(member, x)) return false;
        put(packed::kLineSeparator);
        return true;
      }
      case Elem_Link: {
        table x;
        int8_t kind = 0;
        if (!in.Table(member, x) || !in.Scalar<int8_t>(x, Link::VT_TYPE, 1, static_cast<int8_t>(LinkType_Standard), kind) ||
            !in.StringField(x, Link::VT_ALT, a) || !in.StringField(x, Link::VT_TARGET, b) ||
            !in.StringField(x, Link::VT_TITLE, c))
          return false;
        put(packed::kLink);
        packed_.push_back(static_cast<char>(kind));
        put(a, "Link.alt");
        put(b, "Link.target");
        put(c, "Link.title");
        return true;
      }
      case Elem_Code: {
        table x;
        int8_t kind = 0;
        if (!in.Table(member, x) || !in.Scalar<int8_t>(x, Code::VT_TYPE, 1, static_cast<int8_t>(CodeType_Inline), kind) ||
            !in.StringField(x, Code::VT_CODE, a))
          return false;
        put(packed::kCode);
        packed_.push_back(static_cast<char>(kind));
        put(a, "Code.code");
        return true;
      }
      default:
        return true;  // NONE, or a tag this schema does not know
    }
  }

  stringCopier copier_;
  // Runs of equal entries cost one record: a registry of tiny or empty
  // posts would otherwise take many times its size. Records shared so are
  // never changed by the model.
  Ref<::tessel::DateTime> stamp_;  // the previous timestamp
  int64_t stampMillis_ = 0;
  int16_t stampOffset_ = 0;
  Ref<::tessel::Twt> bare_;  // the previous post without a message
  std::string packed_;  // the message being packed, reused
  // Whether the message's written text may hold a line feed: one of its
  // strings holds one, or it has a comment with a text. Every other part
  // of an element's written form is punctuation around its strings.
  bool lineFeed_ = false;
};

}  // namespace tessel::fbs
