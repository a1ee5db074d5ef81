// The entry points that turn text into the model (registries, feeds, twt
// lines, messages) and the post factory installed at start-up.
#include "tessel/tessel.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "tessel/author_pool.h"
#include "tessel/done_teller.h"
#include "tessel/json.h"
#include "tessel/lexer.h"
#include "tessel/parallel.h"
#include "tessel/parser.h"
#include "tessel/registry_line.h"
#include "tessel/snapshot.h"
#include "types/uri.h"

namespace tessel {

namespace {

// Feed reading logs through its own stderr logger, so that an embedding
// program's default logger (which writes to stdout) is not involved,
// unless the host has set a sink of its own (SetLogSink).
struct LogRoute {
  std::mutex mu;
  bool own = false;  // the host's sink instead of the logger
  LogSink sink;
};
LogRoute& Route() {
  static LogRoute route;
  return route;
}

void LogError(const std::string& message) {
  LogRoute& route = Route();
  {
    std::lock_guard<std::mutex> lock(route.mu);
    if (route.own) {
      if (route.sink) route.sink(message);
      return;
    }
  }
  static spdlog::logger log("tessel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  log.error("{}", message);
}

// Reads a prefix and then another reader, without copying either.
class PrefixReader : public Reader {
 public:
  PrefixReader(std::string_view prefix, std::string_view rest) : prefix_(prefix), rest_(rest) {}
  ReadResult Read(char* buf, size_t len) override {
    if (!prefix_.empty()) {
      const size_t n = std::min(len, prefix_.size());
      std::memcpy(buf, prefix_.data(), n);
      prefix_.remove_prefix(n);
      return {n, false, {}};
    }
    return rest_.Read(buf, len);
  }

 private:
  std::string_view prefix_;
  StringReader rest_;
};

bool ParseInt(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e && b != e;
}

// The first value of `key` in the comments.
bool First(const Comments& c, std::string_view key, std::string& out) {
  auto [v, ok] = c.GetN(key, 0);
  if (!ok || !v) return false;
  out = v->Val();
  return true;
}

// A metadata address: parsed, with the author's scheme put in when it has
// none, written back. Empty when it does not parse.
std::string FeedAddress(const std::string& value, const std::string& authorScheme) {
  auto u = ParseURL(value);
  if (!u.ok()) return {};
  const URL& url = *u.value();
  if (url.scheme.empty() && !authorScheme.empty()) return authorScheme + ":" + url.text;
  return url.text;
}

// Completes the feed's author from its metadata comments.
void ApplyMetadata(const Comments& c, types::Twter& tw, const std::string& authorScheme) {
  tw.Metadata = c.Values();
  std::string v;
  if (First(c, "nick", v)) tw.Nick = v;
  if (First(c, "url", v))
    if (std::string a = FeedAddress(v, authorScheme); !a.empty()) tw.HashingURI = a;
  if (First(c, "avatar", v))
    if (std::string a = FeedAddress(v, authorScheme); !a.empty()) tw.Avatar = a;
  if (First(c, "description", v)) tw.Tagline = v;
  tw.Follow = c.FollowMap();
  if (First(c, "following", v)) {
    int64_t n = 0;
    if (ParseInt(v, n)) tw.Following = n;
  } else {
    tw.Following = static_cast<int64_t>(c.Following().size());
  }
  if (First(c, "followers", v)) {
    int64_t n = 0;
    if (ParseInt(v, n)) tw.Followers = n;
  }
}

// "prev = <hash> <path>": exactly two parts split at single blanks.
Ref<types::ArchivedFeed> ArchivedFrom(const Comments& c, const Ref<types::Twter>& tw) {
  std::string v;
  if (!First(c, "prev", v)) return nullptr;
  const size_t sp = v.find(' ');
  if (sp == std::string::npos || v.find(' ', sp + 1) != std::string::npos) return nullptr;
  return types::NewArchivedFeed(tw, v.substr(0, sp), v.substr(sp + 1));
}

class tesselManager final : public types::TwtManager {
 public:
  Result<Ref<types::Twt>> DecodeJSON(std::string_view data) const override { return tessel::DecodeJSON(data); }

  Ref<types::Twt> MakeTwt(types::Twter twter, Time ts, std::string_view text) const override {
    auto dt = NewDateTime(ts, ts.FormatRFC3339());
    auto elems = tessel::ParseText(text);
    if (!elems.ok()) return types::NilTwt();
    return NewTwt(std::move(twter), std::move(dt), std::move(elems).value());
  }

  Result<Ref<types::TwtFile>> ParseFile(Reader& r, Ref<types::Twter> twter) const override {
    auto f = ParseTessel(r, std::move(twter));
    if (!f.ok()) return f.error();
    return Ref<types::TwtFile>(std::move(f).value());
  }

  Result<Ref<types::Twt>> ParseLine(std::string_view line, Ref<types::Twter> twter) const override {
    return tessel::ParseLine(line, std::move(twter));
  }
};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    types::SetTwtManager(std::make_shared<tesselManager>());
    RegisterSnapshotTypes();
  });
}

namespace {

// Adds the authors not seen yet (by URI) to `twters`.
void AddTwters(const RegistryLines& lines, std::unordered_set<std::string>& seen,
               std::vector<Ref<types::Twter>>& twters) {
  for (const Ref<types::Twter>& author : lines.firstAuthors)
    if (seen.insert(author->URI).second) twters.push_back(author);
}

// The size of the registry pieces read at once: one for every thread (every
// piece keeps a table of the authors it meets); at most 64 MiB each (a
// piece's lists are built whole), and not under 1 MiB (a smaller text is
// read on the calling thread).
size_t RegistryPiece(size_t textSize, unsigned threads) {
  constexpr size_t kMin = size_t{1} << 20, kMax = size_t{64} << 20;
  return std::clamp((textSize + threads - 1) / threads, kMin, kMax);
}

// The starts of the pieces of `text` (about `grain` bytes each, every one
// just after a line feed, the first at 0), and then the text's size.
std::vector<size_t> LineCuts(std::string_view text, size_t grain, unsigned threads) {
  const parallel::Pieces pieces = parallel::Split(text.size(), grain, threads);
  std::vector<size_t> cuts{0};
  for (size_t i = 1; i < pieces.count; ++i) {
    // The first line feed at or after the byte before the piece's start.
    const size_t from = std::max(pieces.Begin(i), cuts.back() + 1) - 1;
    if (from >= text.size()) break;
    const void* lf = std::memchr(text.data() + from, '\n', text.size() - from);
    if (!lf) break;
    const size_t cut = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
    if (cut >= text.size()) break;
    if (cut > cuts.back()) cuts.push_back(cut);
  }
  cuts.push_back(text.size());
  return cuts;
}

}  // namespace

Result<Ref<tesselRegistry>> ParseRegistry(Reader& r) {
  Init();
  RegistryLines lines;
  if (Error e = ReadRegistryLines(r, 0, lines)) return e;
  std::vector<Ref<types::Twter>> twters;
  std::unordered_set<std::string> seen;
  AddTwters(lines, seen, twters);
  return NewTwtRegistry(std::move(twters), std::move(lines.twts), std::move(lines.comments));
}

void BuildElements(const TwtRegistry& reg, unsigned threads) {
  const types::Twts& twts = reg.Twts();
  const parallel::Pieces pieces = parallel::Split(twts.size(), 4096, threads);
  parallel::For(
      pieces.count,
      [&](size_t k) {
        for (size_t i = pieces.Begin(k); i < pieces.End(k); ++i)
          if (const Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr; t && t->HasPendingMessage()) (void)t->Elems();
      },
      threads);
}

Result<Ref<tesselRegistry>> ParseRegistryText(std::string_view text, const DoneWith& done, unsigned threads) {
  return detail::ParseRegistryText(text, 0, done, threads);
}

namespace detail {

Result<Ref<tesselRegistry>> ParseRegistryText(std::string_view text, size_t grain, const DoneWith& done,
                                              unsigned threads) {
  Init();
  threads = parallel::ThreadsOr(threads);
  const std::vector<size_t> cuts = LineCuts(text, grain ? grain : RegistryPiece(text.size(), threads), threads);
  const size_t n = cuts.size() - 1;
  const parallel::DoneTeller teller(text, done);
  if (n == 1) {
    parallel::DoneTeller::Range told(teller, 0, text.size());
    RegistryLines lines;
    ReadRegistryText(text, 0, lines, told);
    std::vector<Ref<types::Twter>> twters;
    std::unordered_set<std::string> seen;
    AddTwters(lines, seen, twters);
    return NewTwtRegistry(std::move(twters), std::move(lines.twts), std::move(lines.comments));
  }

  std::vector<RegistryLines> parts(n);
  // The pieces share one record per author (the first piece to meet an
  // author makes it), as reading the text whole would.
  parallel::AuthorPool pool;
  parallel::For(
      n,
      [&](size_t i) {
        parallel::DoneTeller::Range told(teller, cuts[i], cuts[i + 1]);
        const std::string_view piece = text.substr(cuts[i], cuts[i + 1] - cuts[i]);
        ReadRegistryText(piece, static_cast<int64_t>(cuts[i]), parts[i], told, &pool);
      },
      threads);

  // The twters list is built as the sequential reader builds it: from the
  // first twt of each record in text order, the first record of a URI.
  std::vector<Ref<types::Twter>> twters;
  std::unordered_set<const types::Twter*> records;
  std::unordered_set<std::string> seen;
  for (const RegistryLines& part : parts)
    for (const Ref<types::Twter>& record : part.firstAuthors)
      if (records.insert(record.get()).second && seen.insert(record->URI).second) twters.push_back(record);

  std::vector<size_t> firstPost(n + 1, 0);
  Comments preamble;
  for (size_t i = 0; i < n; ++i) {
    firstPost[i + 1] = firstPost[i] + parts[i].twts.size();
    for (Ref<Comment>& c : parts[i].comments) preamble.push_back(std::move(c));
  }
  types::Twts twts(firstPost[n]);
  parallel::For(
      n,
      [&](size_t i) {
        types::Twts& own = parts[i].twts;
        std::move(own.begin(), own.end(), twts.begin() + static_cast<ptrdiff_t>(firstPost[i]));
        types::Twts().swap(own);
        std::vector<Ref<types::Twter>>().swap(parts[i].firstAuthors);
      },
      threads);
  return NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble));
}

}  // namespace detail

void SetLogSink(LogSink sink) {
  LogRoute& route = Route();
  std::lock_guard<std::mutex> lock(route.mu);
  route.own = true;
  route.sink = std::move(sink);
}

void ResetLogSink() {
  LogRoute& route = Route();
  std::lock_guard<std::mutex> lock(route.mu);
  route.own = false;
  route.sink = nullptr;
}

namespace {

// A feed with twt lines of which none reads. The text stays "erroneous feed
// detected", which callers compare; the cause says where and why: "line N:"
// and the first error the parser recorded (itself the cause in turn, so
// Is(ErrParse()) holds), or "bad twt line" when it recorded none.
Error RefusedFeed(Error first, size_t line) {
  const std::string where = "line " + std::to_string(line) + ": ";
  Error cause = first ? Error::Wrap(where + first.Text(), first) : Error(where + "bad twt line");
  return Error::Wrap("erroneous feed detected", std::move(cause));
}

}  // namespace

Result<Ref<tesselFile>> ParseTessel(Reader& r, Ref<types::Twter> twter) {
  Init();
  if (!twter) twter = MakeRef<types::Twter>();
  auto authorURL = ParseURL(twter->URI);
  if (!authorURL.ok()) {
    LogError("error bad twter url " + twter->URI + " error=\"" + authorURL.error().Text() + "\"");
    return Error("erroneous feed detected");
  }

  lexer l(r);
  l.SkipByteOrderMark();
  parser p(l);
  p.SetTwter(twter);
  Comments comments;
  types::Twts twts;
  size_t failed = 0;
  size_t lineNo = 0, firstBad = 0;  // line numbers from 1; 0 for none
  while (!p.IsEOF()) {
    const size_t errsBefore = p.ErrCount();
    ParsedLine line = p.ParseLine();
    ++lineNo;
    if (line.comment) {
      comments.push_back(std::move(line.comment));
    } else if (line.twt) {
      twts.push_back(std::move(line.twt));
    } else if (line.twtLine) {
      ++failed;
    }
    if (firstBad == 0 && (p.ErrCount() > errsBefore || (line.twtLine && !line.twt))) firstBad = lineNo;
  }
  if (l.Err()) return l.Err();
  if (twts.empty() && (p.ErrCount() > 0 || failed > 0)) return RefusedFeed(p.Errs().Cause(), firstBad);

  ApplyMetadata(comments, *twter, authorURL.value()->scheme);
  Ref<types::ArchivedFeed> af = ArchivedFrom(comments, twter);
  return MakeRef<tesselFile>(twter, std::vector<Ref<types::Twter>>{}, std::move(twts), std::move(comments),
                             std::move(af));
}

Result<Ref<types::Twt>> ParseLine(std::string_view line, Ref<types::Twter> twter) {
  Init();
  if (line.empty()) return types::NilTwt();
  StringReader sr(line);
  lexer l(sr);
  parser p(l);
  p.SetTwter(std::move(twter));
  Ref<Twt> twt = p.ParseTwt();
  if (!twt || twt->IsZero()) return Error("empty Twt: " + std::string(line));
  return Ref<types::Twt>(std::move(twt));
}

Result<std::vector<ElemRef>> ParseText(std::string_view text) {
  Init();
  PrefixReader pr(" ", text);
  lexer l(pr);
  l.NextTok();  // the blank and any white space that begins the text
  parser p(l);
  std::vector<ElemRef> elems = p.ParseElems();
  if (Error e = p.Errs()) return e;
  return elems;
}

}  // namespace tessel
