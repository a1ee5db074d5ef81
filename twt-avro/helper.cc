// The "avro" registry codec: conversions between the model and the records,
// and the registry writer and reader. The registry writer streams the model
// through the schema-driven datum writer directly (the same bytes as
// Registry::Marshal of FromTwt of every post, without copying every string
// into records first); the reader builds the model straight from the input,
// each post's message checked but kept as its bytes until its elements are
// needed.
#include "twt-avro/helper.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <atomic>
#include <deque>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/arena.h"
#include "tessel/parallel.h"
#include "twt-avro/wire.h"

namespace tessel::avro {
namespace {

// Inputs from this size up are read and written on several threads.
constexpr size_t kThreadedBytes = size_t{1} << 20;
constexpr size_t kThreadedPosts = 4096;
// Posts per range on the threads: large enough that a range's start-up
// is small beside its work, small enough that the threads finish together.
constexpr size_t kPostsPerRange = 2048;
// Posts per piece of the writer on the threads (whole blocks): a piece
// takes a few milliseconds, so that the threads finish within about that
// of each other.
constexpr size_t kPostsPerPiece = 10 * kBlockItems;

const Time& ZeroTime() {
  static const Time zero;
  return zero;
}

// Scratch texts for element fields that the model hands out by value.
struct Scratch {
  std::string a, b;
};

// Whether `c` may stand in a URI's path, query or fragment as it is: an
// unreserved or sub-delimiting character, ':', '@', '/' or '?' ('%' is
// checked apart).
bool PlainURIChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                  // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':  // sub-delims
    case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The host of `target` when it is a URI of the plain form
// scheme://host[:port][/path][?query][#fragment], with a host of letters,
// digits, '-', '.', '_' and '~' and nothing anywhere that a URI may not
// hold: what parsing it as a URI reference gives as its host. False for
// any other target, which only the URL parser can tell about.
bool PlainHost(std::string_view target, std::string_view& host) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  const size_t n = target.size();
  if (n == 0 || !alpha(target[0])) return false;
  while (i < n && (alpha(target[i]) || digit(target[i]) || target[i] == '+' || target[i] == '-' || target[i] == '.')) ++i;
  if (target.substr(i, 3) != "://") return false;
  i += 3;
  const size_t from = i;
  while (i < n && (alpha(target[i]) || digit(target[i]) || target[i] == '-' || target[i] == '.' || target[i] == '_' ||
                   target[i] == '~'))
    ++i;
  if (i == from) return false;
  host = target.substr(from, i - from);
  if (i < n && target[i] == ':')
    for (++i; i < n && digit(target[i]);) ++i;
  if (i < n && target[i] != '/' && target[i] != '?' && target[i] != '#') return false;
  bool fragment = false;
  for (; i < n; ++i) {
    const char c = target[i];
    if (c == '%') {
      if (i + 2 >= n || !HexDigit(target[i + 1]) || !HexDigit(target[i + 2])) return false;
      i += 2;
    } else if (c == '#') {
      if (fragment) return false;
      fragment = true;
    } else if (!PlainURIChar(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The domain of a mention as MentionBase::Domain gives it: the stored one,
// or when there is none the target's host, which that derives by parsing
// the target; a plain target's host is read here without the parser.
std::string_view Domain(const MentionBase& m, std::string& tmp) {
  if (const std::string& stored = m.DomainField(); !stored.empty()) return stored;
  if (std::string_view host; PlainHost(m.Target(), host)) return host;
  tmp = m.Domain();
  return tmp;
}

// The union alternative and flat view of a model element; kAltNull for an
// element that has no place in a message.
int ElemView(const Elem& e, View& v, Scratch& tmp) {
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
      // The name as written (nick@domain when the text carried the domain):
      // the reader rebuilds the domain from it, not from the stored one.
      v.s[kMentionDomain] = Domain(m, tmp.a);
      v.s[kMentionName] = m.WrittenName(tmp.b);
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
      tmp.a = t.Text();
      tmp.b = t.Target();
      v.s[kTagTag] = tmp.a;
      v.s[kTagTarget] = tmp.b;
      return static_cast<int>(Rec::Hashtag);
    }
    case ElemKind::Subject: {
      const auto& s = static_cast<const tessel::Subject&>(e);
      v.s[kSubjectText] = s.SubjectText();
      if (const auto& tag = s.TagElem()) {
        tmp.a = tag->Text();
        tmp.b = tag->Target();
        v.s[kSubjectTag] = tmp.a;
        v.s[kSubjectTarget] = tmp.b;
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

// The element a message item carries; absent for "null".
ElemRef MakeElem(int alt, const View& v) {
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
      // The stored domain is not read: the mention derives its own.
      return NewMention(s(kMentionName), s(kMentionTarget));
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
int64_t UnixMillis(const Time& t) {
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
Time FromMillis(int64_t ms, Zone zone) {
  int64_t sec = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  return Time::FromUnix(sec, rem * 1000000, std::move(zone));
}

// The timestamp of a post record: the instant in a fixed zone, written in
// RFC 3339 form with whole seconds.
Ref<DateTime> MakeStamp(int64_t created_ms, std::string_view zone, int64_t offset) {
  Time when = FromMillis(created_ms, Zone{std::string(zone), static_cast<int32_t>(offset)});
  std::string lit;
  when.AppendTwtStamp(lit);
  return NewDateTime(std::move(when), std::move(lit));
}

// The flat view of a post's own fields; the timestamp is taken from `msg`,
// the post its message is read from (MessageOnce), when given: a post read
// from text makes its own timestamp object only on first need.
View PostView(const tessel::Twt* t, const tessel::Twt* msg = nullptr) {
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

template <class E>
void PutElem(E& e, const Node& u, const Elem& x) {
  View v;
  Scratch tmp;
  const int alt = ElemView(x, v, tmp);
  PutItem(e, u, alt, v);
}

// Writes one post as a twt record; an absent post as the empty record.
// A post whose message is still pending is read into a scratch post for
// the writing alone: the registry keeps no elements it did not hold, and
// every post is written once, so its message is read once.
template <class E>
void PutPost(E& e, const Node& n, const tessel::Twt* t) {
  Ref<tessel::Twt> scratch;
  const tessel::Twt* msg = t ? &t->MessageOnce(scratch) : nullptr;
  PutRecord(e, n, PostView(t, msg), [&](auto& e1, uint8_t, const Node& items) {
    if (!t) return e1.Array(0, [](auto&, size_t) {});
    // A post's message holds no nil element; absent ones are left out.
    const auto& elems = msg->Elems();
    size_t kept = 0;
    for (const auto& x : elems) kept += x != nullptr;
    if (kept == elems.size())
      return e1.Array(elems.size(), [&](auto& e2, size_t i) { PutElem(e2, items, *elems[i]); });
    std::vector<const Elem*> some;
    some.reserve(kept);
    for (const auto& x : elems)
      if (x) some.push_back(x.get());
    e1.Array(some.size(), [&](auto& e2, size_t i) { PutElem(e2, items, *some[i]); });
  });
}

// Joins the pieces of the posts array into the output in order while
// the pieces are still being written: whichever thread finishes the piece
// that the output waits for appends it, and every finished piece after
// it, while the other threads go on writing. A piece's writer is emptied
// as soon as it is appended and taken up by a piece that starts later, so
// the output is never held twice and the writers stay a few pieces large;
// the last piece is appended about when it is written.
//
// The output is reserved once, when the first piece is appended, for what
// the pieces written so far say the whole will take, with a margin: the
// reserved pages are only address space until written, so the margin
// costs no memory. Posts later in the registry that are larger than the
// margin allows grow the output once more.
class PieceJoin {
 public:
  // `head`: the datum's bytes before the posts' blocks; `tail_size`: how
  // many follow them (from the 0 that ends the array on). `out` receives
  // the datum but for the tail; `bad` takes each piece's first int out of
  // range, in order, unless it has one.
  PieceJoin(size_t pieces, size_t posts, size_t grain, std::string_view head, size_t tail_size, std::string& out,
            GapWriter& bad)
      : pieces_(pieces),
        posts_(posts),
        grain_(grain),
        tail_size_(tail_size),
        out_(out),
        bad_(bad),
        done_(pieces, false),
        writers_(pieces),
        foreign_(pieces, SIZE_MAX) {
    out_.append(head);
  }

  // A writer for the next piece: one that an appended piece left.
  std::unique_ptr<GapWriter> Writer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto w = std::move(idle_.back());
        idle_.pop_back();
        w->Clear();
        return w;
      }
    }
    return std::make_unique<GapWriter>(size_t{64} << 10);
  }

  // Piece `j` is written; `foreign` is its first post that is not one of
  // the library's, or SIZE_MAX.
  void Finished(size_t j, std::unique_ptr<GapWriter> w, size_t foreign) {
    std::unique_lock<std::mutex> lock(mu_);
    done_[j] = true;
    foreign_[j] = foreign;
    rate_ = std::max(rate_, Rate(w->size(), Posts(j)));
    writers_[j] = std::move(w);
    if (appending_) return;  // that thread appends this piece too, in turn
    appending_ = true;
    while (next_ < pieces_ && done_[next_]) {
      std::unique_ptr<GapWriter> p = std::move(writers_[next_]);
      if (first_foreign_ == SIZE_MAX) first_foreign_ = foreign_[next_];
      bad_.TakeBadInt(*p);
      if (!no_memory_ && out_.size() + p->size() + tail_size_ > out_.capacity()) Reserve(p->size());
      const bool keep = !no_memory_;
      // Writers enough for the pieces in hand; one left over after pieces
      // piled up behind a slow one gives its memory back.
      const bool reuse = idle_.size() < kIdle;
      lock.unlock();
      if (keep) Append(*p);
      if (!reuse) p.reset();
      lock.lock();
      if (p) idle_.push_back(std::move(p));
      ++next_;
    }
    appending_ = false;
  }

  // The first post that is not one of the library's, or SIZE_MAX; once
  // every piece is appended.
  size_t Foreign() const { return first_foreign_; }
  // Whether there was no memory for the output, which is then empty.
  bool NoMemory() const { return no_memory_; }

 private:
  void Append(const GapWriter& w) {
    try {
      out_.append(w.data(), w.size());
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> lock(mu_);
      Drop();
    }
  }
  void Drop() {
    no_memory_ = true;
    std::string().swap(out_);
  }

  size_t Posts(size_t j) const { return std::min(posts_, (j + 1) * grain_) - j * grain_; }
  // Bytes per post, in 1/16 of a byte.
  static size_t Rate(size_t bytes, size_t posts) { return posts ? (16 * bytes + posts - 1) / posts : 0; }

  // Room for the output: what is appended, the piece at next_ (`more`
  // bytes), the pieces after it (written or to come) and the tail.
  void Reserve(size_t more) {
    double rest = 0;
    for (size_t k = next_ + 1; k < pieces_; ++k)
      rest += done_[k] ? static_cast<double>(writers_[k]->size()) : static_cast<double>(Posts(k)) * rate_ / 16 * 1.25;
    const double want = static_cast<double>(out_.size() + more + tail_size_) + rest + (1 << 20);
    try {
      out_.reserve(static_cast<size_t>(std::min(want, static_cast<double>(SIZE_MAX / 4))));
    } catch (const std::exception&) {
      Drop();
    }
  }

  const size_t kIdle = 2 * size_t{parallel::Threads()} + 4;
  const size_t pieces_, posts_, grain_, tail_size_;
  std::string& out_;
  GapWriter& bad_;
  std::mutex mu_;
  std::vector<bool> done_;
  std::vector<std::unique_ptr<GapWriter>> writers_;  // finished, not yet appended
  std::vector<std::unique_ptr<GapWriter>> idle_;
  std::vector<size_t> foreign_;
  size_t next_ = 0;  // the piece the output waits for
  bool appending_ = false;
  size_t rate_ = 0;
  size_t first_foreign_ = SIZE_MAX;
  bool no_memory_ = false;
};

// Writes the blocks of the posts array on the threads, into `out` after
// `head` and with room for `tail_size` bytes after them (see PieceJoin):
// pieces of `grain` posts (whole blocks), each by a writer of its own.
// Every post is written by one thread, which
// alone fills its elements' lazy caches; the author records are only
// read. With `release`, the registry's own posts, each post is reset once
// written. `foreign` becomes the first post that is not one of the
// library's. False when there is no memory for the output.
bool PutPostsOnThreads(std::string& out, std::string_view head, size_t tail_size, GapWriter& bad, const Node& items,
                       const types::Twts& twts, types::Twts* release, size_t grain, size_t& foreign) {
  grain = (grain + kBlockItems - 1) / kBlockItems * kBlockItems;
  const size_t n = twts.size(), pieces = (n + grain - 1) / grain;
  PieceJoin join(pieces, n, grain, head, tail_size, out, bad);
  parallel::For(pieces, [&](size_t j) {
    std::unique_ptr<GapWriter> pw = join.Writer();
    size_t foreign_in = SIZE_MAX;
    const size_t begin = j * grain, end = std::min(n, begin + grain);
    pw->Blocks(begin, end, [&](GapWriter& e2, size_t i) {
      const tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
      if (twts[i] && !t && foreign_in == SIZE_MAX) foreign_in = i;
      PutPost(e2, items, t);
      if (release) (*release)[i].reset();
    });
    join.Finished(j, std::move(pw), foreign_in);
  });
  foreign = join.Foreign();
  return !join.NoMemory();
}

// The author records of a registry, one per (nick, URI): an open-address
// table of hashes and copies of the keys (compact, so that a look-up
// touches little memory), and the records.
class AuthorTable {
 public:
  static uint64_t HashOf(std::string_view nick, std::string_view uri) {
    const uint64_t hu = std::hash<std::string_view>{}(uri), hn = std::hash<std::string_view>{}(nick);
    return hu ^ (hn + 0x9e3779b97f4a7c15 + (hu << 6) + (hu >> 2));
  }

  // The record of (nick, uri), whose HashOf is `h`; made on first use.
  Ref<types::Twter> Get(std::string_view nick, std::string_view uri, uint64_t h) {
    if (2 * (records_.size() + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) {
        s.hash = h;
        s.at = keys_.size();
        s.nick = nick.size();
        s.uri = uri.size();
        s.index = records_.size();
        keys_.append(nick);
        keys_.append(uri);
        auto t = MakeRef<types::Twter>();
        t->Nick = nick;
        t->URI = uri;
        records_.push_back(t);
        return t;
      }
      if (s.hash == h && s.nick == nick.size() && s.uri == uri.size() &&
          std::string_view(keys_).substr(s.at, s.nick) == nick &&
          std::string_view(keys_).substr(s.at + s.nick, s.uri) == uri)
        return records_[s.index];
    }
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;
  struct Slot {
    uint64_t hash = 0;
    size_t at = 0, nick = 0, uri = 0;  // the key in keys_
    size_t index = kEmpty;             // the record in records_
  };

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index == kEmpty) continue;
      size_t i = s.hash & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::string keys_;
  std::vector<Ref<types::Twter>> records_;
};

// The author table shared by ranges of posts read on several threads at
// once: whichever thread meets an author first makes the record, and every
// post and list entry of that author shares it. Records are never written
// after they are made. Looking up a known author takes no lock: the slots
// of a shard's table are filled once, each published by the release store
// of its record; a look-up that meets an empty slot takes the shard's lock
// and looks again, in the shard's current table, before it adds the
// author. A full table is copied into one twice as large; the old ones
// stay until the end of the reading, for threads still probing them.
class SharedAuthors {
 public:
  Ref<types::Twter> Get(std::string_view nick, std::string_view uri) {
    const uint64_t h = AuthorTable::HashOf(nick, uri);
    Shard& shard = shards_[h >> 58];  // the top bits; the tables use the low ones
    if (const Ref<types::Twter>* r = Find(*shard.table.load(std::memory_order_acquire), nick, uri, h)) return *r;
    std::lock_guard<std::mutex> lock(shard.mu);
    Table* t = shard.table.load(std::memory_order_relaxed);
    if (const Ref<types::Twter>* r = Find(*t, nick, uri, h)) return *r;
    if (2 * (shard.used + 1) > t->size) {
      auto bigger = std::make_unique<Table>(2 * t->size);
      for (size_t i = 0; i < t->size; ++i)
        if (const Ref<types::Twter>* r = t->slots[i].rec.load(std::memory_order_relaxed))
          Put(*bigger, t->slots[i].hash, r);
      t = bigger.get();
      shard.tables.push_back(std::move(bigger));
      shard.table.store(t, std::memory_order_release);
    }
    auto rec = MakeRef<types::Twter>();
    rec->Nick = nick;
    rec->URI = uri;
    shard.records.push_back(std::move(rec));
    ++shard.used;
    Put(*t, h, &shard.records.back());
    return shard.records.back();
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::atomic<const Ref<types::Twter>*> rec{nullptr};
  };
  struct Table {
    explicit Table(size_t n) : size(n), slots(new Slot[n]) {}
    size_t size;
    std::unique_ptr<Slot[]> slots;
  };
  struct Shard {
    Shard() : tables(1), table(nullptr) {
      tables[0] = std::make_unique<Table>(64);
      table.store(tables[0].get(), std::memory_order_relaxed);
    }
    std::mutex mu;
    std::vector<std::unique_ptr<Table>> tables;
    std::deque<Ref<types::Twter>> records;  // stable addresses
    size_t used = 0;
    std::atomic<Table*> table;
  };

  static const Ref<types::Twter>* Find(const Table& t, std::string_view nick, std::string_view uri, uint64_t h) {
    const size_t mask = t.size - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = t.slots[i];
      const Ref<types::Twter>* r = s.rec.load(std::memory_order_acquire);
      if (!r) return nullptr;
      if (s.hash == h && (*r)->URI == uri && (*r)->Nick == nick) return r;
    }
  }
  // Fills a free slot; the caller holds the shard's lock.
  static void Put(Table& t, uint64_t h, const Ref<types::Twter>* r) {
    const size_t mask = t.size - 1;
    size_t i = h & mask;
    while (t.slots[i].rec.load(std::memory_order_relaxed)) i = (i + 1) & mask;
    t.slots[i].hash = h;
    t.slots[i].rec.store(r, std::memory_order_release);
  }

  Shard shards_[64];
};

// The author records met while reading, one per (nick, URI), so that the
// posts of one feed share a record: from a table of its own, or from a
// shared one when ranges of posts are read on several threads.
class Authors {
 public:
  explicit Authors(SharedAuthors* shared = nullptr) : shared_(shared) {}

  const Ref<types::Twter>& Get(std::string_view nick, std::string_view uri) {
    if (last_ && last_->URI == uri && last_->Nick == nick) return last_;
    last_ = shared_ ? shared_->Get(nick, uri) : own_.Get(nick, uri, AuthorTable::HashOf(nick, uri));
    return last_;
  }

 private:
  SharedAuthors* shared_;
  AuthorTable own_;
  Ref<types::Twter> last_;
};

// Reads the message items of one post into `elems`.
bool GetElems(Cursor& c, const Node& items, std::vector<ElemRef>& elems) {
  return c.Array(
      items, [&](size_t k) { Grow(elems, k); },
      [&] {
        int alt;
        View v;
        if (!GetItem(c, items, alt, v)) return false;
        if (ElemRef e = MakeElem(alt, v)) elems.push_back(std::move(e));
        return true;
      });
}

// The items of a post's message, for reading a kept message back.
const Node& MessageItems() {
  static const Node* const items = [] {
    const Node* found = nullptr;
    for (const Slot& f : RegistryLayout().fields)
      if (f.wire == Wire::Array && f.slot == kRegTwts)
        for (const Slot& g : f.type->items->fields)
          if (g.wire == Wire::Array && g.slot == kTwtMsg) found = g.type->items;
    return found;
  }();
  return *items;
}

// Walks over the message items at `c` with every check, in the order, that
// GetElems makes, building nothing: the same input fails with the same
// error. A block's count and byte size are checked against all the input
// that remains; `reach` grows to the furthest offset those checks needed,
// so that the message's bytes alone pass them too when it lies within them.
// `line_feed` is set when the message's written text may hold a line feed:
// one of its strings holds one, or it has a comment with a text (which is
// written as that text and a line feed). Every other part of an element's
// written form is punctuation around its strings.
bool SkipElems(Cursor& c, const Node& items, size_t& reach, bool& line_feed) {
  const size_t least = items.min_size ? items.min_size : 1;
  for (;;) {
    int64_t count, size;
    if (!c.BlockHeader(items, count, size)) return false;
    if (count == 0) return true;
    // BlockHeader has checked both against the input after this point.
    const size_t at = c.offset();
    reach = std::max(reach, at + static_cast<size_t>(count) * least);
    if (size >= 0) reach = std::max(reach, at + static_cast<size_t>(size));
    for (int64_t i = 0; i < count; ++i) {
      int alt;
      View v;
      if (!GetItem(c, items, alt, v)) return false;
      if (line_feed) continue;
      if (alt == static_cast<int>(Rec::Comment) && !v.s[slot::kCommentText].empty()) line_feed = true;
      for (std::string_view s : v.s)
        if (s.find('\n') != std::string_view::npos) line_feed = true;
    }
  }
}

// The elements of a message kept by GetPost, read as GetPost would have
// read them. Its bytes passed every check of the reading, with nothing
// after them, when they were kept; so this reading cannot fail.
Ref<tessel::Twt> ReadKeptMessage(std::string_view bytes) {
  Cursor c(bytes);
  // Writers read one message after another: the list keeps its room.
  thread_local std::vector<ElemRef> elems;
  elems.clear();
  auto t = MakeArenaRef<tessel::Twt>(nullptr);
  if (GetElems(c, MessageItems(), elems)) {
    t->ReserveElems(elems.size());
    for (auto& e : elems) t->append(std::move(e));
  }
  elems.clear();
  return t;
}

// Reads one post; `elems` is scratch room for its elements, reused from
// post to post. The message is checked but only its bytes are kept (a
// copy, as the input may go away): its elements are built on first need.
// A message whose checks reached past its bytes, or that holds nothing,
// is built at once.
bool GetPost(Cursor& c, const Node& n, Authors& authors, std::vector<ElemRef>& elems, Ref<types::Twt>& post) {
  View v;
  elems.clear();
  size_t from = 0, to = 0;
  bool keep = false, line_feed = false;
  auto message = [&](Cursor& c1, uint8_t, const Node& items) {
    from = c1.offset();
    size_t reach = 0;
    if (!SkipElems(c1, items, reach, line_feed)) return false;
    to = c1.offset();
    // One byte is the empty message.
    keep = reach <= to && to - from > 1 && to - from <= UINT32_MAX;
    if (keep) return true;
    c1.Seek(from);
    return GetElems(c1, items, elems);
  };
  if (!GetRecord(c, n, v, message)) return false;
  // NewTwtShared would take the list itself; the scratch list keeps its
  // room for the next post instead.
  auto t = MakeArenaRef<tessel::Twt>(authors.Get(v.s[slot::kTwtNick], v.s[slot::kTwtURI]));
  t->SetTimestamp(MakeStamp(v.n[0], v.s[slot::kTwtZone], v.n[1]));
  if (keep) {
    // A text writer need not read a message to check it for line feeds
    // when none can be there.
    t->SetPending(ReadKeptMessage, c.Bytes(from, to), !line_feed);
  } else {
    t->ReserveElems(elems.size());
    for (auto& e : elems) t->append(std::move(e));
  }
  post = std::move(t);
  return true;
}

// Tells `done` of the bytes of the posts array read through so far, from
// the first one not told yet: every `kStep` bytes or so, and the rest when
// the caller says so. A post copies all it keeps of the input, so the
// bytes of the posts read are done with.
class Teller {
 public:
  Teller(std::string_view data, const DoneWith& done, size_t from) : data_(data), done_(done), told_(from) {}
  void Step(size_t at) {
    if (at - told_ >= kStep && done_) Tell(at);
  }
  void Tell(size_t at) {
    if (!done_ || at <= told_) return;
    done_(data_.substr(told_, at - told_));
    told_ = at;
  }

 private:
  // Large enough that a call costs nothing beside the reading, small
  // enough that the input shrinks as the posts grow.
  static constexpr size_t kStep = size_t{1} << 20;
  std::string_view data_;
  const DoneWith& done_;
  size_t told_;
};

// ---- reading the posts on several threads ----------------------------------
//
// A quick walk over the posts array finds where ranges of posts start (it
// jumps over blocks by their byte sizes, and walks the posts of blocks
// without one, building nothing); the ranges are then read on the threads,
// each exactly as the one-thread reader would from that point. A range that
// does not end where the next one starts (a block whose byte size does not
// match its items) leaves the work to the one-thread reader, and so does
// any failure of the walk: the error is always the one that reader reports.

// Where a range of posts starts: the byte offset, the items of the current
// block still to come (0: at a block header) and the index of its first post.
struct Cut {
  size_t offset = 0, left = 0, post = 0;
};

// The ranges of the posts array at `c`: a cut at least every `grain` posts
// where possible (block boundaries of blocks with byte sizes, any post
// otherwise), the number of posts and the offset of the 0 that ends the
// array. False when the walk meets bad input.
bool PlanPosts(Cursor c, const Node& items, size_t grain, std::vector<Cut>& cuts, size_t& total, size_t& end) {
  size_t posts = 0, last = 0;
  cuts.push_back(Cut{c.offset(), 0, 0});
  for (;;) {
    const size_t at = c.offset();
    int64_t count, size;
    if (!c.BlockHeader(items, count, size)) return false;
    if (count == 0) {
      total = posts;
      end = at;
      return true;
    }
    const size_t k = static_cast<size_t>(count);
    if (posts - last >= grain) {
      cuts.push_back(Cut{at, 0, posts});
      last = posts;
    }
    if (size >= 0 && k <= grain) {
      c.Skip(static_cast<size_t>(size));
      posts += k;
      continue;
    }
    for (size_t i = 0; i < k; ++i, ++posts) {
      if (i > 0 && posts - last >= grain) {
        cuts.push_back(Cut{c.offset(), k - i, posts});
        last = posts;
      }
      if (!SkipValue(c, items)) return false;
    }
  }
}

// Tells `done` of the ranges read so far, as far as they follow each other
// from the first one without a gap, once that stretch has grown by kStep
// (and of the rest when the last one is read). Handing back only what lies
// behind every range still being read, in few large stretches, keeps the
// threads that are still reading the input from contending with the
// handing back; ranges are handed out in order, so the front lags behind
// the reading by about a range per thread.
class ReadFront {
 public:
  // `ends[r]` is where range r ends; the first one starts at `from`.
  ReadFront(std::string_view data, const DoneWith& done, size_t from, const std::vector<size_t>& ends)
      : data_(data), done_(done), ends_(ends), read_(ends.size(), false), told_(from) {}

  // Range r has been read and ended where the next one starts.
  void Finished(size_t r) {
    if (!done_) return;
    size_t from, to;
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_[r] = true;
      while (next_ < read_.size() && read_[next_]) ++next_;
      if (next_ == 0) return;
      to = ends_[next_ - 1];
      if (to - told_ < kStep && next_ < read_.size()) return;
      from = told_;
      told_ = to;
    }
    if (to > from) done_(data_.substr(from, to - from));
  }

 private:
  static constexpr size_t kStep = size_t{1} << 20;
  std::string_view data_;
  const DoneWith& done_;
  const std::vector<size_t>& ends_;
  std::mutex mu_;
  std::vector<bool> read_;
  size_t next_ = 0;  // the first range not read
  size_t told_;
};

// What became of one range.
enum class RangeEnd : uint8_t { kMatched, kFailed, kOff };

// Reads `n` posts into `out` from `c`, `left` items of the current block
// still to come; `left` is what remains of the block at the end.
RangeEnd GetRange(Cursor& c, const Node& items, size_t& left, size_t n, Authors& authors, Ref<types::Twt>* out) {
  std::vector<ElemRef> elems;
  for (size_t i = 0; i < n; ++i) {
    if (left == 0) {
      int64_t count, size;
      if (!c.BlockHeader(items, count, size)) return RangeEnd::kFailed;
      if (count == 0) return RangeEnd::kOff;
      left = static_cast<size_t>(count);
    }
    if (!GetPost(c, items, authors, elems, out[i])) return RangeEnd::kFailed;
    --left;
  }
  return RangeEnd::kMatched;
}

// The outcome of reading the posts on the threads.
enum class PostsRead : uint8_t { kDone, kFailed, kRedo };

// Reads the posts array at `c` on the threads, ranges of about `grain`
// posts. kDone leaves `c` on the 0 that ends the array; kFailed sets
// `error` to the first failure in input order; kRedo asks for the
// one-thread reader. `done` is told of ranges that have been read and
// ended where the next one starts.
PostsRead GetPostsOnThreads(Cursor& c, const Node& items, size_t grain, SharedAuthors& shared,
                            types::Twts& posts, Error& error, std::string_view data, const DoneWith& done) {
  std::vector<Cut> cuts;
  size_t total = 0, end = 0;
  if (!PlanPosts(c, items, grain, cuts, total, end)) return PostsRead::kRedo;
  // The walk checked every count against the input, so the total is no
  // more than the input can hold.
  posts.resize(total);
  if (total == 0) cuts.clear();
  const size_t ranges = cuts.size();
  std::vector<Cursor> cursors(ranges, c);
  std::vector<RangeEnd> ends(ranges, RangeEnd::kFailed);
  std::vector<size_t> lefts(ranges, 0);
  // Where a range must end: where the next one starts.
  auto NextOffset = [&](size_t r) { return r + 1 < ranges ? cuts[r + 1].offset : end; };
  auto NextLeft = [&](size_t r) { return r + 1 < ranges ? cuts[r + 1].left : 0; };
  std::vector<size_t> ends_at(ranges);
  for (size_t r = 0; r < ranges; ++r) ends_at[r] = NextOffset(r);
  ReadFront front(data, done, ranges ? cuts[0].offset : 0, ends_at);
  parallel::For(ranges, [&](size_t r) {
    Cursor& rc = cursors[r];
    rc.Seek(cuts[r].offset);
    lefts[r] = cuts[r].left;
    const size_t first = cuts[r].post, stop = r + 1 < ranges ? cuts[r + 1].post : total;
    Authors authors(&shared);
    ends[r] = GetRange(rc, items, lefts[r], stop - first, authors, posts.data() + first);
    if (ends[r] == RangeEnd::kMatched && rc.offset() == NextOffset(r) && lefts[r] == NextLeft(r))
      front.Finished(r);
  });
  for (size_t r = 0; r < ranges; ++r) {
    if (ends[r] == RangeEnd::kFailed) {
      error = cursors[r].error();
      return PostsRead::kFailed;
    }
    if (ends[r] == RangeEnd::kOff || cursors[r].offset() != NextOffset(r) || lefts[r] != NextLeft(r))
      return PostsRead::kRedo;
  }
  c.Seek(end);
  return PostsRead::kDone;
}

// The record of a post; the empty record for an absent one.
Twt RecordOf(const tessel::Twt* post) {
  Twt r;
  if (!post) return r;
  const View v = PostView(post);
  r.Nick = v.s[slot::kTwtNick];
  r.URI = v.s[slot::kTwtURI];
  r.Created = v.n[0];
  r.CreatedOffset = v.n[1];
  r.Msg.reserve(post->Elems().size());
  for (const auto& x : post->Elems()) {
    if (!x) continue;
    View ev;
    Scratch tmp;
    const int alt = ElemView(*x, ev, tmp);
    r.Msg.push_back(ItemOf(alt, ev));
  }
  return r;
}

}  // namespace

void Init() { InitSchemas(); }

Twt FromTessel(const Ref<tessel::Twt>& post) { return RecordOf(post.get()); }

Twt FromTwt(const Ref<types::Twt>& post) {
  if (!post) return Twt();
  if (const tessel::Twt* t = post->AsRecord()) return RecordOf(t);
  Twt r;
  const types::Twter who = post->Twter();
  const Time when = post->Created();
  r.Nick = who.Nick;
  r.URI = who.URI;
  r.Created = UnixMillis(when);
  r.CreatedOffset = when.Offset();
  return r;
}

Ref<tessel::Twt> ToTessel(const Twt& record) {
  std::vector<ElemRef> elems;
  elems.reserve(record.Msg.size());
  for (const Item& item : record.Msg)
    if (ElemRef e = MakeElem(static_cast<int>(item.index()), ItemView(item))) elems.push_back(std::move(e));
  types::Twter who;
  who.Nick = record.Nick;
  who.URI = record.URI;
  return NewTwt(std::move(who), MakeStamp(record.Created, record.CreatedZone, record.CreatedOffset),
                std::move(elems));
}

Ref<types::Twt> ToTwt(const Twt& record) { return ToTessel(record); }

namespace detail {

namespace {

// The registry datum; with `release` (the registry's own posts), each post
// is reset once written.
Result<std::string> EncodeWith(const TwtRegistry& registry, types::Twts* release, size_t grain) {
  const Node& layout = RegistryLayout();
  const types::Twts& twts = registry.Twts();
  const auto& twters = registry.Twters();
  const Comments& preamble = registry.Preamble();
  // A post of another implementation cannot be written in full; it is
  // written empty and the whole encoding fails.
  size_t foreign = SIZE_MAX;
  // On the threads, the datum but for the posts' blocks is written first,
  // so that the output is reserved for it whole.
  const bool threaded = grain && twts.size() > grain;
  size_t split = 0;  // where the posts' blocks go
  bool head_bad = false;
  const Node* post_items = nullptr;

  auto put = [&](auto& e) {
    PutRecord(e, layout, View{}, [&](auto& e1, uint8_t id, const Node& items) {
      switch (id) {
        case kRegTwts:
          if (threaded) {
            split = e1.size();
            head_bad = e1.bad_int();
            post_items = &items;
            e1.End();
            break;
          }
          e1.Array(twts.size(), [&](auto& e2, size_t i) {
            // After the first block, size the buffer for the whole datum
            // by what the posts took so far.
            if (i == kBlockItems) e2.Reserve(e2.size() / i * twts.size() / 8 * 9 + 4096);
            const tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
            if (twts[i] && !t && foreign == SIZE_MAX) foreign = i;
            PutPost(e2, items, t);
            if (release) (*release)[i].reset();
          });
          break;
        case kRegTwters:
          e1.Array(twters.size(), [&](auto& e2, size_t i) {
            View v;
            if (const auto& t = twters[i]) {
              v.s[slot::kTwterNick] = t->Nick;
              v.s[slot::kTwterURI] = t->URI;
            }
            PutRecord(e2, items, v, kNoArrays);
          });
          break;
        default:
          // Every preamble comment as it is: text, key and value.
          e1.Array(preamble.size(), [&](auto& e2, size_t i) {
            View v;
            if (const auto& c = preamble[i]) {
              v.s[slot::kCommentText] = c->Text();
              v.s[slot::kCommentKey] = c->KeyRef();
              v.s[slot::kCommentValue] = c->Value();
            }
            PutRecord(e2, items, v, kNoArrays);
          });
          break;
      }
    });
  };
  const size_t capacity = 256 + 64 * (twters.size() + preamble.size());
  if (!threaded) {
    auto bytes = Encode(put, capacity + 256 * std::min<size_t>(twts.size(), kBlockItems));
    if (foreign != SIZE_MAX)
      return Error("avro: post " + std::to_string(foreign) + " is not a tessel post and cannot be encoded");
    return bytes;
  }
  GapWriter rest(capacity);  // the datum without the posts' blocks
  put(rest);
  // The first int out of range in byte order: the head's, the posts', or
  // the tail's (a writer keeps the first it met).
  GapWriter bad(64);
  if (head_bad) bad.TakeBadInt(rest);
  std::string out;
  const bool room = PutPostsOnThreads(out, std::string_view(rest.data(), split), rest.size() - split, bad,
                                      *post_items, twts, release, grain, foreign);
  bad.TakeBadInt(rest);
  if (foreign != SIZE_MAX)
    return Error("avro: post " + std::to_string(foreign) + " is not a tessel post and cannot be encoded");
  if (bad.bad_int()) return Error("avro: value " + std::to_string(bad.bad_value()) + " does not fit an int field");
  if (!room) return Error("avro: cannot encode the registry: out of memory");
  out.append(rest.data() + split, rest.size() - split);
  return out;
}

}  // namespace

Result<std::string> EncodeRegistry(const TwtRegistry& registry, size_t grain) {
  return EncodeWith(registry, nullptr, grain);
}

Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry, size_t grain) {
  return EncodeWith(registry, &registry.ReleasableTwts(), grain);
}

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data, size_t grain, const DoneWith& done) {
  const Node& layout = RegistryLayout();
  Cursor c(data);
  SharedAuthors shared;
  Authors authors(grain ? &shared : nullptr);
  types::Twts posts;
  std::vector<Ref<types::Twter>> twters;
  Comments preamble;
  View v;
  std::vector<ElemRef> elems;
  Error range_error;
  bool failed_in_range = false, redo = false;
  const bool ok = GetRecord(c, layout, v, [&](Cursor& c1, uint8_t id, const Node& items) {
    switch (id) {
      case kRegTwts:
        if (grain) {
          switch (GetPostsOnThreads(c1, items, grain, shared, posts, range_error, data, done)) {
            case PostsRead::kDone:
              break;
            case PostsRead::kFailed:
              failed_in_range = true;
              return false;
            case PostsRead::kRedo:
              redo = true;
              return false;
          }
          // Only the 0 that ends the array is left.
          return c1.Array(items, [](size_t) {}, [] { return false; });
        }
        posts.reserve(c1.PeekCount(items));
        {
          Teller teller(data, done, c1.offset());
          if (!c1.Array(
                  items, [&](size_t k) { Grow(posts, k); },
                  [&] {
                    posts.emplace_back();
                    if (!GetPost(c1, items, authors, elems, posts.back())) return false;
                    teller.Step(c1.offset());
                    return true;
                  }))
            return false;
          teller.Tell(c1.offset());
          return true;
        }
      case kRegTwters:
        twters.reserve(c1.PeekCount(items));
        return c1.Array(
            items, [&](size_t k) { Grow(twters, k); },
            [&] {
              View tv;
              if (!GetRecord(c1, items, tv, kNoArraysIn)) return false;
              twters.push_back(authors.Get(tv.s[slot::kTwterNick], tv.s[slot::kTwterURI]));
              return true;
            });
      default:
        preamble.reserve(c1.PeekCount(items));
        return c1.Array(
            items, [&](size_t k) { Grow(preamble, k); },
            [&] {
              View cv;
              if (!GetRecord(c1, items, cv, kNoArraysIn)) return false;
              using namespace slot;
              auto s = [&](uint8_t i) { return std::string(cv.s[i]); };
              preamble.push_back(!cv.s[kCommentKey].empty()
                                     ? NewCommentValue(s(kCommentText), s(kCommentKey), s(kCommentValue))
                                     : NewComment(s(kCommentText)));
              return true;
            });
    }
  });
  // Some ranges may have told of their bytes already; the one-thread
  // reader tells of none rather than of some twice.
  if (redo) return DecodeRegistry(data, 0);
  if (failed_in_range) return range_error;
  if (!ok) return c.error();
  return Ref<TwtRegistry>(NewTwtRegistry(std::move(twters), std::move(posts), std::move(preamble)));
}

}  // namespace detail

Result<std::string> EncodeRegistry(const TwtRegistry& registry) {
  const bool threads = registry.Twts().size() >= kThreadedPosts && parallel::Threads() > 1;
  return detail::EncodeRegistry(registry, threads ? kPostsPerPiece : 0);
}

Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry) {
  const bool threads = registry.Twts().size() >= kThreadedPosts && parallel::Threads() > 1;
  return detail::EncodeRegistryReleasing(registry, threads ? kPostsPerPiece : 0);
}

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data) { return DecodeRegistry(data, DoneWith()); }

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data, const DoneWith& done) {
  // Small inputs stay on the calling thread; large ones are read in ranges
  // of a few thousand posts, several per thread.
  const bool threads = data.size() >= kThreadedBytes && parallel::Threads() > 1;
  return detail::DecodeRegistry(data, threads ? kPostsPerRange : 0, done);
}

}  // namespace tessel::avro
