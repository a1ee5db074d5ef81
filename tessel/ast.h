// The message model: element kinds, timestamps, comments and the post
// record. Literal() of every element is its source form (what is written
// and hashed); String() is the form shown as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/uri.h"
#include "types/twt.h"

namespace tessel {

enum class ElemKind : uint8_t {
  Text,
  LineSeparator,
  Mention,
  BangMention,
  Tag,
  Subject,
  Link,
  Code,
  Comment,
};

using LinkType = int;
inline constexpr LinkType LinkStandard = 1;
inline constexpr LinkType LinkMedia = 2;
inline constexpr LinkType LinkPlain = 3;
inline constexpr LinkType LinkNaked = 4;

namespace detail {
// An owned object made on first need, copied with its owner: one pointer
// in the owner while it is not needed.
template <class T>
class Lazy {
 public:
  Lazy() = default;
  Lazy(const Lazy& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Lazy& operator=(const Lazy& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Lazy(Lazy&&) noexcept = default;
  Lazy& operator=(Lazy&&) noexcept = default;
  ~Lazy() = default;

  T* get() const { return p_.get(); }
  T& make() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// The empty string that absent optional fields answer with.
const std::string& NoString();

// A string that is usually empty, kept out of line: one pointer while
// empty.
class RareString {
 public:
  RareString() = default;
  explicit RareString(std::string s) { set(std::move(s)); }
  const std::string& get() const { return s_.get() ? *s_.get() : NoString(); }
  void set(std::string s) {
    if (s.empty())
      s_.reset();
    else
      s_.make() = std::move(s);
  }

 private:
  Lazy<std::string> s_;
};

// A target as parsed: the URL, or the failure.
struct ParsedTarget {
  std::shared_ptr<const tessel::URL> url;
  Error err;
};
}  // namespace detail

using CodeType = int;
inline constexpr CodeType CodeInline = 1;
inline constexpr CodeType CodeBlock = 2;

// One parsed line of a feed: a comment line or a twt line.
class Line {
 public:
  virtual ~Line() = default;
  virtual bool IsNil() const = 0;
  virtual std::string Literal() const = 0;
};

// Every message element.
class Elem {
 public:
  virtual ~Elem() = default;
  virtual ElemKind Kind() const = 0;
  virtual Ref<Elem> Clone() const = 0;
  virtual void Format(FormatSink& sink, char verb) const = 0;
  virtual bool IsNil() const { return false; }
  virtual std::string Literal() const {
    std::string s;
    AppendLiteral(s);
    return s;
  }
  // Appends Literal() to `out` without a temporary.
  virtual void AppendLiteral(std::string& out) const = 0;
  virtual std::string String() const = 0;
};
using ElemRef = Ref<Elem>;

// True for an absent element or one that reports itself nil.
inline bool IsNil(const Elem* e) { return e == nullptr || e->IsNil(); }
inline bool IsNil(const ElemRef& e) { return IsNil(e.get()); }

// Downcast after a Kind() test.
template <class T>
Ref<T> As(const ElemRef& e) {
  return std::static_pointer_cast<T>(e);
}

class Text final : public Elem {
 public:
  explicit Text(std::string lit) : lit_(std::move(lit)) {}
  ElemKind Kind() const override { return ElemKind::Text; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  std::string Literal() const override { return lit_; }
  void AppendLiteral(std::string& out) const override { out += lit_; }
  std::string String() const override { return lit_; }
  // Empty, or only Unicode white space (U+2028 included).
  bool IsSpace() const;
  const std::string& Lit() const { return lit_; }
  std::string& MutableLit() { return lit_; }

 private:
  std::string lit_;
};

// The line separator U+2028. There is one shared instance.
class lineSeparator final : public Elem {
 public:
  ElemKind Kind() const override { return ElemKind::LineSeparator; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  std::string Literal() const override { return "\u2028"; }
  void AppendLiteral(std::string& out) const override { out += "\u2028"; }
  std::string String() const override { return "\n"; }
};
// The shared line separator.
const ElemRef& LineSeparator();

// Mention and BangMention share their fields and accessors.
class MentionBase : public Elem {
 public:
  MentionBase(std::string lit, std::string name, std::string domain, std::string target)
      : lit_(std::move(lit)), name_(std::move(name)), domain_(std::move(domain)), target_(std::move(target)) {}
  std::string Literal() const override { return lit_; }
  void AppendLiteral(std::string& out) const override { out += lit_; }
  std::string String() const override { return lit_; }

  const std::string& Lit() const { return lit_; }
  const std::string& Name() const { return name_; }
  const std::string& Target() const { return target_; }
  // The domain, derived from the target's host when empty.
  const std::string& Domain() const;
  // The domain as stored: the one derived at construction (see
  // DeferDomain) or set since, without deriving it again.
  const std::string& DomainField() const {
    settleDomain();
    return domain_.get();
  }
  // The parsed target (cached); nullptr when it does not parse.
  std::shared_ptr<const tessel::URL> URL() const;
  // The failure of parsing the target (cached); no error when it parses.
  Error Err() const;
  // Replaces the target and clears the caches; lit, name and domain stay.
  void SetTarget(std::string target);
  // Renderers may rewrite these in place.
  void SetName(std::string name) { name_ = std::move(name); }
  void SetDomain(std::string domain) {
    domainPending_ = false;
    domain_.set(std::move(domain));
  }
  // A mention built from a name without domain and a target takes its
  // domain from the target's host. Parsing the target waits for the first
  // use of the domain: a registry decoded only to be written again never
  // needs it. Whatever reads or replaces domain_ or target_ settles it
  // first, so every result is that of deriving it at construction.
  void DeferDomain() { domainPending_ = true; }
  // Nick = name, URI = target.
  types::Twter MentionTwter() const;
  // The text, Markdown, HTML, h-card and compact forms, written to `w`.
  void FormatText(Writer& w) const;
  void FormatMarkdown(Writer& w) const;
  void FormatHTML(Writer& w) const;
  void FormatAS(Writer& w) const;
  void FormatCompact(Writer& w) const;
  // The nick as the text wrote it: name@domain when the literal carries the
  // domain after the name, else the name alone. Encodings that keep no
  // domain store this, so that a nick written with its domain survives.
  std::string WrittenName() const {
    settleDomain();
    if (const std::string& domain = domain_.get(); !domain.empty()) {
      std::string full = name_ + "@" + domain;
      if (lit_.find(full) != std::string::npos) return full;
    }
    return name_;
  }
  // WrittenName without a copy and without settling a deferred domain when
  // the literal holds no "name@" (the name is then written alone); `tmp`
  // holds the written name otherwise.
  const std::string& WrittenName(std::string& tmp) const {
    // "name@" puts its '@' at or after name_.size(): a literal without one
    // there (most: "@<nick url>") names no domain, without searching for
    // the name.
    if (lit_.find('@', name_.size()) == std::string::npos) return name_;
    for (size_t at = lit_.find(name_); at != std::string::npos; at = lit_.find(name_, at + 1))
      if (at + name_.size() < lit_.size() && lit_[at + name_.size()] == '@') {
        tmp = WrittenName();
        return tmp;
      }
    return name_;
  }

 protected:
  void parseTarget() const;
  const detail::ParsedTarget& parsed() const {
    if (!parsed_.get()) parseTarget();
    return *parsed_.get();
  }
  void copyCachesFrom(const MentionBase& o) {
    parsed_ = o.parsed_;
    domainPending_ = o.domainPending_;
  }
  void settleDomain() const {
    if (domainPending_) (void)Domain();
  }

  std::string lit_, name_;
  mutable detail::RareString domain_;  // most mentions name no domain
  std::string target_;
  // Few mentions are ever resolved, so the parse lives apart until then.
  mutable detail::Lazy<detail::ParsedTarget> parsed_;
  mutable bool domainPending_ = false;
};

class Mention final : public MentionBase, public types::TwtMention {
 public:
  using MentionBase::MentionBase;
  ElemKind Kind() const override { return ElemKind::Mention; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  types::Twter Twter() const override { return MentionTwter(); }
};

class BangMention final : public MentionBase {
 public:
  using MentionBase::MentionBase;
  ElemKind Kind() const override { return ElemKind::BangMention; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  types::Twter Twter() const { return MentionTwter(); }
};

class Tag final : public Elem, public types::TwtTag {
 public:
  Tag(std::string lit, std::string tag, std::string target)
      : lit_(std::move(lit)), tag_(std::move(tag)), target_(std::move(target)) {}
  ElemKind Kind() const override { return ElemKind::Tag; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  std::string Literal() const override { return lit_; }
  void AppendLiteral(std::string& out) const override { out += lit_; }
  std::string String() const override { return lit_; }

  const std::string& Lit() const { return lit_; }
  std::string Text() const override { return tag_; }
  std::string Target() const override { return target_.get(); }
  // Text and Target without a copy.
  const std::string& TextRef() const { return tag_; }
  const std::string& TargetRef() const { return target_.get(); }
  // (parsed target, failure), cached like a mention's.
  std::pair<std::shared_ptr<const tessel::URL>, Error> URL() const;
  void SetTarget(std::string target);
  void SetText(std::string tag) { tag_ = std::move(tag); }
  Ref<Tag> CloneTag() const;
  // The text, Markdown, HTML, h-card-verb and compact forms, written to `w`.
  void FormatText(Writer& w) const;
  void FormatMarkdown(Writer& w) const;
  void FormatHTML(Writer& w) const;
  void FormatAS(Writer& w) const;
  void FormatCompact(Writer& w) const;

 private:
  std::string lit_, tag_;
  detail::RareString target_;  // most tags name no target
  mutable detail::Lazy<detail::ParsedTarget> parsed_;  // made on first URL()
};
// Absent stays absent.
Ref<Tag> CloneTag(const Ref<Tag>& t);

class Subject final : public Elem, public types::Subject {
 public:
  Subject(std::string subject, Ref<tessel::Tag> tag) : subject_(std::move(subject)), tag_(std::move(tag)) {}
  ElemKind Kind() const override { return ElemKind::Subject; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  void AppendLiteral(std::string& out) const override;
  // The compact rendering: "(#tag)" with a tag, else "(subject)".
  std::string String() const override;

  // The subject text without parentheses (the `Subject` accessor; C++
  // cannot name a member like its class).
  const std::string& SubjectText() const { return subject_.get(); }
  Ref<types::TwtTag> Tag() const override { return tag_; }
  const Ref<tessel::Tag>& TagElem() const { return tag_; }
  // The tag's lit when there is a tag, else the subject text.
  std::string Text() const override;

 private:
  detail::RareString subject_;  // empty when the subject is a tag
  Ref<tessel::Tag> tag_;
};

class Link final : public Elem, public types::TwtLink {
 public:
  Link(tessel::LinkType type, std::string text, std::string target, std::string title)
      : type_(type), text_(std::move(text)), target_(std::move(target)), title_(std::move(title)) {}
  ElemKind Kind() const override { return ElemKind::Link; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  void AppendLiteral(std::string& out) const override;
  std::string String() const override { return Literal(); }

  tessel::LinkType LinkType() const { return type_; }
  std::string Text() const override { return text_; }
  std::string Target() const override { return target_; }
  const std::string& TextRef() const { return text_; }
  const std::string& TargetRef() const { return target_; }
  const std::string& Title() const { return title_.get(); }
  bool IsStandard() const { return type_ == LinkStandard; }
  bool IsMedia() const { return type_ == LinkMedia; }
  bool IsPlain() const { return type_ == LinkPlain; }
  bool IsNaked() const { return type_ == LinkNaked; }
  // With an empty title and a text: title = "\"" + text (quotes escaped) + "\"".
  void TextToTitle();
  void SetTitle(std::string title) { title_.set(std::move(title)); }
  void SetText(std::string text) { text_ = std::move(text); }
  void SetTarget(std::string target) { target_ = std::move(target); }
  void SetLinkType(tessel::LinkType t) { type_ = t; }

 private:
  tessel::LinkType type_;
  std::string text_, target_;
  detail::RareString title_;  // only some media links carry one
};

class Code final : public Elem {
 public:
  Code(std::string lit, tessel::CodeType type) : lit_(std::move(lit)), type_(type) {}
  ElemKind Kind() const override { return ElemKind::Code; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  void AppendLiteral(std::string& out) const override;
  // Literal() with every U+2028 as a line feed.
  std::string String() const override;

  tessel::CodeType CodeType() const { return type_; }
  bool IsBlock() const { return type_ == CodeBlock; }
  const std::string& Text() const { return lit_; }
  // Writes String() to `w`.
  void FormatMarkdown(Writer& w) const;

 private:
  std::string lit_;
  tessel::CodeType type_;
};

// A comment line of a feed or registry ("# key = value"), or an attribute
// written inside a message ("[key=value]", comment text empty).
class Comment final : public Elem, public types::Value, public Line {
 public:
  Comment(std::string comment, std::string key, std::string value)
      : comment_(std::move(comment)), key_(std::move(key)), value_(std::move(value)) {}
  ElemKind Kind() const override { return ElemKind::Comment; }
  ElemRef Clone() const override;
  void Format(FormatSink& sink, char verb) const override;
  // Nil when both the comment text and the key are empty.
  bool IsNil() const override { return comment_.empty() && key_.empty(); }
  std::string Literal() const override { return Elem::Literal(); }
  void AppendLiteral(std::string& out) const override;
  std::string String() const override;

  const std::string& Text() const { return comment_; }
  std::string Key() const override { return key_; }
  std::string Val() const override { return value_; }
  const std::string& KeyRef() const { return key_; }
  const std::string& Value() const { return value_; }
  // "[key=value]" or "[key]".
  std::string BracketForm() const;

 private:
  std::string comment_, key_, value_;
};

// A post's timestamp: the text as written and the instant it denotes.
class DateTime {
 public:
  DateTime(tessel::Time dt, std::string lit) : lit_(std::move(lit)), dt_(std::move(dt)) {}
  // The instant (the `DateTime` accessor).
  const tessel::Time& Instant() const { return dt_; }
  const std::string& Literal() const { return lit_; }
  const std::string& String() const { return lit_; }

 private:
  std::string lit_;
  tessel::Time dt_;
};
// Absent-safe accessors.
inline tessel::Time DateTimeOf(const Ref<DateTime>& d) { return d ? d->Instant() : tessel::Time(); }
inline std::string DateTimeLiteral(const Ref<DateTime>& d) { return d ? d->Literal() : std::string(); }
Ref<DateTime> CloneDateTime(const Ref<DateTime>& d);

// Ends the line of text at the end of `out` with its line feed. The text
// reader takes a carriage return right before a line feed as part of the
// line end, so a line whose text ends in one gets one more.
inline void EndLine(std::string& out) {
  if (!out.empty() && out.back() == '\r') out.push_back('\r');
  out.push_back('\n');
}

// Constructors. Codecs rebuild elements only through these.
//
// The literal that NewMention (sigil '@') or NewBangMention ('!') gives for
// `name` and `target`, and the one NewTag gives for `tag` and `target`,
// appended to `out`. A codec stores only these fields, so an element
// written otherwise does not survive it.
void AppendMentionLit(char sigil, std::string_view name, std::string_view target, std::string& out);
void AppendTagLit(std::string_view tag, std::string_view target, std::string& out);
// The literals of the other elements, as their records write them: a
// decoder that writes a message's text straight from its bytes gives what
// building the elements and writing them would. A subject with a tag is
// "(" + the tag's literal + ")"; AppendSubjectLit is the one without.
void AppendSubjectLit(std::string_view subject, std::string& out);
void AppendSubjectTagLit(std::string_view tag, std::string_view target, std::string& out);
void AppendLinkLit(LinkType type, std::string_view text, std::string_view target, std::string_view title,
                   std::string& out);
void AppendCodeLit(std::string_view code, CodeType type, std::string& out);
void AppendCommentLit(std::string_view comment, std::string_view key, std::string_view value, std::string& out);
// The literal of the line separator.
inline constexpr std::string_view kLineSeparatorLit = "\u2028";
Ref<Text> NewText(std::string lit);
Ref<Mention> NewMention(std::string name, std::string target);
Ref<BangMention> NewBangMention(std::string name, std::string target);
Ref<Tag> NewTag(std::string tag, std::string target);
Ref<Subject> NewSubject(std::string subject);
Ref<Subject> NewSubjectTag(std::string tag, std::string target);
Ref<Link> NewLink(std::string text, std::string target, LinkType type);
Ref<Link> NewMedia(std::string text, std::string target, std::string title);
Ref<Code> NewCode(std::string code, CodeType type);
Ref<Comment> NewComment(std::string comment);
Ref<Comment> NewCommentValue(std::string comment, std::string key, std::string value);
// An empty lit is replaced by the instant in RFC 3339 form (whole seconds).
Ref<DateTime> NewDateTime(Time dt, std::string lit);

// An ordered list of comments: a feed's or registry's metadata, or a
// post's attributes.
class Comments : public std::vector<Ref<Comment>>, public types::Info {
 public:
  using std::vector<Ref<Comment>>::vector;
  // Each comment's text and "\n", then one more "\n".
  WriteResult WriteTo(Writer& w) const;
  std::string String() const override;
  types::ValueList GetAll(std::string_view prefix) const override;
  std::pair<Ref<types::Value>, bool> GetN(std::string_view key, int n) const override;
  std::map<std::string, std::vector<std::string>> Values() const override;
  std::map<std::string, types::Twter> FollowMap() const override;
  std::vector<types::Twter> Following() const override;
};

// A post's message kept in the form it was read in, so that its elements
// are built only on first need: a registry read only to be written again
// never builds them. The reader that read it implements this; the post
// owns it (see Twt::Keep) and frees it once the elements are built.
//
// A kept message is never changed once made, so its answers may be asked
// from any thread; the post makes sure it outlives every call.
class KeptMessage {
 public:
  KeptMessage(const KeptMessage&) = delete;
  KeptMessage& operator=(const KeptMessage&) = delete;

  // The bytes as kept.
  std::string_view Bytes() const { return {reinterpret_cast<const char*>(this) + kOffset, size_}; }
  // A post holding the message's elements, appended as usual (so with their
  // subject and attributes); when Stamp() is not empty, with the timestamp
  // read from it too. Null when the bytes do not read, which leaves the
  // message empty.
  virtual Ref<Twt> Build() const = 0;
  // When the message writes back as a part of its bytes, that part (what
  // its elements' literals would give); false when the elements must be
  // built to know.
  virtual bool WritesBackAs(std::string_view& text) const {
    (void)text;
    return false;
  }
  // The timestamp's literal when the message was kept with it (the post
  // then makes its timestamp object from it on first need); empty when the
  // post has a timestamp of its own.
  virtual std::string_view Stamp() const { return {}; }
  // Whether the message's text may hold a line feed (a writer that must
  // refuse one then has to build the elements to check).
  virtual bool MayHoldLineFeed() const { return true; }
  // Appends the literal the built elements would give (the message text a
  // text writer writes) straight from the bytes, without building them;
  // false, with `out` as it was, when the bytes do not read or the
  // implementation cannot tell without building.
  virtual bool AppendLiteralText(std::string& out) const {
    (void)out;
    return false;
  }

  // A kept message of type T (a KeptMessage) holding `parts` one after
  // another as its bytes, made with `args`, in the chunks the posts are
  // made in. Null when the bytes are too long to keep.
  template <class T, class... A>
  static T* Make(std::initializer_list<std::string_view> parts, A&&... args) {
    // A registry holds millions of posts, each with its kept message: an
    // implementation keeps what it needs beside the bytes in Aux(), so
    // that the message costs 16 bytes more than its bytes.
    static_assert(sizeof(T) == sizeof(KeptMessage));
    size_t size = 0;
    for (std::string_view p : parts) size += p.size();
    if (size > UINT32_MAX) return nullptr;
    char* block = allocate(kOffset + size);
    T* kept = new (block) T(std::forward<A>(args)...);
    kept->size_ = static_cast<uint32_t>(size);
    char* to = block + kOffset;
    for (std::string_view p : parts) {
      if (!p.empty()) std::memcpy(to, p.data(), p.size());
      to += p.size();
    }
    return kept;
  }

 protected:
  explicit KeptMessage(uint16_t aux) : aux_(aux) {}
  virtual ~KeptMessage() = default;
  // A value of the implementation's own, given when it was made.
  uint16_t Aux() const { return aux_; }

 private:
  friend class Twt;
  static constexpr size_t kOffset = 16;
  static char* allocate(size_t n);
  // Drops one holder; the last one frees the message.
  void release() const;

  uint32_t size_ = 0;
  // The post, and every reader building from the message while the post
  // may free it.
  mutable std::atomic<uint16_t> holders_{1};
  uint16_t aux_;
};

// A kept message that a function of its bytes builds: the usual kept
// message of a decoder, which knows its own message form. `mayHoldLineFeed`
// is the decoder's word on the message's text. `Write`, when given, is
// AppendLiteralText over the bytes: it must append exactly what the
// elements `Read` builds would give, or nothing and false.
namespace detail {
// The writer of a BytesMessage without one: the message is built to be
// written.
inline bool NoTextWriter(std::string_view, std::string&) { return false; }
}  // namespace detail

template <Ref<Twt> (*Read)(std::string_view bytes),
          bool (*Write)(std::string_view bytes, std::string& out) = detail::NoTextWriter>
class BytesMessage final : public KeptMessage {
 public:
  explicit BytesMessage(bool mayHoldLineFeed) : KeptMessage(mayHoldLineFeed ? 1 : 0) {}
  Ref<Twt> Build() const override { return Read(Bytes()); }
  bool MayHoldLineFeed() const override { return Aux() != 0; }
  bool AppendLiteralText(std::string& out) const override { return Write(Bytes(), out); }
};

// The concrete post.
//
// Threads: a post is filled (constructed, appended to, given a timestamp,
// an author or a kept message: every non-const member) by one thread
// before it is shared. Once shared, every const member may be called from
// several threads at once: a kept message is built into the elements once,
// under a lock picked by the post's address, and MessageOnce, AppendStamp
// and AppendKeptLiteral read it under that lock while it is kept. The
// derived lists, the hash cache and Subject() fill caches on first use and
// are for one thread at a time, as are the renderers' in-place rewrites
// (ExpandTags, ExpandMentions). A kept message is owned by the post; a
// reader building from it holds it too, so that a post settled meanwhile
// frees it only after the last of them.
class Twt final : public types::Twt, public Line, public std::enable_shared_from_this<Twt> {
 public:
  // An empty post by `twter` (shared, may be absent), as the parser makes it.
  explicit Twt(Ref<types::Twter> twter) : twter_(std::move(twter)) {}
  Twt(const Twt&) = delete;
  Twt& operator=(const Twt&) = delete;
  ~Twt() override;

  // Keeps `message` (made for this post, which takes it over) instead of
  // the elements: they are built from it on first need, and every accessor
  // answers as if they had been built at once. Only for a post without
  // elements, before it is shared; a null message changes nothing.
  void Keep(KeptMessage* message);
  // Whether the elements are still to be built from a kept message.
  bool HasPendingMessage() const { return kept_.load(std::memory_order_acquire) != nullptr; }
  // Whether the kept message's text is known to hold no line feed.
  bool PendingHasNoLineFeed() const { return noLineFeed_ && HasPendingMessage(); }
  // The post to read this post's message from (its elements, attributes
  // and subject) without building them here: for a post that holds its
  // line, that line read into `scratch`, which is returned and keeps them,
  // while this post stays as small as it was; else this post. Its
  // timestamp is this post's (an equal object where this post has yet to
  // make its own); its author and position are this post's only. For
  // writers that read each post once.
  const Twt& MessageOnce(Ref<Twt>& scratch) const;

  // Adds one element and maintains the derived lists and the subject.
  void append(ElemRef e);
  // Room for `n` message elements before appending them.
  void ReserveElems(size_t n) { msg_.reserve(n); }

  bool IsNil() const override { return false; }
  int64_t FilePos() const { return pos_; }
  void SetFilePos(int64_t pos) { pos_ = pos; }
  bool IsZero() const override;
  const std::vector<ElemRef>& Elems() const {
    settle();
    return msg_;
  }
  const Ref<DateTime>& Timestamp() const {
    settleStamp();
    return dt_;
  }
  // Appends the timestamp's literal (nothing without a timestamp), without
  // making the timestamp object of a post that has yet to.
  void AppendStamp(std::string& out) const;
  // The timestamp as a twt line writes it, which the text reader reads
  // back as this post's instant (to the second): a kept timestamp or a
  // literal that reads back as it is; else the instant's own form
  // (Time::AppendTwtStamp), the zero instant's for a post without
  // timestamp. False, with nothing appended, for an instant that a line
  // cannot hold (its year lies outside 0000 to 9999).
  bool AppendLineStamp(std::string& out) const;
  // Whether AppendLineStamp writes a timestamp, without writing it.
  bool LineStampFits() const;
  void SetTimestamp(Ref<DateTime> dt) {
    settleStamp();
    dt_ = std::move(dt);
  }
  const Ref<types::Twter>& TwterRef() const { return twter_; }
  void SetTwterRef(Ref<types::Twter> twter) { twter_ = std::move(twter); }

  // dt literal, tab, LiteralText, line feed.
  std::string Literal() const override;
  void AppendLiteral(std::string& out) const;
  // AppendLiteral for a post whose kept message writes back as its bytes
  // (KeptMessage::WritesBackAs); false, with nothing appended, when not.
  bool AppendKeptLiteral(std::string& out) const { return appendKept(out, true); }
  std::string LiteralText() const;
  void AppendLiteralText(std::string& out) const;
  std::string String() const override;
  std::string Text() const override;
  Time Created() const override;
  types::Twter Twter() const override;
  types::MentionList Mentions() const override;
  types::TagList Tags() const override;
  types::LinkList Links() const override;
  const Comments& Attrs() const;
  Ref<types::Subject> Subject() override;
  // The subject element (found or derived).
  Ref<tessel::Subject> SubjectElem();
  Ref<types::Twt> Clone() const override;
  Ref<Twt> CloneTwt() const;

  using types::Twt::Hash;
  std::string Hash(const std::vector<types::HashOption>& opts) override;
  const std::string& CachedHash() const;
  void SetHash(std::string h) { extras_.make().hash = std::move(h); }

  void Format(FormatSink& sink, char verb) const override;
  std::string FormatTwt() const override;
  std::string FormatText(types::TwtTextFormat format, const types::FmtOpts* opts) const override;
  void ExpandTags(const types::FmtOpts* opts);
  void ExpandMentions(const types::FmtOpts* opts, const types::FeedLookup* lookup) override;

  // The JSON object of the post (tessel/json.h). Fills the hash cache and
  // may attach the subject the hash names.
  Result<std::string> MarshalJSON() override;
  // Author, hash and twt line joined by tabs (tessel/snapshot.h); fills the
  // hash cache and never fails.
  Result<std::string> EncodeSnapshot() override;
  // Overwrites this post from a snapshot (tessel/snapshot.h).
  Error DecodeSnapshot(std::string_view data) override;

  Twt* AsRecord() override { return this; }
  const Twt* AsRecord() const override { return this; }

  // The derived lists as the concrete elements.
  // The derived lists as the concrete elements (built on first use).
  const std::vector<Ref<Mention>>& MentionElems() const;
  const std::vector<Ref<tessel::Tag>>& TagElems() const;
  const std::vector<Ref<Link>>& LinkElems() const;

 private:
  // What most posts never carry, or no writer asks for: made on first need,
  // so that a post read only to be written again stays small.
  struct Extras {
    Comments attrs;
    std::string hash;
    // The subject when msg_ does not hold it at subjectAt_: the one named
    // by the hash.
    Ref<tessel::Subject> subject;
    bool derived = false;              // the lists below are filled
    std::vector<Ref<Mention>> mentions;
    std::vector<Ref<tessel::Tag>> tags;
    std::vector<Ref<Link>> links;
  };
  // The extras with the derived lists filled.
  Extras& derived() const;
  static void AddDerived(Extras& x, const ElemRef& e);
  // Takes over the timestamp, message and subject of `src` (a snapshot).
  void takeMessage(Twt& src);
  // Builds the elements from the pending message, if there is one. Every
  // member below that the message stands for is read only after this, so
  // that a pending post answers as if it had been read at once.
  void settle() const {
    if (kept_.load(std::memory_order_acquire)) settleKept();
  }
  void settleKept() const;
  // Makes the timestamp of a post whose kept message holds it (which
  // builds the elements too).
  void settleStamp() const {
    if (keptStamp_ && kept_.load(std::memory_order_acquire)) settleKept();
  }
  // Appends the timestamp of the kept message, if the post still holds
  // one; whether it did.
  bool appendKeptStamp(std::string& out) const;
  // Appends the text of the kept message, without keeping its elements;
  // false when the elements are built.
  bool appendPendingText(std::string& out) const;
  // The kept message's text without building its elements: the part of
  // its bytes it writes back as (WritesBackAs), else its
  // AppendLiteralText, the message held meanwhile; false when neither
  // answers or the elements are built.
  bool appendKeptText(std::string& out) const;
  // Appends what the kept message writes back without building its
  // elements: its text (with `withStamp`, the timestamp's literal, a tab,
  // the text and a line feed); false, with nothing appended, when there is
  // no kept message or its elements must be built to know.
  bool appendKept(std::string& out, bool withStamp) const;
  // The kept message built into a post of its own; null when the elements
  // are built.
  Ref<Twt> readPending() const;

  mutable Ref<DateTime> dt_;  // made from the kept message while that holds the literal
  mutable std::vector<ElemRef> msg_;
  Ref<types::Twter> twter_;
  int64_t pos_ = 0;
  mutable detail::Lazy<Extras> extras_;
  // The kept message; null once the elements are built (or when there
  // never was one). Set only before the post is shared.
  mutable std::atomic<KeptMessage*> kept_{nullptr};
  mutable int32_t subjectAt_ = -1;  // index in msg_ of the post's own subject
  mutable bool hasSubject_ = false;
  // What the kept message answered when it was kept (so that no thread
  // looks into one that another may be freeing): it holds the timestamp's
  // literal; its text holds no line feed.
  bool keptStamp_ = false;
  bool noLineFeed_ = false;
};

// A post by a private copy of `twter`, stamped `dt` (shared, may be absent),
// holding `elems` appended in order.
Ref<Twt> NewTwt(types::Twter twter, Ref<DateTime> dt, std::vector<ElemRef> elems);
// The same, sharing the author record (codecs use this to give all posts of
// one feed a single record).
Ref<Twt> NewTwtShared(Ref<types::Twter> twter, Ref<DateTime> dt, std::vector<ElemRef> elems);

}  // namespace tessel
