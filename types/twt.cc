/*
 * Implements the non-abstract parts of the feed model: author names, list helpers, hash options,
 * archived feed references and the process-wide post factory. The Twts aggregates walk the posts
 * in order and ask each one through its virtual calls, so they work with whatever implementation
 * the handles point to. They dereference each post handle unchecked, so a Twts must hold no null
 * posts, whereas the rendering helpers of the element lists accept null entries. Factory calls go
 * through one shared slot, which holds an aborting fallback until SetTwtManager replaces it.
 */
#include "types/twt.h"

#include <cstdio>
#include <cstdlib>

#include "types/nil_twt.h"
#include "types/uri.h"

namespace tessel::types {

// ---- Twter ----

std::string Twter::String() const {
  std::string s;
  // The 4 covers "@<", the space and ">".
  s.reserve(Nick.size() + URI.size() + 4);
  s += "@<";
  s += Nick;
  s += ' ';
  s += URI;
  s += '>';
  return s;
}

std::string Twter::Domain() const {
  // A domain in the nick wins over the URI. The split is at the first "@", so "a@b@c" gives "b@c".
  if (const size_t at = Nick.find('@'); at != std::string::npos) return Nick.substr(at + 1);
  std::string host;
  if (!ParseURIHost(URI, host)) return {};
  return host;
}

std::string Twter::DomainNick() const {
  if (Nick.find('@') != std::string::npos) return Nick;
  std::string host;
  if (!ParseURIHost(URI, host)) return Nick;
  return Nick + "@" + host;
}

// ---- lists ----

bool MentionList::IsMentioned(const types::Twter& twter) const {
  // Only the URI decides; a mention with another nick but the same URI still matches. Null entries
  // are skipped.
  for (const auto& m : *this)
    if (m && m->Twter().URI == twter.URI) return true;
  return false;
}

std::vector<std::string> MentionList::Mentions() const {
  std::vector<std::string> out;
  out.reserve(size());
  // A null entry becomes an empty string, so index i of the result still belongs to mention i.
  for (const auto& m : *this) out.push_back(m ? Sprint(*m) : std::string());
  return out;
}

std::vector<std::string> TagList::Tags() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& t : *this) out.push_back(t ? t->Text() : std::string());
  return out;
}

std::vector<std::string> LinkList::Links() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& l : *this) out.push_back(l ? Sprint(*l) : std::string());
  return out;
}

bool Twts::Less(size_t i, size_t j) const {
  const auto& a = (*this)[i];
  const auto& b = (*this)[j];
  const Time ta = a->Created();
  const Time tb = b->Created();
  if (ta.After(tb)) return true;
  if (ta.Before(tb)) return false;
  // Reached only for equal instants, so the hash is not computed for other pairs. Hash() may fill
  // the post's cache even though Less is const, so sorting needs the same one-thread-per-post care
  // as hashing. Equal hashes give false both ways, as a strict ordering requires.
  return a->Hash() > b->Hash();
}

TagList Twts::Tags() const {
  TagList out;
  for (const auto& t : *this) {
    // Tags() builds a new list on each call, so it is kept in a local: begin() and end() must come
    // from the same vector.
    TagList l = t->Tags();
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

MentionList Twts::Mentions() const {
  MentionList out;
  for (const auto& t : *this) {
    MentionList l = t->Mentions();
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

LinkList Twts::Links() const {
  LinkList out;
  for (const auto& t : *this) {
    LinkList l = t->Links();
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

std::vector<Ref<types::Subject>> Twts::Subjects() const {
  std::vector<Ref<types::Subject>> out;
  out.reserve(size());
  // A null subject, as the empty post has, is kept so that positions match the posts.
  for (const auto& t : *this) out.push_back(t->Subject());
  return out;
}

std::map<std::string, int> Twts::TagCount() const {
  std::map<std::string, int> out;
  for (const auto& t : *this)
    for (const auto& tag : t->Tags()) {
      std::string key = tag->Text();
      // A tag without text is counted under its target, and so shares a count with a tag whose
      // text equals that target.
      if (key.empty()) key = tag->Target();
      ++out[key];
    }
  return out;
}

std::map<std::string, int> Twts::MentionCount() const {
  std::map<std::string, int> out;
  for (const auto& t : *this)
    for (const auto& m : t->Mentions()) ++out[m->Twter().Nick];
  return out;
}

std::map<std::string, int> Twts::LinkCount() const {
  std::map<std::string, int> out;
  for (const auto& t : *this)
    for (const auto& l : t->Links()) ++out[l->Target()];
  return out;
}

std::map<std::string, int> Twts::SubjectCount() const {
  std::map<std::string, int> out;
  for (const auto& t : *this) {
    const auto s = t->Subject();
    // Posts with a null subject are counted together under the empty key.
    ++out[s ? s->String() : std::string()];
  }
  return out;
}

Twts Twts::Clone() const {
  Twts out;
  out.reserve(size());
  // Copying the handles would share the posts, and a rewrite such as ExpandMentions would then
  // show in both lists.
  for (const auto& t : *this) out.push_back(t->Clone());
  return out;
}

// ---- hash options ----

HashOptions NewHashOptions(const std::vector<HashOption>& opts) {
  HashOptions o;
  // Calling an empty std::function throws, so empty options are passed over. Order matters:
  // HashLength(20) followed by HashV2() ends with Length 12.
  for (const auto& f : opts)
    if (f) f(o);
  return o;
}

HashOption HashLength(int n) {
  return [n](HashOptions& o) { o.Length = n; };
}

HashOption HashNoCache() {
  return [](HashOptions& o) { o.NoCache = true; };
}

HashOption HashV2() {
  return [](HashOptions& o) {
    o.Form = HashForm::V2;
    o.Length = 12;
  };
}

HashOption HashByCreation() {
  // Sets the form only; Length keeps the value it had, since the choice depends on the post's
  // creation instant, which is not known here.
  return [](HashOptions& o) { o.Form = HashForm::ByCreation; };
}

// ---- archived feeds ----

std::string ArchivedFeed::String() const { return "# prev = " + hash_ + " " + path_; }

std::string ArchivedFeed::URL() const {
  // The path names a file beside the feed: climb out of the feed's own
  // file name, then descend into the archive's.
  return JoinURIPath(twter_ ? std::string_view(twter_->URI) : std::string_view(), "..", path_);
}

Ref<ArchivedFeed> NewArchivedFeed(Ref<types::Twter> twter, std::string hash, std::string path) {
  return MakeRef<ArchivedFeed>(std::move(twter), std::move(hash), std::move(path));
}

// ---- the post factory ----

namespace {

// Being noreturn, it lets the fallback's overrides end without returning a value.
[[noreturn]] void NotConfigured() {
  std::fputs("twt manager not configured\n", stderr);
  std::abort();
}

// Stands in until the library installs its factory; reaching it is a
// programming error.
class nilManager final : public TwtManager {
 public:
  Result<Ref<Twt>> DecodeJSON(std::string_view) const override { NotConfigured(); }
  Ref<Twt> MakeTwt(types::Twter, Time, std::string_view) const override { NotConfigured(); }
  Result<Ref<TwtFile>> ParseFile(Reader&, Ref<types::Twter>) const override { NotConfigured(); }
  Result<Ref<Twt>> ParseLine(std::string_view, Ref<types::Twter>) const override { NotConfigured(); }
};

// The function-local static is built on first use, so the slot is ready even for calls during
// static initialisation. It returns a reference so that SetTwtManager can replace the pointer in
// place.
std::shared_ptr<const TwtManager>& CurrentManagerSlot() {
  static std::shared_ptr<const TwtManager> current = std::make_shared<nilManager>();
  return current;
}

}  // namespace

// The reference does not keep the manager alive: a later SetTwtManager may destroy it, so don't
// hold on to it across that call.
const TwtManager& CurrentTwtManager() { return *CurrentManagerSlot(); }

void SetTwtManager(std::shared_ptr<const TwtManager> manager) {
  // A null manager puts the fallback back (tests use this).
  CurrentManagerSlot() = manager ? std::move(manager) : std::make_shared<nilManager>();
}

Result<Ref<Twt>> DecodeJSON(std::string_view data) { return CurrentTwtManager().DecodeJSON(data); }

// Every caller gets a handle to the same object, so it can be recognised by comparing pointers.
Ref<Twt> NilTwt() {
  static const Ref<Twt> instance = std::make_shared<nilTwt>();
  return instance;
}

}  // namespace tessel::types
