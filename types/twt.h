// The shared vocabulary of the feed model: the author record, the abstract
// post and its lists, feed files, metadata, rendering and hashing options,
// archived feeds, the empty post and the process-wide post factory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.h"
#include "types/format.h"
#include "types/io.h"
#include "types/time.h"

namespace tessel {

// Shared handle of model objects: elements, posts, authors. An absent
// object is nullptr.
template <class T>
using Ref = std::shared_ptr<T>;

template <class T, class... A>
Ref<T> MakeRef(A&&... args) {
  return std::make_shared<T>(std::forward<A>(args)...);
}

class Twt;  // the concrete post record of the library (tessel/ast.h)

namespace types {

// The identity of a feed author. A zero Twter has empty Nick and URI. A
// plain value: copies are independent, and nothing in it is shared.
//
// ParseTessel completes the record it is given from the feed's metadata:
// "nick" sets Nick, the first valid "url" sets HashingURI, "avatar" Avatar,
// "description" Tagline, "follow" Follow, "following" and "followers" the
// counts, and every key lands in Metadata. URI is the caller's: the address
// the feed was fetched from.
struct Twter {
  std::string Nick;
  std::string URI;         // where the feed was fetched from (or the mention's target)
  std::string HashingURI;  // the feed's own announced address ("# url"), used for hashes when set
  std::string URL;         // alternative address
  std::string Avatar;
  std::string Tagline;     // the feed's "# description"
  int64_t Following = 0;
  int64_t Followers = 0;
  std::map<std::string, Twter> Follow;  // nick to author, from "# follow" lines
  std::map<std::string, std::vector<std::string>> Metadata;  // every metadata key with its values in order

  bool IsZero() const { return Nick.empty() && URI.empty(); }
  // "@<nick uri>"
  std::string String() const;
  // The domain after the nick's first "@", else the URI's host without port.
  std::string Domain() const;
  // nick@domain, or the nick alone when there is no domain to add.
  std::string DomainNick() const;
};

// The element interfaces seen through a post.
class TwtMention {
 public:
  virtual ~TwtMention() = default;
  virtual types::Twter Twter() const = 0;
  virtual void Format(FormatSink& sink, char verb) const = 0;
};

class TwtTag {
 public:
  virtual ~TwtTag() = default;
  virtual std::string Target() const = 0;
  virtual std::string Text() const = 0;
  virtual void Format(FormatSink& sink, char verb) const = 0;
};

class TwtLink {
 public:
  virtual ~TwtLink() = default;
  virtual std::string Target() const = 0;
  virtual std::string Text() const = 0;
  virtual void Format(FormatSink& sink, char verb) const = 0;
};

class Subject {
 public:
  virtual ~Subject() = default;
  virtual std::string String() const = 0;
  virtual Ref<TwtTag> Tag() const = 0;  // may be absent
  virtual std::string Text() const = 0;
};

// Renders `f` through its formatting hook with `verb` and no flags.
template <class F>
std::string Sprint(const F& f, char verb = 'v') {
  StringSink s;
  f.Format(s, verb);
  return std::move(s.out);
}

class MentionList : public std::vector<Ref<TwtMention>> {
 public:
  using std::vector<Ref<TwtMention>>::vector;
  // True when some mention's URI equals twter.URI byte for byte.
  bool IsMentioned(const Twter& twter) const;
  // Each mention rendered with the default verb.
  std::vector<std::string> Mentions() const;
};

class TagList : public std::vector<Ref<TwtTag>> {
 public:
  using std::vector<Ref<TwtTag>>::vector;
  std::vector<std::string> Tags() const;  // each tag's Text()
};

class LinkList : public std::vector<Ref<TwtLink>> {
 public:
  using std::vector<Ref<TwtLink>>::vector;
  std::vector<std::string> Links() const;  // each link with the default verb
};

// Options of the post hash.
//
// The twtxt network hashes twts created from 2026-07-01T00:00:00Z on in a
// second form: the same encoded digest, of which the first 12 characters
// are kept instead of the last 7. The default stays the first form.
enum class HashForm : uint8_t {
  V1,          // the last Length characters
  V2,          // the first Length characters
  ByCreation,  // V2 with Length 12 for twts created at or after the epoch, else V1
};
struct HashOptions {
  int Length = 7;
  bool NoCache = false;
  HashForm Form = HashForm::V1;
};
using HashOption = std::function<void(HashOptions&)>;

// Length 7, NoCache false, form V1, then the options in order.
HashOptions NewHashOptions(const std::vector<HashOption>& opts = {});
HashOption HashLength(int n);
HashOption HashNoCache();
// The second form with its 12 characters (a later HashLength changes the
// count). A post's cached hash holds the first form only, so a hash of the
// second form is neither taken from the cache nor stored in it.
HashOption HashV2();
// The form the network uses for the post's creation instant.
HashOption HashByCreation();

// Selects the rendering of FormatText.
using TwtTextFormat = int;
inline constexpr TwtTextFormat TextFormatMarkdown = 0;
inline constexpr TwtTextFormat TextFormatAS = 1;
inline constexpr TwtTextFormat TextFormatHTML = 2;
inline constexpr TwtTextFormat TextFormatPlain = 3;

// What a renderer may ask of its host.
class FmtOpts {
 public:
  virtual ~FmtOpts() = default;
  virtual std::string ExternalURL(std::string_view nick, std::string_view uri) const = 0;
  virtual bool IsLocalURL(std::string_view url) const = 0;
  virtual std::string LocalURL() const = 0;
  virtual std::string URLForTag(std::string_view tag) const = 0;
  virtual std::string URLForUser(std::string_view nick) const = 0;
  virtual std::string UserURL(std::string_view uri) const = 0;
};

// Optional extra of an FmtOpts, found at run time.
class NickForURLResolver {
 public:
  virtual ~NickForURLResolver() = default;
  virtual std::string NickForURL(std::string_view url) const = 0;
};

// Resolves a nick, or nick@domain, to a known author; a zero Twter when
// the name is unknown.
class FeedLookup {
 public:
  virtual ~FeedLookup() = default;
  virtual types::Twter Lookup(std::string_view name) const = 0;
};

// One post as every consumer outside the library sees it. Posts are held
// by shared handle (Ref); a post owns its elements and its author record.
//
// Threads: a post is filled by one thread before it is shared. After that
// its const calls may run on several threads at once (elements that a
// reader kept to build later are built once, under a lock). The calls that
// fill a cache on first use (Hash, Subject, and the element lists of the
// library's own posts) and the in-place rewrites (ExpandMentions,
// ExpandTags) are for one thread at a time per post: hash posts before
// sharing them between threads, or guard them. Different posts are
// independent.
class Twt {
 public:
  virtual ~Twt() = default;
  // A deep copy: elements and author are the copy's own.
  virtual Ref<Twt> Clone() const = 0;
  // The timestamp's instant with its zone; the zero Time for a post
  // without one.
  virtual Time Created() const = 0;
  // Rewrites the post's mentions in place: a mention without an address
  // gets one from `lookup` (may be null: none is looked up), and `opts`
  // (may be null) turns addresses into the host's links.
  virtual void ExpandMentions(const FmtOpts* opts, const FeedLookup* lookup) = 0;
  // The post through the formatting hook; `Sprint(post, verb)` gives it as
  // a string. Verbs: 'v' (the default) the message as written with line
  // separators as line feeds; 't' plain text (as Text()); 'c' compact
  // (Markdown reduced to what a reader sees, mentions as @nick@domain).
  virtual void Format(FormatSink& sink, char verb) const = 0;
  // The message rendered for display, from a copy (the post is not
  // changed): TextFormatPlain is Text(); TextFormatMarkdown turns mentions
  // and tags into Markdown links; TextFormatHTML into HTML links inside the
  // Markdown text; TextFormatAS the plain text form for ActivityStreams
  // objects, with mentions and tags written out. `opts` may be null: then
  // mentions and tags link to the addresses they were written with.
  virtual std::string FormatText(TwtTextFormat format, const FmtOpts* opts) const = 0;
  // The hash with the given options (see NewHashOptions): of the feed
  // address (Twter().HashingURI, else URI), the timestamp and the literal
  // message. The first form is cached in the post (HashNoCache skips the
  // cache), so this call is not const; see the class comment for threads.
  virtual std::string Hash(const std::vector<HashOption>& opts) = 0;
  std::string Hash() { return Hash(std::vector<HashOption>{}); }
  // True when the post has no timestamp or the zero instant.
  virtual bool IsZero() const = 0;
  // The elements of each kind, in message order (each list a new vector of
  // shared handles to the post's own elements).
  virtual LinkList Links() const = 0;
  virtual MentionList Mentions() const = 0;
  // The subject: the post's own "(#hash)" or "(text)" at the start of the
  // message, else "(#<this post's hash>)", the thread it would start. Never
  // null for the library's posts; null for the empty post (NilTwt).
  virtual Ref<types::Subject> Subject() = 0;
  virtual TagList Tags() const = 0;
  // A copy of the author record.
  virtual types::Twter Twter() const = 0;

  // Text forms every post answers:
  //   String()     the twt line as written (timestamp, tab, message, line
  //                feed), with line separators (U+2028) as line feeds;
  //   Text()       the message as plain text: link syntax reduced to the
  //                link's text (its address when it has none), mentions,
  //                tags and the rest as written, line separators as line
  //                feeds;
  //   FormatTwt()  timestamp, tab, Text(), line feed.
  // The library's own post (tessel::Twt, see AsRecord) also has Literal()
  // and LiteralText(): the line and the message byte for byte as the feed
  // writes them, U+2028 kept.
  virtual std::string String() const = 0;
  virtual std::string Text() const = 0;
  virtual std::string FormatTwt() const = 0;

  // The external forms of a post: its JSON object, and the snapshot text
  // that the binary serialiser stores and reads back in place. A post that
  // has no such form (the empty post) refuses with "not implemented".
  virtual Result<std::string> MarshalJSON() { return Error("not implemented"); }
  virtual Result<std::string> EncodeSnapshot() { return Error("not implemented"); }
  virtual Error DecodeSnapshot(std::string_view /*data*/) { return Error("not implemented"); }

  // The library's own post record behind this interface, or nullptr for
  // any other implementation.
  virtual tessel::Twt* AsRecord() { return nullptr; }
  virtual const tessel::Twt* AsRecord() const { return nullptr; }
};

class Twts : public std::vector<Ref<Twt>> {
 public:
  using std::vector<Ref<Twt>>::vector;
  size_t Len() const { return size(); }
  // Post i sorts before post j when it was created later; at equal instants
  // the greater hash comes first.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  TagList Tags() const;
  MentionList Mentions() const;
  LinkList Links() const;
  std::vector<Ref<types::Subject>> Subjects() const;
  std::map<std::string, int> TagCount() const;
  std::map<std::string, int> MentionCount() const;
  std::map<std::string, int> LinkCount() const;
  std::map<std::string, int> SubjectCount() const;
  Twts Clone() const;
};

// One metadata entry. (C++ cannot name a member like its class, so the
// value's accessor is Val.)
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string Key() const = 0;
  virtual std::string Val() const = 0;
};

using ValueList = std::vector<Ref<types::Value>>;

// The attributes of one post.
class KV {
 public:
  virtual ~KV() = default;
  virtual ValueList GetAll(std::string_view prefix) const = 0;
  virtual std::pair<Ref<types::Value>, bool> GetN(std::string_view key, int n) const = 0;
  virtual std::string String() const = 0;
  virtual std::map<std::string, std::vector<std::string>> Values() const = 0;
};

// Feed metadata.
class Info : public KV {
 public:
  virtual std::map<std::string, types::Twter> FollowMap() const = 0;
  virtual std::vector<types::Twter> Following() const = 0;
};

// A reference from a feed to its previous, archived file.
class ArchivedFeed {
 public:
  ArchivedFeed(Ref<types::Twter> twter, std::string hash, std::string path)
      : twter_(std::move(twter)), hash_(std::move(hash)), path_(std::move(path)) {}
  const Ref<types::Twter>& Twter() const { return twter_; }
  const std::string& Hash() const { return hash_; }
  const std::string& Path() const { return path_; }
  // "# prev = <hash> <path>"
  std::string String() const;
  // The feed's URI with its last segment replaced by the path; empty when
  // the URI does not parse.
  std::string URL() const;

 private:
  Ref<types::Twter> twter_;
  std::string hash_;
  std::string path_;
};

Ref<ArchivedFeed> NewArchivedFeed(Ref<types::Twter> twter, std::string hash, std::string path);

// A parsed feed file.
class TwtFile {
 public:
  virtual ~TwtFile() = default;
  virtual const types::Info& Info() const = 0;
  virtual Ref<ArchivedFeed> Prev() const = 0;  // may be absent
  virtual Ref<types::Twter> Twter() const = 0;
  virtual const types::Twts& Twts() const = 0;
};

// The post factory.
class TwtManager {
 public:
  virtual ~TwtManager() = default;
  virtual Result<Ref<Twt>> DecodeJSON(std::string_view data) const = 0;
  virtual Ref<Twt> MakeTwt(types::Twter twter, Time ts, std::string_view text) const = 0;
  virtual Result<Ref<TwtFile>> ParseFile(Reader& r, Ref<types::Twter> twter) const = 0;
  virtual Result<Ref<Twt>> ParseLine(std::string_view line, Ref<types::Twter> twter) const = 0;
};

// The process-wide post factory. Until SetTwtManager is called it is the
// unconfigured fallback, whose every operation is a fatal programming error
// ("twt manager not configured"); tessel::Init() installs the library's.
// Set it at start-up, before other threads use it.
const TwtManager& CurrentTwtManager();
void SetTwtManager(std::shared_ptr<const TwtManager> manager);
// Forwards to the current manager.
Result<Ref<Twt>> DecodeJSON(std::string_view data);

// The shared empty post.
Ref<Twt> NilTwt();

}  // namespace types
}  // namespace tessel
