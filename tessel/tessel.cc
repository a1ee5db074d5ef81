// The entry points that turn text into the model (registries, feeds, twt
// lines, messages) and the post factory installed at start-up.
#include "tessel/tessel.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "tessel/json.h"
#include "tessel/lexer.h"
#include "tessel/parser.h"
#include "tessel/snapshot.h"
#include "tessel/url.h"

namespace tessel {

namespace {

// Feed reading logs through its own stderr logger, so that an embedding
// program's default logger (which writes to stdout) is not involved.
spdlog::logger& FeedLog() {
  static spdlog::logger log("tessel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return log;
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

Result<Ref<tesselRegistry>> ParseRegistry(Reader& r) {
  Init();
  lexer l(r);
  l.SetRegistryMode(true);
  parser p(l);
  p.SetKeepErrors(false);

  Comments preamble;
  types::Twts twts;
  std::vector<Ref<types::Twter>> twters;
  std::unordered_set<std::string> seen;
  while (!p.IsEOF()) {
    ParsedLine line = p.ParseRegistryLine();
    if (line.comment) {
      preamble.push_back(std::move(line.comment));
    } else if (line.twt) {
      // Lines of one author share the author record, so only its first
      // twt can bring a new URI.
      if (line.firstOfAuthor) {
        const Ref<types::Twter>& author = line.twt->TwterRef();
        if (seen.insert(author->URI).second) twters.push_back(author);
      }
      twts.push_back(std::move(line.twt));
    }
  }
  if (l.Err()) return l.Err();
  return NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble));
}

Result<Ref<tesselFile>> ParseTessel(Reader& r, Ref<types::Twter> twter) {
  Init();
  if (!twter) twter = MakeRef<types::Twter>();
  auto authorURL = ParseURL(twter->URI);
  if (!authorURL.ok()) {
    FeedLog().error("error bad twter url {} error=\"{}\"", twter->URI, authorURL.error().Text());
    return Error("erroneous feed detected");
  }

  lexer l(r);
  parser p(l);
  p.SetTwter(twter);
  Comments comments;
  types::Twts twts;
  size_t failed = 0;
  while (!p.IsEOF()) {
    ParsedLine line = p.ParseLine();
    if (line.comment) {
      comments.push_back(std::move(line.comment));
    } else if (line.twt) {
      twts.push_back(std::move(line.twt));
    } else if (line.twtLine) {
      ++failed;
    }
  }
  if (l.Err()) return l.Err();
  if (twts.empty() && (p.ErrCount() > 0 || failed > 0)) return Error("erroneous feed detected");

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
  std::vector<ElemRef> elems;
  for (;;) {
    ElemRef e = p.ParseElem();
    if (!e) break;
    p.push();
    elems.push_back(std::move(e));
  }
  if (Error e = p.Errs()) return e;
  return elems;
}

}  // namespace tessel
