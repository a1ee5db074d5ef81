#include "tessel/registry_line.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tessel/kept_line.h"
#include "tessel/lexer.h"
#include "tessel/parser.h"
#include "types/rfc3339.h"
#include "types/utf8.h"

namespace tessel {

namespace {

// Files what the parser made of a line; `offset` is where the text the
// parser read starts in the whole.
void Gather(ParsedLine&& line, int64_t offset, RegistryLines& out) {
  if (line.comment) {
    out.comments.push_back(std::move(line.comment));
  } else if (line.twt) {
    if (offset != 0) line.twt->SetFilePos(line.twt->FilePos() + offset);
    // Lines of one author share the author record, so only its first
    // twt can bring a new URI.
    if (line.firstOfAuthor) out.firstAuthors.push_back(line.twt->TwterRef());
    out.twts.push_back(std::move(line.twt));
  }
}

// The lexer and parser for the lines that are not read from their bytes,
// each read on its own as a text of one line.
class LineParser {
 public:
  LineParser() = default;
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // `line` is a whole line with its line feed (or the text's last line,
  // without one), at `offset` in the whole text.
  void Read(std::string_view line, int64_t offset, RegistryAuthors& authors, RegistryLines& out) {
    l_.Reset(line);
    l_.SetRegistryMode(true);
    p_.Reset();
    p_.SetKeepErrors(false);
    p_.SetPendingText(line);
    // A line whose columns end early leaves its line feed for a second
    // call, which reads it as an empty line.
    while (!p_.IsEOF()) Gather(p_.ParseRegistryLine(authors), offset, out);
    // A long line leaves no more storage behind than an ordinary one.
    p_.Trim();
  }

 private:
  lexer l_{std::string_view()};
  parser p_{l_};
};

// The bytes of a timestamp's rest that are scanned at most: more than the
// longest one the scanner takes, with its tab.
constexpr size_t kStampAhead = 40;

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Whether p starts with `form`, in which "d" stands for any digit and every
// other byte for itself. Every byte is looked at: the forms are short, and
// testing them all costs less than the branches of stopping early.
template <size_t N>
inline bool Fits(const char* p, const char (&form)[N]) {
  unsigned misses = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i + 1 < N; ++i)
    misses |= static_cast<unsigned>(form[i] == 'd' ? !IsDigit(p[i]) : p[i] != form[i]);
  return misses == 0;
}

// The length before the tab of p[0, n) when it is a timestamp's rest after
// its year and "-" in a form nearly every line writes,
// "MM-DDThh:mm[:ss[.f{1,9}]](Z|(+|-)hh:mm)" and the tab: a form that
// rfc3339::ScanTwtStampRest takes, told without reading its fields, which
// a line whose year is 0001 to 9990 does not need. 0 for any other.
size_t CommonStampRest(const char* p, size_t n) {
  if (n < 13 || !Fits(p, "dd-ddTdd:dd")) return 0;
  size_t i = 11;
  if (p[i] == ':') {
    if (n < 16 || !Fits(p + 12, "dd")) return 0;
    i = 14;
    if (p[i] == '.') {
      const size_t b = ++i;
      while (i < n && i - b < 10 && IsDigit(p[i])) ++i;
      if (i == b || i - b > 9 || i + 2 > n) return 0;
    }
  }
  // p[i] and the byte after it are in view.
  if (p[i] == 'Z') {
    ++i;
  } else if (p[i] == '+' || p[i] == '-') {
    if (i + 7 > n || !Fits(p + i + 1, "dd:dd")) return 0;
    i += 6;
  } else {
    return 0;
  }
  return p[i] == '\t' ? i : 0;
}

// Reads the twt line text[b, lf) (lf the line feed's index) straight from
// its bytes when the parser would read it as nick, URL, a timestamp that
// the stamp scanner takes and fits a line, and a message that the post
// keeps as it is; false, with nothing done, for any other line.
//
// What the parser does with such a line: each column is one raw token of
// its runes, which are its bytes when they are well-formed UTF-8; the
// author is looked up by nick TAB url, which lies in the text as it is;
// the digit after the second tab starts a timestamp of four digits and
// "-", whose rest the stamp scanner reads up to the tab; and a message
// with no tab and no NUL, not empty and not ending in a carriage return
// once the one before the line feed is dropped, is kept with the
// timestamp (KeptLine). The post's file position is that of the rune
// after the timestamp's first byte, as the lexer counts positions.
bool ReadDirect(std::string_view text, size_t b, size_t lf, int64_t offset, RegistryAuthors& authors,
                RegistryLines& out) {
  const char* p = text.data();
  const char* end = p + lf;
  const char* nick = p + b;
  if (*nick == '#') return false;  // a comment line
  const auto* tab1 = static_cast<const char*>(std::memchr(nick, '\t', lf - b));
  if (!tab1) return false;
  const auto* tab2 = static_cast<const char*>(std::memchr(tab1 + 1, '\t', static_cast<size_t>(end - tab1 - 1)));
  if (!tab2) return false;

  const char* stamp = tab2 + 1;
  if (end - stamp < 6 || stamp[4] != '-') return false;
  int64_t year = 0;
  if (!rfc3339::ScanYear(stamp, year)) return false;
  const size_t ahead = std::min(kStampAhead, static_cast<size_t>(end - stamp - 5));
  size_t rest = year >= 1 && year <= 9990 ? CommonStampRest(stamp + 5, ahead) : 0;
  if (rest == 0) {
    rfc3339::Fields f;
    f.year = year;
    if (!rfc3339::ScanTwtStampRest(stamp + 5, ahead, rest, f) || !rfc3339::FitsTwtStamp(f)) return false;
  }
  const char* tab = stamp + 5 + rest;

  // The message, without the carriage return of a CRLF line end.
  const char* msgEnd = end;
  if (msgEnd > tab + 1 && msgEnd[-1] == '\r') --msgEnd;
  if (msgEnd == tab + 1 || msgEnd[-1] == '\r') return false;
  const auto msgLen = static_cast<size_t>(msgEnd - tab - 1);
  if (std::memchr(tab + 1, '\t', msgLen) || std::memchr(nick, '\0', static_cast<size_t>(msgEnd - nick))) return false;

  const auto nickLen = static_cast<size_t>(tab1 - nick);
  if (!utf8::Valid({nick, nickLen}) || !utf8::Valid({tab1 + 1, static_cast<size_t>(tab2 - tab1 - 1)})) return false;

  RegistryAuthors::Author& author = authors.Find({nick, static_cast<size_t>(tab2 - nick)}, nickLen);
  auto twt = MakeArenaRef<Twt>(author.twter);
  twt->SetFilePos(offset + (stamp - p) + 1);
  KeptLine::Keep(*twt, {stamp, static_cast<size_t>(msgEnd - stamp)}, static_cast<size_t>(tab - stamp));
  if (!author.reported) {
    author.reported = true;
    out.firstAuthors.push_back(author.twter);
  }
  out.twts.push_back(std::move(twt));
  return true;
}

// Shorter than nearly every twt line of a registry.
constexpr size_t kShortLine = 64;

// How far the reader gets between its reports to the teller, which tells
// only in larger steps anyway.
constexpr size_t kTellEvery = size_t{64} << 10;

}  // namespace

Error ReadRegistryLines(Reader& r, int64_t offset, RegistryLines& out, std::string_view text,
                        parallel::AuthorPool* pool) {
  lexer l(r);
  l.SetRegistryMode(true);
  parser p(l);
  p.SetKeepErrors(false);
  p.SetPendingText(text);
  RegistryAuthors authors(pool);
  while (!p.IsEOF()) Gather(p.ParseRegistryLine(authors), offset, out);
  return l.Err();
}

void ReadRegistryText(std::string_view text, int64_t offset, RegistryLines& out,
                      parallel::DoneTeller::Range& told, parallel::AuthorPool* pool) {
  RegistryAuthors authors(pool);
  std::optional<LineParser> parsed;  // made for the first line that needs it
  // Room for the posts of lines of a usual length, so that the list is not
  // moved again and again as it grows; what stays unused is never touched.
  out.twts.reserve(out.twts.size() + text.size() / kShortLine + 1);
  const char* p = text.data();
  size_t b = 0, tell = kTellEvery;
  while (b < text.size()) {
    const void* nl = std::memchr(p + b, '\n', text.size() - b);
    const size_t lf = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) : text.size();
    // The last line of a text without a final line feed is the parser's:
    // a rune cut off by the end reads differently there.
    const size_t e = nl ? lf + 1 : lf;
    if (!nl || !ReadDirect(text, b, lf, offset, authors, out)) {
      if (!parsed) parsed.emplace();
      parsed->Read(text.substr(b, e - b), offset + static_cast<int64_t>(b), authors, out);
    }
    b = e;
    if (b >= tell) {
      told.ReadUpTo(static_cast<size_t>(offset) + b);
      tell = b + kTellEvery;
    }
  }
  told.ReadAll();
}

}  // namespace tessel
