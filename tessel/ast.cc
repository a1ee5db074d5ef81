#include "tessel/ast.h"

#include <cstring>
#include <mutex>

#include "tessel/arena.h"
#include "types/rfc3339.h"
#include "types/utf8.h"

namespace tessel {
namespace {

constexpr std::string_view kLineSep = "\u2028";

// Appends `s` with every U+2028 replaced by a line feed.
void AppendLineSepAsNewline(std::string& out, std::string_view s) {
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(kLineSep, i);
    if (j == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, j - i));
    out.push_back('\n');
    i = j + kLineSep.size();
  }
}

template <class M>
Ref<M> BuildMention(char sigil, std::string name, std::string target) {
  std::string lit;
  if (!target.empty())
    lit.reserve(name.size() + target.size() + 4);
  else if (!name.empty())
    lit.reserve(name.size() + 1);
  AppendMentionLit(sigil, name, target, lit);
  std::string domain;
  if (const size_t at = name.find('@'); at != std::string::npos) {
    domain = name.substr(at + 1);
    name.resize(at);
  }
  auto m = MakeArenaRef<M>(std::move(lit), std::move(name), domain, std::move(target));
  // Deriving the domain parses the target and fills the URL caches; that
  // waits until the domain is first needed.
  if (m->Target().empty() || !domain.empty()) return m;
  m->DeferDomain();
  return m;
}

}  // namespace

// ---- Text and line separator ----

ElemRef Text::Clone() const { return MakeRef<Text>(lit_); }

bool Text::IsSpace() const {
  const std::string_view s = lit_;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (!utf8::IsWhiteSpace(utf8::DecodeAt(s, i, n))) return false;
    i += n;
  }
  return true;
}

ElemRef lineSeparator::Clone() const { return LineSeparator(); }

const ElemRef& LineSeparator() {
  static const ElemRef instance = std::make_shared<lineSeparator>();
  return instance;
}

// ---- mentions ----

namespace {

void ParseTarget(const std::string& target, detail::ParsedTarget& out) {
  auto r = ParseURL(target);
  if (r.ok()) {
    out.url = std::move(r.value());
  } else {
    out.err = r.error();
  }
}

}  // namespace

const std::string& detail::NoString() {
  static const std::string none;
  return none;
}

void MentionBase::parseTarget() const { ParseTarget(target_, parsed_.make()); }

const std::string& MentionBase::Domain() const {
  domainPending_ = false;
  if (domain_.get().empty()) {
    // A plain target's host is read without parsing the target, which then
    // waits until the URL itself is asked for.
    if (std::string_view host; types::PlainURIHost(target_, host))
      domain_.set(std::string(host));
    else if (const detail::ParsedTarget& p = parsed(); p.url)
      domain_.set(p.url->host);
  }
  return domain_.get();
}

std::shared_ptr<const URL> MentionBase::URL() const { return parsed().url; }

Error MentionBase::Err() const { return parsed().err; }

void MentionBase::SetTarget(std::string target) {
  settleDomain();  // the domain comes from the target it was built with
  target_ = std::move(target);
  parsed_.reset();
}

types::Twter MentionBase::MentionTwter() const {
  types::Twter t;
  t.Nick = name_;
  t.URI = target_;
  return t;
}

ElemRef Mention::Clone() const {
  auto m = MakeRef<Mention>(lit_, name_, domain_.get(), target_);
  m->copyCachesFrom(*this);
  return m;
}

ElemRef BangMention::Clone() const {
  auto m = MakeRef<BangMention>(lit_, name_, domain_.get(), target_);
  m->copyCachesFrom(*this);
  return m;
}

// ---- tags and subjects ----

std::pair<std::shared_ptr<const tessel::URL>, Error> Tag::URL() const {
  if (!parsed_.get()) ParseTarget(target_.get(), parsed_.make());
  const detail::ParsedTarget& p = *parsed_.get();
  return {p.url, p.err};
}

void Tag::SetTarget(std::string target) {
  target_.set(std::move(target));
  parsed_.reset();
}

Ref<Tag> Tag::CloneTag() const {
  auto t = MakeRef<Tag>(lit_, tag_, target_.get());
  t->parsed_ = parsed_;
  return t;
}

ElemRef Tag::Clone() const { return CloneTag(); }

Ref<Tag> CloneTag(const Ref<Tag>& t) { return t ? t->CloneTag() : nullptr; }

ElemRef Subject::Clone() const { return MakeRef<Subject>(subject_.get(), CloneTag(tag_)); }

void Subject::AppendLiteral(std::string& out) const {
  out.push_back('(');
  out += tag_ ? tag_->Lit() : subject_.get();
  out.push_back(')');
}

void AppendSubjectLit(std::string_view subject, std::string& out) {
  out.push_back('(');
  out += subject;
  out.push_back(')');
}

void AppendSubjectTagLit(std::string_view tag, std::string_view target, std::string& out) {
  out.push_back('(');
  AppendTagLit(tag, target, out);
  out.push_back(')');
}

std::string Subject::String() const {
  std::string s;
  if (tag_) {
    s.reserve(tag_->Text().size() + 3);
    s += "(#";
    s += tag_->Text();
  } else {
    s.reserve(subject_.get().size() + 2);
    s += '(';
    s += subject_.get();
  }
  s += ')';
  return s;
}

std::string Subject::Text() const { return tag_ ? tag_->Lit() : subject_.get(); }

// ---- links and code ----

ElemRef Link::Clone() const { return MakeRef<Link>(type_, text_, target_, title_.get()); }

void Link::AppendLiteral(std::string& out) const { AppendLinkLit(type_, text_, target_, title_.get(), out); }

void AppendLinkLit(LinkType type, std::string_view text, std::string_view target, std::string_view title,
                   std::string& out) {
  switch (type) {
    case LinkPlain:
      out.push_back('<');
      out += target;
      out.push_back('>');
      return;
    case LinkNaked:
      out += target;
      return;
    case LinkMedia:
      out.push_back('!');
      break;
    default:
      break;
  }
  // Standard, media and unset kinds share the bracket form; a title is kept
  // for every one of them so that a written link reads back unchanged.
  out.push_back('[');
  out += text;
  out += "](";
  out += target;
  if (!title.empty()) {
    out.push_back(' ');
    out += title;
  }
  out.push_back(')');
}

void Link::TextToTitle() {
  if (!title_.get().empty() || text_.empty()) return;
  std::string t;
  t.reserve(text_.size() + 2);
  t.push_back('"');
  for (char c : text_) {
    if (c == '"') t.push_back('\\');
    t.push_back(c);
  }
  t.push_back('"');
  title_.set(std::move(t));
}

ElemRef Code::Clone() const { return MakeRef<Code>(lit_, type_); }

void Code::AppendLiteral(std::string& out) const { AppendCodeLit(lit_, type_, out); }

void AppendCodeLit(std::string_view code, CodeType type, std::string& out) {
  const std::string_view fence = type == CodeBlock ? "```" : "`";
  out.reserve(out.size() + code.size() + 2 * fence.size());
  out += fence;
  out += code;
  out += fence;
}

std::string Code::String() const {
  const std::string_view fence = type_ == CodeBlock ? "```" : "`";
  std::string s;
  s.reserve(lit_.size() + 2 * fence.size());
  s += fence;
  AppendLineSepAsNewline(s, lit_);
  s += fence;
  return s;
}

// ---- comments ----

ElemRef Comment::Clone() const { return MakeRef<Comment>(comment_, key_, value_); }

void Comment::AppendLiteral(std::string& out) const { AppendCommentLit(comment_, key_, value_, out); }

void AppendCommentLit(std::string_view comment, std::string_view key, std::string_view value, std::string& out) {
  if (!comment.empty()) {
    out += comment;
    EndLine(out);
    return;
  }
  out.push_back('[');
  out += key;
  if (!value.empty()) {
    out.push_back('=');
    out += value;
  }
  out.push_back(']');
}

std::string Comment::String() const { return comment_.empty() ? std::string("\n") : comment_ + "\n"; }

std::string Comment::BracketForm() const {
  std::string s;
  s.reserve(key_.size() + value_.size() + 3);
  s.push_back('[');
  s += key_;
  if (!value_.empty()) {
    s.push_back('=');
    s += value_;
  }
  s.push_back(']');
  return s;
}

// ---- timestamps ----

Ref<DateTime> CloneDateTime(const Ref<DateTime>& d) { return d ? MakeRef<DateTime>(*d) : nullptr; }

Ref<DateTime> NewDateTime(Time dt, std::string lit) {
  if (lit.empty()) dt.AppendTwtStamp(lit);  // a literal that reads back
  return MakeArenaRef<DateTime>(std::move(dt), std::move(lit));
}

// ---- constructors ----

void AppendMentionLit(char sigil, std::string_view name, std::string_view target, std::string& out) {
  if (target.empty()) {
    if (!name.empty()) {
      out.push_back(sigil);
      out += name;
    }
    return;
  }
  out.push_back(sigil);
  out.push_back('<');
  if (!name.empty()) {
    out += name;
    out.push_back(' ');
  }
  out += target;
  out.push_back('>');
}

void AppendTagLit(std::string_view tag, std::string_view target, std::string& out) {
  if (target.empty()) {
    out.push_back('#');
    out += tag;
    return;
  }
  out += "#<";
  if (!tag.empty()) {
    out += tag;
    out.push_back(' ');
  }
  out += target;
  out.push_back('>');
}

// Decoders make elements and posts by the million through these, so they come
// from the arena like the text reader's; clones stay on the heap, as they
// are mostly short-lived.

Ref<Text> NewText(std::string lit) { return MakeArenaRef<Text>(std::move(lit)); }

Ref<Mention> NewMention(std::string name, std::string target) {
  return BuildMention<Mention>('@', std::move(name), std::move(target));
}

Ref<BangMention> NewBangMention(std::string name, std::string target) {
  return BuildMention<BangMention>('!', std::move(name), std::move(target));
}

Ref<Tag> NewTag(std::string tag, std::string target) {
  std::string lit;
  lit.reserve(target.empty() ? tag.size() + 1 : tag.size() + target.size() + 4);
  AppendTagLit(tag, target, lit);
  return MakeArenaRef<Tag>(std::move(lit), std::move(tag), std::move(target));
}

Ref<Subject> NewSubject(std::string subject) { return MakeArenaRef<Subject>(std::move(subject), nullptr); }

Ref<Subject> NewSubjectTag(std::string tag, std::string target) {
  return MakeArenaRef<Subject>(std::string(), NewTag(std::move(tag), std::move(target)));
}

Ref<Link> NewLink(std::string text, std::string target, LinkType type) {
  return MakeArenaRef<Link>(type, std::move(text), std::move(target), std::string());
}

Ref<Link> NewMedia(std::string text, std::string target, std::string title) {
  return MakeArenaRef<Link>(LinkMedia, std::move(text), std::move(target), std::move(title));
}

Ref<Code> NewCode(std::string code, CodeType type) { return MakeArenaRef<Code>(std::move(code), type); }

Ref<Comment> NewComment(std::string comment) {
  return MakeArenaRef<Comment>(std::move(comment), std::string(), std::string());
}

Ref<Comment> NewCommentValue(std::string comment, std::string key, std::string value) {
  return MakeArenaRef<Comment>(std::move(comment), std::move(key), std::move(value));
}

// ---- Comments ----

namespace {

// Appends the line a comment writes in a comment block. An attribute that
// carries a key but no line text (as binary decoders can build) is written
// as a key = value line so that the pair survives into the text.
void AppendCommentLine(std::string& out, const Comment& c) {
  if (c.Text().empty() && !c.KeyRef().empty()) {
    out += "# ";
    out += c.KeyRef();
    out += " = ";
    out += c.Value();
  } else {
    out += c.Text();
  }
  EndLine(out);
}

// A scheme (a letter, then letters, digits, '+', '-' or '.') followed by
// "://".
bool IsAbsoluteAddress(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return false;
  size_t i = 1;
  while (i < s.size() && (letter(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return s.substr(i, 3) == "://";
}

// Splits at runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    size_t n;
    if (utf8::IsWhiteSpace(utf8::DecodeAt(s, i, n))) {
      i += n;
      continue;
    }
    while (i < s.size() && !utf8::IsWhiteSpace(utf8::DecodeAt(s, i, n))) i += n;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

WriteResult Comments::WriteTo(Writer& w) const {
  std::string buf;
  size_t need = 1;
  for (const auto& c : *this)
    if (c) need += c->Text().size() + c->KeyRef().size() + c->Value().size() + 6;
  buf.reserve(need);
  for (const auto& c : *this)
    if (c) AppendCommentLine(buf, *c);
  buf.push_back('\n');
  return w.Write(buf);
}

std::string Comments::String() const {
  StringWriter w;
  WriteTo(w);
  return std::move(w.out);
}

types::ValueList Comments::GetAll(std::string_view prefix) const {
  types::ValueList out;
  for (const auto& c : *this)
    if (c && !c->KeyRef().empty() && std::string_view(c->KeyRef()).substr(0, prefix.size()) == prefix)
      out.push_back(c);
  return out;
}

std::pair<Ref<types::Value>, bool> Comments::GetN(std::string_view key, int n) const {
  if (n >= 0) {
    const int want = n == 0 ? 1 : n;
    int seen = 0;
    for (const auto& c : *this)
      if (c && c->KeyRef() == key && ++seen == want) return {c, true};
    return {nullptr, false};
  }
  std::vector<const Ref<Comment>*> matches;
  for (const auto& c : *this)
    if (c && c->KeyRef() == key) matches.push_back(&c);
  const int64_t pos = static_cast<int64_t>(matches.size()) + n;
  if (pos < 0) return {nullptr, false};
  return {*matches[static_cast<size_t>(pos)], true};
}

std::map<std::string, std::vector<std::string>> Comments::Values() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& c : *this)
    if (c && !c->KeyRef().empty()) out[c->KeyRef()].push_back(c->Value());
  return out;
}

std::vector<types::Twter> Comments::Following() const {
  std::vector<types::Twter> out;
  for (const auto& v : GetAll("follow")) {
    const std::string value = v->Val();
    const auto f = Fields(value);
    if (f.size() < 2) continue;
    // "nick URI" as a rule; a nick of several words ends at the first
    // absolute address, and a value that holds none names no feed.
    size_t uri = 1;
    if (f.size() > 2 && !IsAbsoluteAddress(f[1])) {
      uri = 0;
      while (uri < f.size() && !IsAbsoluteAddress(f[uri])) ++uri;
      if (uri == f.size()) continue;
    }
    types::Twter t;
    for (size_t i = 0; i < uri; ++i) {
      if (i > 0) t.Nick.push_back(' ');
      t.Nick += f[i];
    }
    t.URI = std::string(f[uri]);
    out.push_back(std::move(t));
  }
  return out;
}

std::map<std::string, types::Twter> Comments::FollowMap() const {
  std::map<std::string, types::Twter> out;
  for (auto& t : Following()) {
    std::string nick = t.Nick;
    out.insert_or_assign(std::move(nick), std::move(t));
  }
  return out;
}

// ---- the post record ----

namespace {
// Posts whose elements are built on first need are settled under one of
// these locks (picked by the post's address), so that posts read on
// several threads at once build them once.
// Each lock has a cache line of its own: threads that take neighbouring
// locks for posts of their own would otherwise pass one line to and fro.
std::mutex& SettleLock(const void* post) {
  struct alignas(64) Padded {
    std::mutex mu;
  };
  static Padded locks[256];
  return locks[(reinterpret_cast<uintptr_t>(post) >> 6) % 256].mu;
}
}  // namespace

// Kept messages come from the chunks the posts are made in.
char* KeptMessage::allocate(size_t n) {
  static_assert(sizeof(KeptMessage) <= kOffset);
  return ArenaAllocator<char>().allocate(n);
}

void KeptMessage::release() const {
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const size_t n = kOffset + size_;
  this->~KeptMessage();
  ArenaAllocator<char>().deallocate(reinterpret_cast<char*>(const_cast<KeptMessage*>(this)), n);
}

Twt::~Twt() {
  if (KeptMessage* k = kept_.load(std::memory_order_relaxed)) k->release();
}

void Twt::Keep(KeptMessage* message) {
  if (!message) return;
  if (!msg_.empty()) {
    message->release();
    return;
  }
  keptStamp_ = !message->Stamp().empty();
  if (keptStamp_) dt_.reset();
  noLineFeed_ = !message->MayHoldLineFeed();
  if (KeptMessage* old = kept_.exchange(message, std::memory_order_release)) old->release();
}

bool Twt::appendKeptStamp(std::string& out) const {
  if (!keptStamp_ || !kept_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(SettleLock(this));
  // Still kept under the lock: the message stays until it is released.
  const KeptMessage* held = kept_.load(std::memory_order_acquire);
  if (held) out += held->Stamp();
  return held != nullptr;
}

void Twt::AppendStamp(std::string& out) const {
  if (appendKeptStamp(out)) return;
  if (dt_) out += dt_->Literal();
}

bool Twt::AppendLineStamp(std::string& out) const {
  // A kept timestamp was read from a line: it reads back.
  if (appendKeptStamp(out)) return true;
  if (!dt_) return Time().AppendTwtStamp(out);
  // The decoders give a timestamp the instant's own form as its literal,
  // which reads back: one comparison with that form spares reading the
  // literal again, and the form is at hand where the literal does not
  // read back.
  const std::string& lit = dt_->Literal();
  char own[rfc3339::kTwtStampRoom];
  const size_t n = rfc3339::PutTwtStamp(dt_->Instant(), own);
  if ((n != 0 && lit.size() == n && std::memcmp(lit.data(), own, n) == 0) ||
      rfc3339::ReadsBackAs(lit, dt_->Instant())) {
    out += lit;
    return true;
  }
  out.append(own, n);  // nothing for an instant no line holds
  return n != 0;
}

bool Twt::LineStampFits() const {
  // A kept timestamp reads back; so does the one made from it, and a post
  // whose line failed to read has the zero instant. (The timestamp object
  // of such a post may be being made: it is not looked at.)
  if (keptStamp_ || !dt_) return true;
  const Time& t = dt_->Instant();
  return t.FitsTwtStamp() || rfc3339::ReadsBackAs(dt_->Literal(), t);
}

void Twt::settleKept() const {
  std::lock_guard<std::mutex> lock(SettleLock(this));
  KeptMessage* kept = kept_.load(std::memory_order_acquire);
  if (!kept) return;  // another thread got here first
  Ref<Twt> read = kept->Build();
  if (keptStamp_) {
    // The message reads back as its timestamp; a literal that did not
    // would have kept its own.
    dt_ = read ? read->dt_ : nullptr;
    if (!dt_) dt_ = MakeArenaRef<DateTime>(Time(), std::string(kept->Stamp()));
  }
  if (read) {
    read->settle();
    msg_ = std::move(read->msg_);
    subjectAt_ = read->subjectAt_;
    hasSubject_ = read->hasSubject_;
    if (Extras* x = read->extras_.get(); x && (!x->attrs.empty() || x->subject)) {
      Extras& mine = extras_.make();
      mine.attrs = std::move(x->attrs);
      mine.subject = std::move(x->subject);
    }
  }
  kept_.store(nullptr, std::memory_order_release);
  kept->release();
}

Ref<Twt> Twt::readPending() const {
  const KeptMessage* kept;
  {
    // Held, so that a thread settling the post meanwhile does not free it.
    std::lock_guard<std::mutex> lock(SettleLock(this));
    kept = kept_.load(std::memory_order_acquire);
    if (!kept) return nullptr;
    kept->holders_.fetch_add(1, std::memory_order_relaxed);
  }
  Ref<Twt> post = kept->Build();
  kept->release();
  if (!post) post = MakeArenaRef<Twt>(nullptr);
  // The timestamp is this post's: its own object when it has one (which
  // then never changes), else the one read back with the message.
  if (!keptStamp_) post->dt_ = dt_;
  return post;
}

bool Twt::appendKeptText(std::string& out) const {
  if (!kept_.load(std::memory_order_acquire)) return false;
  const KeptMessage* kept;
  {
    std::lock_guard<std::mutex> lock(SettleLock(this));
    kept = kept_.load(std::memory_order_acquire);
    if (!kept) return false;
    // A message that writes back as a part of its bytes is copied under
    // the lock, as appendKept does.
    if (std::string_view text; kept->WritesBackAs(text)) {
      out += text;
      return true;
    }
    // Held, so that a thread settling the post meanwhile does not free it
    // while it is written outside the lock.
    kept->holders_.fetch_add(1, std::memory_order_relaxed);
  }
  const size_t mark = out.size();
  const bool written = kept->AppendLiteralText(out);
  if (!written) out.resize(mark);  // a writer that gave up part way leaves nothing
  kept->release();
  return written;
}

bool Twt::appendKept(std::string& out, bool withStamp) const {
  if (!kept_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(SettleLock(this));
  // Under the lock the message stays until it is released.
  const KeptMessage* kept = kept_.load(std::memory_order_acquire);
  std::string_view text;
  if (!kept || !kept->WritesBackAs(text)) return false;
  if (withStamp && keptStamp_) {
    // A line kept whole holds its timestamp, a tab, the text and a line
    // feed one after another: one copy.
    const std::string_view bytes = kept->Bytes(), stamp = kept->Stamp();
    const auto at = [&](std::string_view part) { return reinterpret_cast<uintptr_t>(part.data()); };
    const uintptr_t from = at(stamp), end = at(bytes) + bytes.size();
    if (from >= at(bytes) && at(text) == from + stamp.size() + 1 && at(text) + text.size() < end &&
        stamp.data()[stamp.size()] == '\t' && text.data()[text.size()] == '\n') {
      out.append(stamp.data(), stamp.size() + 1 + text.size() + 1);
      return true;
    }
  }
  if (withStamp) {
    if (keptStamp_)
      out += kept->Stamp();
    else if (dt_)
      out += dt_->Literal();
    out.push_back('\t');
  }
  out += text;
  if (withStamp) out.push_back('\n');
  return true;
}

bool Twt::appendPendingText(std::string& out) const {
  if (appendKeptText(out)) return true;
  Ref<Twt> read = readPending();
  if (!read) return false;
  read->AppendLiteralText(out);
  return true;
}

const Twt& Twt::MessageOnce(Ref<Twt>& scratch) const {
  if (HasPendingMessage()) {
    scratch = readPending();
    if (scratch) return *scratch;
  }
  return *this;
}

void Twt::append(ElemRef e) {
  settle();
  if (tessel::IsNil(e)) return;
  const ElemKind kind = e->Kind();
  if (kind == ElemKind::Text && !msg_.empty() && msg_.back()->Kind() == ElemKind::Text) {
    static_cast<tessel::Text&>(*msg_.back()).MutableLit() += static_cast<const tessel::Text&>(*e).Lit();
    return;
  }
  if (!hasSubject_) {
    switch (kind) {
      case ElemKind::Comment:
        extras_.make().attrs.push_back(As<Comment>(e));
        break;
      case ElemKind::Mention:
        break;
      case ElemKind::Subject:
        if (msg_.size() < static_cast<size_t>(INT32_MAX))
          subjectAt_ = static_cast<int32_t>(msg_.size());
        else
          extras_.make().subject = As<tessel::Subject>(e);
        hasSubject_ = true;
        break;
      case ElemKind::Text:
        if (!static_cast<const tessel::Text&>(*e).IsSpace()) hasSubject_ = true;
        break;
      default:
        hasSubject_ = true;
        break;
    }
  }
  if (Extras* x = extras_.get(); x && x->derived) AddDerived(*x, e);
  msg_.push_back(std::move(e));
}

void Twt::AddDerived(Extras& x, const ElemRef& e) {
  switch (e->Kind()) {
    case ElemKind::Subject:
      if (const auto& tag = static_cast<const tessel::Subject&>(*e).TagElem()) x.tags.push_back(tag);
      break;
    case ElemKind::Tag:
      x.tags.push_back(As<tessel::Tag>(e));
      break;
    case ElemKind::Mention:
      x.mentions.push_back(As<Mention>(e));
      break;
    case ElemKind::Link:
      x.links.push_back(As<Link>(e));
      break;
    default:
      break;
  }
}

Twt::Extras& Twt::derived() const {
  settle();
  Extras& x = extras_.make();
  if (x.derived) return x;
  // Counted first, so that each list holds exactly its elements.
  size_t mentions = 0, tags = 0, links = 0;
  for (const auto& e : msg_) {
    switch (e->Kind()) {
      case ElemKind::Subject:
        tags += static_cast<const tessel::Subject&>(*e).TagElem() != nullptr;
        break;
      case ElemKind::Tag: ++tags; break;
      case ElemKind::Mention: ++mentions; break;
      case ElemKind::Link: ++links; break;
      default: break;
    }
  }
  x.mentions.clear();
  x.tags.clear();
  x.links.clear();
  x.mentions.reserve(mentions);
  x.tags.reserve(tags);
  x.links.reserve(links);
  for (const auto& e : msg_) AddDerived(x, e);
  x.derived = true;
  return x;
}

const std::vector<Ref<Mention>>& Twt::MentionElems() const { return derived().mentions; }
const std::vector<Ref<tessel::Tag>>& Twt::TagElems() const { return derived().tags; }
const std::vector<Ref<Link>>& Twt::LinkElems() const { return derived().links; }

const Comments& Twt::Attrs() const {
  settle();
  static const Comments none;
  const Extras* x = extras_.get();
  return x ? x->attrs : none;
}

const std::string& Twt::CachedHash() const {
  static const std::string none;
  const Extras* x = extras_.get();
  return x ? x->hash : none;
}

void Twt::takeMessage(Twt& src) {
  settle();
  src.settle();
  dt_ = src.dt_;
  msg_ = std::move(src.msg_);
  subjectAt_ = src.subjectAt_;
  hasSubject_ = src.hasSubject_;
  Extras* from = src.extras_.get();
  Extras* x = extras_.get();
  if (!x && !(from && from->subject)) return;
  if (!x) x = &extras_.make();
  x->subject = from ? std::move(from->subject) : nullptr;
  if (x->derived) {
    // Whoever holds a list keeps it, now with the new message's elements.
    x->derived = false;
    (void)derived();
  }
}

bool Twt::IsZero() const {
  settleStamp();
  return !dt_ || dt_->Instant().IsZero();
}

void Twt::AppendLiteralText(std::string& out) const {
  if (HasPendingMessage() && appendPendingText(out)) return;
  // append() admits no nil element, and no element can become nil later.
  for (const auto& e : msg_) e->AppendLiteral(out);
}

void Twt::AppendLiteral(std::string& out) const {
  if (AppendKeptLiteral(out)) return;
  AppendStamp(out);
  out.push_back('\t');
  AppendLiteralText(out);
  EndLine(out);
}

std::string Twt::LiteralText() const {
  std::string s;
  AppendLiteralText(s);
  return s;
}

std::string Twt::Literal() const {
  std::string s;
  AppendLiteral(s);
  return s;
}

std::string Twt::String() const {
  std::string lit = Literal();
  std::string s;
  s.reserve(lit.size());
  AppendLineSepAsNewline(s, lit);
  return s;
}

std::string Twt::Text() const {
  settle();
  StringSink sink;
  for (const auto& e : msg_) e->Format(sink, 't');
  return std::move(sink.out);
}

Time Twt::Created() const {
  settleStamp();
  return dt_ ? dt_->Instant() : Time();
}

types::Twter Twt::Twter() const { return twter_ ? *twter_ : types::Twter(); }

types::MentionList Twt::Mentions() const {
  const auto& l = MentionElems();
  return types::MentionList(l.begin(), l.end());
}

types::TagList Twt::Tags() const {
  const auto& l = TagElems();
  return types::TagList(l.begin(), l.end());
}

types::LinkList Twt::Links() const {
  const auto& l = LinkElems();
  return types::LinkList(l.begin(), l.end());
}

Ref<tessel::Subject> Twt::SubjectElem() {
  settle();
  if (subjectAt_ >= 0) return As<tessel::Subject>(msg_[static_cast<size_t>(subjectAt_)]);
  // A post without a subject of its own belongs to the thread its hash names.
  if (Extras* x = extras_.get(); x && x->subject) return x->subject;
  auto subject = MakeRef<tessel::Subject>(std::string(), NewTag(Hash(), std::string()));
  extras_.make().subject = subject;
  return subject;
}

Ref<types::Subject> Twt::Subject() { return SubjectElem(); }

Ref<Twt> Twt::CloneTwt() const {
  // As NewTwt, but on the heap like the cloned elements.
  settle();
  auto t = MakeRef<Twt>(MakeRef<types::Twter>(Twter()));
  t->SetTimestamp(dt_);
  t->ReserveElems(msg_.size());
  for (const auto& e : msg_) t->append(e->Clone());
  return t;
}

Ref<types::Twt> Twt::Clone() const { return CloneTwt(); }

Ref<Twt> NewTwtShared(Ref<types::Twter> twter, Ref<DateTime> dt, std::vector<ElemRef> elems) {
  auto t = MakeArenaRef<Twt>(std::move(twter));
  t->SetTimestamp(std::move(dt));
  t->ReserveElems(elems.size());
  for (auto& e : elems) t->append(std::move(e));
  return t;
}

Ref<Twt> NewTwt(types::Twter twter, Ref<DateTime> dt, std::vector<ElemRef> elems) {
  return NewTwtShared(MakeRef<types::Twter>(std::move(twter)), std::move(dt), std::move(elems));
}

}  // namespace tessel
