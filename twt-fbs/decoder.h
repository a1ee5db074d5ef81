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
#include "twt-fbs/helper.h"
#include "twt-fbs/packed.h"
#include "twt-fbs/wire.h"
#include "types/utf8.h"

namespace tessel::fbs {

// The registry these bytes encode; an error and no registry for bad input.
// The bytes are verified before anything is read from them. Of the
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
  std::string_view Take(const fb::String* s, const char* field) {
    const std::string_view v = view(s);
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

// The elements and posts of the buffer; one per thread, all of its posts
// taking their author records from the caller.
class postReader {
 public:
  explicit postReader(copyBudget& budget) : copier_(budget) {}

  // The post with its author and timestamp; its message is packed and its
  // elements are built on first need. The buffer was verified whole, so
  // every element the packing meets builds.
  Ref<types::Twt> Post(const Twt& t, Ref<types::Twter> author) {
    Ref<::tessel::DateTime> stamp;
    if (const auto* c = t.created()) stamp = created(*c);
    const auto* v = t.msg();
    if (!v || v->size() == 0) {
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
    const size_t n = v->size();
    packed_.clear();
    lineFeed_ = false;
    packed::PutLength(packed_, n);
    // Item 0 is the last element.
    for (size_t i = n; i-- > 0;) pack(*v->Get(static_cast<fb::uoffset_t>(i)));
    if (packed_.size() <= UINT32_MAX) {
      // A text writer need not read a message to check it for line feeds
      // when none can be there.
      post->Keep(KeptMessage::Make<BytesMessage<packed::Read>>({packed_}, lineFeed_));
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

 private:
  std::string copy(const fb::String* s, const char* field) { return copier_.Copy(s, field); }

  // The timestamp of `d`; the previous post's record when they are equal.
  Ref<::tessel::DateTime> created(const DateTime& d) {
    if (stamp_ && stampMillis_ == d.timestamp() && stampOffset_ == d.offset()) return stamp_;
    stampMillis_ = d.timestamp();
    stampOffset_ = d.offset();
    stamp_ = made(d);
    return stamp_;
  }

  static Ref<::tessel::DateTime> made(const DateTime& d) {
    const int32_t off = ZoneOffsetFromStored(d.offset());
    Time t = Time::FromUnixMilli(d.timestamp(), off == 0 ? Zone::UTC() : Zone{"", off});
    std::string lit;
    t.AppendTwtStamp(lit);  // a literal that reads back
    return MakeArenaRef<::tessel::DateTime>(std::move(t), std::move(lit));
  }

  void put(packed::Kind k) { packed_.push_back(static_cast<char>(k)); }
  void put(const fb::String* s, const char* field) {
    const std::string_view v = copier_.Take(s, field);
    packed::PutLength(packed_, v.size());
    packed_.append(v);
    if (v.find('\n') != std::string_view::npos) lineFeed_ = true;
  }

  // Packs one element; an absent member, or a tag this schema does not
  // know, makes no element and packs nothing.
  void pack(const Msg& m) {
    const void* member = m.elem();
    if (!member) return;
    switch (m.elem_type()) {
      case Elem_Comment: {
        const auto& x = *static_cast<const ::tessel::fbs::Comment*>(member);
        // A comment with a text is written as that text and a line feed.
        if (!view(x.comment()).empty()) lineFeed_ = true;
        if (view(x.key()).empty()) {
          put(packed::kComment);
          put(x.comment(), "Comment.comment");
          return;
        }
        put(packed::kCommentValue);
        put(x.comment(), "Comment.comment");
        put(x.key(), "Comment.key");
        put(x.value(), "Comment.value");
        return;
      }
      case Elem_Mention: {
        const auto& x = *static_cast<const Mention*>(member);
        put(packed::kMention);
        put(x.name(), "Mention.name");
        put(x.target(), "Mention.target");
        return;
      }
      case Elem_BangMention: {
        const auto& x = *static_cast<const BangMention*>(member);
        put(packed::kBangMention);
        put(x.name(), "BangMention.name");
        put(x.target(), "BangMention.target");
        return;
      }
      case Elem_Tag: {
        const auto& x = *static_cast<const Tag*>(member);
        put(packed::kTag);
        put(x.tag(), "Tag.tag");
        put(x.target(), "Tag.target");
        return;
      }
      case Elem_Subject: {
        const auto& x = *static_cast<const Subject*>(member);
        if (const auto* t = x.tag()) {
          put(packed::kSubjectTag);
          put(t->tag(), "Tag.tag");
          put(t->target(), "Tag.target");
          return;
        }
        put(packed::kSubject);
        put(x.subject(), "Subject.subject");
        return;
      }
      case Elem_Text:
        put(packed::kText);
        put(static_cast<const Text*>(member)->text(), "Text.text");
        return;
      case Elem_LineSeparator:
        put(packed::kLineSeparator);
        return;
      case Elem_Link: {
        const auto& x = *static_cast<const Link*>(member);
        put(packed::kLink);
        packed_.push_back(static_cast<char>(static_cast<int8_t>(x.type())));
        put(x.alt(), "Link.alt");
        put(x.target(), "Link.target");
        put(x.title(), "Link.title");
        return;
      }
      case Elem_Code: {
        const auto& x = *static_cast<const Code*>(member);
        put(packed::kCode);
        packed_.push_back(static_cast<char>(static_cast<int8_t>(x.type())));
        put(x.code(), "Code.code");
        return;
      }
      default:
        return;  // NONE, or a tag this schema does not know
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
