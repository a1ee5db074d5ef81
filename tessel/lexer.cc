#include "tessel/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessel {

std::string_view Name(TokType t) {
  switch (t) {
    case TokType::Eof: return "EOF";
    case TokType::Illegal: return "ILLEGAL";
    case TokType::NL: return "NL";
    case TokType::Tab: return "TAB";
    case TokType::LS: return "LS";
    case TokType::Space: return "SPACE";
    case TokType::String: return "STRING";
    case TokType::Scheme: return "://";
    case TokType::Code: return "CODE";
    case TokType::Number: return "NUMBER";
    case TokType::Bang: return "!";
    case TokType::Quote: return "\"";
    case TokType::Hash: return "#";
    case TokType::Apos: return "'";
    case TokType::LParen: return "(";
    case TokType::RParen: return ")";
    case TokType::Plus: return "+";
    case TokType::LT: return "<";
    case TokType::GT: return ">";
    case TokType::At: return "@";
    case TokType::LBrack: return "[";
    case TokType::Backslash: return "\\";
    case TokType::RBrack: return "]";
    case TokType::Minus: return "-";
    case TokType::Dot: return ".";
    case TokType::Colon: return ":";
    case TokType::T: return "T";
    case TokType::Z: return "Z";
    case TokType::Equal: return "=";
  }
  return "ILLEGAL";
}

namespace {

// ASCII stop sets of the string scanner.
struct StopSet {
  std::array<bool, 128> ascii{};
  bool ls = false;  // U+2028 stops too
};

constexpr StopSet MakeStops(std::string_view chars, bool ls) {
  StopSet s{};
  for (char c : chars) s.ascii[static_cast<unsigned char>(c)] = true;
  s.ls = ls;
  return s;
}

constexpr StopSet kTextStops = MakeStops(" @#!:`<>()[]\n\t'\"", true);
constexpr StopSet kCommentStops = MakeStops(":=\n", false);

inline bool Stops(const StopSet& s, Rune r) {
  if (r < 128) return r == 0 || s.ascii[r];
  return r == kEOFRune || (s.ls && r == 0x2028);
}

// ASCII runs that the scanners take in bulk; none holds NUL or a line feed.
constexpr AsciiSet MakeRun(bool (*in)(unsigned char)) {
  AsciiSet s{};
  for (int c = 1; c < 128; ++c) s.has[c] = c != '\n' && in(static_cast<unsigned char>(c));
  return s;
}
constexpr AsciiSet kTextRun = MakeRun([](unsigned char c) { return !kTextStops.ascii[c]; });
constexpr AsciiSet kCommentRun = MakeRun([](unsigned char c) { return !kCommentStops.ascii[c]; });
constexpr AsciiSet kColumnRun = MakeRun([](unsigned char c) { return c != '\t'; });
constexpr AsciiSet kDigits = MakeRun([](unsigned char c) { return c >= '0' && c <= '9'; });
constexpr AsciiSet kAlnum = MakeRun([](unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
});

// Plain text for TakePlainRun: ASCII that lexes inside a "STRING" or as
// the blank " " wherever it stands in a message, and that no element
// parser gives a meaning to: neither a token of its own ("+", "\\", ":"
// and the stops), nor a blank that would join a "SPACE" only after one.
constexpr AsciiSet kPlain = [] {
  AsciiSet s{};
  for (int c = 0; c < 128; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    s.has[c] = alnum || std::string_view(" -._,;?$%&*/=^{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return s;
}();

// The bytes of a word that loadDomain takes: letters and digits, and the
// delimiters that join them.
constexpr uint8_t kDomainAlnum = 1, kDomainDelim = 2;
constexpr std::array<uint8_t, 256> kDomainClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      t[c] = kDomainAlnum;
    else if (c == '-' || c == '.' || c == '_')
      t[c] = kDomainDelim;
  }
  return t;
}();

inline bool IsDigit(Rune r) { return r >= '0' && r <= '9'; }
inline bool IsDomainChar(Rune r) { return IsDigit(r) || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
inline bool IsDomainDelimiter(Rune r) { return r == '-' || r == '.' || r == '_'; }

// Past the 8-byte words from b[j] on (up to e) that a column run holds
// whole, their bytes all from 0x0B to 0x7F: a registry's nick and URL
// columns are long runs of ASCII.
size_t SkipColumnWords(const char* b, size_t j, size_t e) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  while (e - j >= 8) {
    uint64_t w;
    std::memcpy(&w, b + j, 8);
    // A byte below 0x0B (NUL, the tab and the line feed among them), or one
    // with its high bit set, ends the words taken whole.
    if ((((w - kOnes * 0x0B) & ~w) | w) & kHigh) break;
    j += 8;
  }
  return j;
}

// The ASCII runes ahead that a timestamp's rest is read from at most.
constexpr size_t kStampAhead = 40;

// Consecutive empty reads that are taken as a stalled stream.
constexpr int kMaxEmptyReads = 100;

}  // namespace

lexer::lexer(Reader& r) : r_(&r) {
  literal_.reserve(1024);
  readRune();
  readRune();
}

lexer::lexer(std::string_view text) : r_(nullptr) { Reset(text); }

void lexer::Reset(std::string_view text) {
  r_ = nullptr;
  // An empty text still points somewhere, so that no offset is taken
  // from a null pointer.
  buf_ = text.empty() ? block_ : text.data();
  size_ = text.size();
  pos_ = 0;
  ended_ = true;
  err_ = Error();
  token_ = TokType::Eof;
  literal_.clear();
  codeClosed_ = false;
  rpos_ = fpos_ = linePos_ = lineNum_ = 0;
  lit_ = &literal_;
  rune_ = next_ = last_ = 0;
  mode_ = lexerMode::Text;
  registryMode_ = false;
  rawColumns_ = 0;
  lineStart_ = true;
  readRune();
  readRune();
}

void lexer::SkipByteOrderMark() {
  if (rune_ != 0xFEFF || last_ != 0 || lineNum_ != 0 || linePos_ != 0) return;
  readRune();
  last_ = 0;
  linePos_ = 0;
}

void lexer::SetRegistryMode(bool on) {
  registryMode_ = on;
  rawColumns_ = on && lineStart_ ? 2 : 0;
}

void lexer::readBuf() {
  int empty = 0;
  while (size_ < kBufSize && !ended_) {
    ReadResult rr = r_->Read(block_ + size_, kBufSize - size_);
    if (rr.err) {
      // Keep the failure for the caller; what this refill held is dropped
      // and the input ends here.
      err_ = std::move(rr.err);
      ended_ = true;
      size_ = 0;
      pos_ = 0;
      return;
    }
    size_ += rr.n;
    if (rr.eof) {
      ended_ = true;
    } else if (rr.n == 0 && ++empty >= kMaxEmptyReads) {
      err_ = Error("read: the stream makes no progress");
      ended_ = true;
      size_ = 0;
      pos_ = 0;
      return;
    }
  }
}

bool lexer::decodeNextSlow() {
  size_t avail = size_ - pos_;
  if (avail < 4 && !utf8::FullRune(reinterpret_cast<const uint8_t*>(buf_ + pos_), avail)) {
    if (!r_) {
      // The whole text was in view: what is left is a sequence the end
      // cut off, dropped as below.
      next_ = kEOFRune;
      return false;
    }
    // Keep the start of a sequence the block cut off and append the next
    // block after it.
    std::memmove(block_, buf_ + pos_, avail);
    pos_ = 0;
    size_ = avail;
    readBuf();
    avail = size_;
    if (avail == 0 || !utf8::FullRune(reinterpret_cast<const uint8_t*>(buf_), avail)) {
      // End of input; a truncated sequence at the very end is dropped.
      next_ = kEOFRune;
      return false;
    }
  }

  const auto* p = reinterpret_cast<const uint8_t*>(buf_ + pos_);
  size_t width = 1;
  next_ = *p < 0x80 ? Rune(*p) : utf8::Decode(p, avail, width);
  pos_ += width;
  rpos_ = fpos_;
  fpos_ += static_cast<int64_t>(width);

  if (last_ == '\n') {
    last_ = 0;
    ++lineNum_;
    linePos_ = 0;
  }
  if (last_ != 0) ++linePos_;
  return true;
}

void lexer::takeAsciiRun(const AsciiSet& set) {
  // rune_ and next_ are decoded; the bytes from pos_ are not. When next_
  // and the bytes after it belong to the run, take rune_, next_ and all but
  // the last of those bytes at once, and make that last byte the current
  // rune. None of the set's bytes is a line feed or NUL, so no line is
  // counted on the way.
  size_t j = &set == &kColumnRun ? SkipColumnWords(buf_, pos_, size_) : pos_;
  while (j < size_ && set.has[static_cast<unsigned char>(buf_[j])]) ++j;
  const size_t k = j - pos_;
  if (k == 0) {
    take();
    return;
  }
  if (rune_ < 0x80 && pos_ >= 2 && static_cast<unsigned char>(buf_[pos_ - 2]) == rune_ &&
      static_cast<unsigned char>(buf_[pos_ - 1]) == next_) {
    lit_->append(buf_ + pos_ - 2, k + 1);
  } else {
    utf8::Append(*lit_, rune_);
    lit_->push_back(static_cast<char>(next_));
    lit_->append(buf_ + pos_, k - 1);
  }
  last_ = k >= 2 ? static_cast<unsigned char>(buf_[j - 2]) : next_;
  rune_ = static_cast<unsigned char>(buf_[j - 1]);
  linePos_ += static_cast<int64_t>(k);
  fpos_ += static_cast<int64_t>(k);
  pos_ = j;
  decodeNext();
}

void lexer::SkipLine() {
  while (rune_ != '\n' && rune_ != kEOFRune) {
    if (next_ == '\n' || next_ == kEOFRune) {
      readRune();
      continue;
    }
    // Neither the current rune nor the lookahead is the line feed: drop
    // both and the block's bytes up to the line feed (a byte that no UTF-8
    // sequence holds), or the whole block, which the next decode refills.
    const void* lf = std::memchr(buf_ + pos_, '\n', size_ - pos_);
    const size_t to = lf ? static_cast<size_t>(static_cast<const char*>(lf) - buf_) : size_;
    fpos_ += static_cast<int64_t>(to - pos_);
    pos_ = to;
    last_ = rune_ = ' ';
    decodeNext();
  }
}

bool lexer::TakePlainRun(std::string& out) {
  // At the start of a line or a column, a digit or "#" would change the
  // mode: the next token is read as usual there.
  if (mode_ != lexerMode::Text || rawColumns_ > 0 || lineStart_ || linePos_ == 0 || last_ == '\t' ||
      rune_ >= 128 || next_ >= 128 || !kPlain.has[rune_] || !kPlain.has[next_])
    return false;
  // The runes ahead are rune_, next_, then the undecoded bytes from pos_.
  // Plain runes are plain ASCII and whole, valid UTF-8 sequences of the
  // block that are neither blank nor U+2028. A token ends before a space
  // that follows a non-space whatever came before: find the last one.
  const auto* b = reinterpret_cast<const uint8_t*>(buf_);
  size_t end = pos_;
  bool multi = false;
  for (;;) {
    while (end < size_ && kPlain.has[b[end]]) ++end;
    if (end >= size_ || b[end] < 0x80) break;
    size_t width = 1;
    const Rune r = utf8::Decode(b + end, size_ - end, width);
    if (width == 1 || r == 0x2028 || IsBlankSpace(r)) break;  // invalid, cut off by the block, or a stop
    end += width;
    multi = true;
  }
  // Where that space is: next_, or the block at `space`.
  bool found = false, inBlock = false;
  size_t space = end;
  while (space > pos_) {
    --space;
    if (b[space] == ' ' && (space > pos_ ? b[space - 1] != ' ' : next_ != ' ')) {
      found = inBlock = true;
      break;
    }
  }
  if (!found) found = next_ == ' ' && rune_ != ' ';
  size_t spaceRunes = space - pos_;  // runes of the block before it
  Rune spacePrev = next_;            // the rune before it
  if (inBlock && space > pos_) {
    if (multi) {
      spaceRunes = 0;
      for (size_t j = pos_; j < space; ++j) spaceRunes += (b[j] & 0xC0) != 0x80;
      size_t start = 0;
      spacePrev = utf8::LastWellFormed(std::string_view(buf_, space), space, start);
    } else {
      spacePrev = b[space - 1];
    }
  }
  if (!found) return false;
  out.push_back(static_cast<char>(rune_));
  if (!inBlock) {  // only rune_ goes; the space is next_
    readRune();
    return true;
  }
  out.push_back(static_cast<char>(next_));
  out.append(buf_ + pos_, space - pos_);
  // As readRune would, one rune at a time: the space becomes the current
  // rune and the rune after it the lookahead.
  last_ = spacePrev;
  rune_ = ' ';
  linePos_ += static_cast<int64_t>(spaceRunes + 1);
  fpos_ += static_cast<int64_t>(space - pos_ + 1);
  pos_ = space + 1;
  decodeNext();
  return true;
}

std::string_view lexer::asciiAhead(char* scratch, size_t max) const {
  if (rune_ < 0x80 && next_ < 0x80 && pos_ >= 2 && static_cast<unsigned char>(buf_[pos_ - 2]) == rune_ &&
      static_cast<unsigned char>(buf_[pos_ - 1]) == next_)
    return {buf_ + pos_ - 2, std::min(max, size_ - pos_ + 2)};
  size_t n = 0;
  if (n < max && rune_ < 0x80) scratch[n++] = static_cast<char>(rune_);
  if (n == 1 && n < max && next_ < 0x80) scratch[n++] = static_cast<char>(next_);
  if (n == 2)
    for (size_t j = pos_; j < size_ && n < max && static_cast<unsigned char>(buf_[j]) < 0x80; ++j) scratch[n++] = buf_[j];
  return {scratch, n};
}

bool lexer::TakeStampRest(std::string& out, rfc3339::Fields& f) {
  char scratch[kStampAhead];
  const std::string_view ahead = asciiAhead(scratch, sizeof scratch);
  size_t n = 0;
  if (!rfc3339::ScanTwtStampRest(ahead.data(), ahead.size(), n, f)) return false;
  // None of the n runes is a tab or a line feed, and the tab follows.
  std::string* lit = lit_;
  lit_ = &out;
  takeAscii(n);
  lit_ = lit;
  return true;
}

bool lexer::TakeFramedStamp(std::string& out, rfc3339::Fields& f) {
  // Right after Reset the whole text is in view and the first two runes
  // are decoded.
  if (r_ || pos_ != 2 || !registryMode_ || !lineStart_) return false;
  const std::string_view line(buf_, size_);
  if (line.size() <= 7 || line[0] != '\t' || line[1] != '\t' || line[6] != '-' ||
      !rfc3339::ScanYear(line.data() + 2, f.year))
    return false;
  const char* ahead = line.data() + 7;
  size_t n = 0;
  const size_t max = std::min(kStampAhead, line.size() - 7);
  while (n < max && static_cast<unsigned char>(ahead[n]) < 0x80) ++n;
  size_t rest = 0;
  if (!rfc3339::ScanTwtStampRest(ahead, n, rest, f)) return false;
  // The tokens would have been the two tabs, which leave no raw column,
  // and then the timestamp's, which a digit after a tab starts in date
  // mode.
  skipAscii(2 + 5 + rest);
  lineStart_ = false;
  rawColumns_ = 0;
  mode_ = lexerMode::Date;
  out.append(line.data() + 2, 5 + rest);
  return true;
}

void lexer::takeAscii(size_t c) {
  // v = rune_, next_, then the bytes from pos_. Runes v[0, c) go to the
  // literal.
  // Both runes ahead were usually decoded from the two bytes before pos_:
  // then the c bytes go at once.
  if (c >= 2 && pos_ >= 2 && static_cast<unsigned char>(buf_[pos_ - 2]) == rune_ &&
      static_cast<unsigned char>(buf_[pos_ - 1]) == next_) {
    lit_->append(buf_ + pos_ - 2, c);
  } else {
    lit_->push_back(static_cast<char>(rune_));
    if (c >= 2) {
      lit_->push_back(static_cast<char>(next_));
      lit_->append(buf_ + pos_, c - 2);
    }
  }
  skipAscii(c);
}

void lexer::skipAscii(size_t c) {
  // v[c] becomes the current rune and v[c+1] is decoded as the lookahead,
  // as c calls of readRune would do.
  if (c == 1) {
    readRune();
    return;
  }
  const size_t k = c - 1;  // bytes of the block decoded here
  last_ = c >= 3 ? static_cast<unsigned char>(buf_[pos_ + c - 3]) : next_;
  rune_ = static_cast<unsigned char>(buf_[pos_ + c - 2]);
  linePos_ += static_cast<int64_t>(k);
  fpos_ += static_cast<int64_t>(k);
  pos_ += k;
  decodeNext();
}

void lexer::loadRune(TokType t) {
  token_ = t;
  utf8::Append(*lit_, rune_);
  readRune();
}

void lexer::loadNumber() {
  token_ = TokType::Number;
  while (IsDigit(rune_)) {
    if (IsDigit(next_))
      takeAsciiRun(kDigits);
    else
      take();
  }
}

void lexer::loadString(bool commentStops) {
  token_ = TokType::String;
  const StopSet& stops = commentStops ? kCommentStops : kTextStops;
  const AsciiSet& run = commentStops ? kCommentRun : kTextRun;
  // A run of the set never holds a line feed, so a carriage return before
  // one is always left as the current rune, where the test below sees it.
  while (!Stops(stops, rune_) && !atCRLF()) {
    if (next_ < 128 && run.has[next_])
      takeAsciiRun(run);
    else
      take();
  }
}

bool lexer::loadDomain() {
  if (!IsDomainChar(rune_) && !IsDomainDelimiter(rune_)) return false;
  token_ = TokType::String;
  // Most of a word is in the block: find how far it goes there, take it at
  // once, and leave the rest (a rune the block has not decoded yet, or one
  // beyond it) to the loop below. The runes ahead are v[0] = rune_, v[1] =
  // next_, then the bytes from pos_; v[c] goes on the word when it is a
  // letter or digit, or a delimiter before one.
  size_t c = 1;  // v[0] is taken whatever it is
  if (next_ < 0x80 && (kDomainClass[next_] == kDomainAlnum ||
                       (kDomainClass[next_] == kDomainDelim && pos_ < size_ &&
                        kDomainClass[static_cast<unsigned char>(buf_[pos_])] == kDomainAlnum))) {
    const auto* b = reinterpret_cast<const unsigned char*>(buf_);
    size_t j = pos_;
    for (; j < size_; ++j) {
      const uint8_t k = kDomainClass[b[j]];
      if (k == kDomainAlnum || (k == kDomainDelim && j + 1 < size_ && kDomainClass[b[j + 1]] == kDomainAlnum))
        continue;
      break;
    }
    c = 2 + (j - pos_);
    // v[c] becomes the current rune: it must be an ASCII byte of the block
    // (the loop takes the last rune otherwise).
    if (j >= size_ || b[j] >= 0x80) --c;
  }
  takeAscii(c);
  while (IsDomainChar(rune_) || (IsDomainDelimiter(rune_) && IsDomainChar(next_))) {
    if (IsDomainChar(rune_) && IsDomainChar(next_))
      takeAsciiRun(kAlnum);
    else
      take();
  }
  return true;
}

void lexer::loadScheme() {
  token_ = TokType::String;
  take();
  if (rune_ == '/') {
    take();
    if (rune_ == '/') {
      take();
      token_ = TokType::Scheme;
    }
  }
}

void lexer::loadCode() {
  token_ = TokType::Code;
  codeClosed_ = false;
  bool block = false;
  take();
  if (rune_ == '`') {
    take();
    if (rune_ != '`') {  // "``": an empty inline span
      codeClosed_ = true;
      return;
    }
    take();
    block = true;
  }
  for (;;) {
    if (rune_ == 0 || rune_ == '\n' || rune_ == kEOFRune || atCRLF()) return;  // left open
    take();
    if (rune_ != '`') continue;
    take();
    if (!block) {
      codeClosed_ = true;
      return;
    }
    if (rune_ == '`' && next_ == '`') {
      take();
      take();
      codeClosed_ = true;
      return;
    }
  }
}

void lexer::loadSpace() {
  token_ = TokType::Space;
  take();
  while (IsBlankSpace(rune_) && !atCRLF()) take();
}

void lexer::loadColumn() {
  token_ = TokType::String;
  while (rune_ != '\t' && rune_ != '\n' && rune_ != kEOFRune && !atCRLF()) {
    if (next_ < 128 && kColumnRun.has[next_])
      takeAsciiRun(kColumnRun);
    else
      take();
  }
}

namespace {

// The width of the well-formed UTF-8 sequence that begins with byte b.
inline size_t SeqWidth(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

inline bool IsLineSepAt(const unsigned char* p, size_t i, size_t n) {
  return i + 2 < n && p[i] == 0xE2 && p[i + 1] == 0x80 && p[i + 2] == 0xA8;
}

}  // namespace

TokType lexer::TextTokenAt(std::string_view s, size_t at, size_t& end, bool& closed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  closed = false;
  if (at >= n) {
    end = n;
    return TokType::Eof;
  }
  const unsigned char c = p[at];
  end = at + 1;
  switch (c) {
    case 0: return TokType::Illegal;
    case '\t': return TokType::Tab;
    case '\n': return TokType::NL;
    case '!': return TokType::Bang;
    case '"': return TokType::Quote;
    case '#': return TokType::Hash;
    case '\'': return TokType::Apos;
    case '(': return TokType::LParen;
    case ')': return TokType::RParen;
    case '+': return TokType::Plus;
    case '<': return TokType::LT;
    case '>': return TokType::GT;
    case '@': return TokType::At;
    case '[': return TokType::LBrack;
    case '\\': return TokType::Backslash;
    case ']': return TokType::RBrack;
    case ' ': {
      // A blank and the white space after it (loadSpace).
      size_t i = at + 1;
      while (i < n) {
        if (p[i] < 0x80) {
          if (!IsBlankSpace(p[i])) break;
          ++i;
          continue;
        }
        size_t j = i;
        if (!IsBlankSpace(DecodeWellFormed(s, j))) break;
        i = j;
      }
      end = i;
      return TokType::Space;
    }
    case ':': {
      // ":", ":/" or "://" (loadScheme).
      if (end < n && p[end] == '/') {
        ++end;
        if (end < n && p[end] == '/') {
          ++end;
          return TokType::Scheme;
        }
      }
      return TokType::String;
    }
    case '`': {
      // A code span (loadCode); open when the message ends inside it.
      size_t i = at + 1;
      bool block = false;
      if (i < n && p[i] == '`') {
        ++i;
        if (i >= n || p[i] != '`') {
          end = i;
          closed = true;
          return TokType::Code;
        }
        ++i;
        block = true;
      }
      for (;;) {
        if (i >= n) break;
        i += SeqWidth(p[i]);
        if (i >= n || p[i] != '`') continue;
        ++i;
        if (!block) {
          closed = true;
          break;
        }
        if (i + 1 < n && p[i] == '`' && p[i + 1] == '`') {
          i += 2;
          closed = true;
          break;
        }
      }
      end = i;
      return TokType::Code;
    }
    default:
      break;
  }
  if (IsLineSepAt(p, at, n)) {
    end = at + 3;
    return TokType::LS;
  }
  if (kDomainClass[c] != 0) {
    // A word (loadDomain): the first rune whatever it is, then letters and
    // digits, and delimiters right before one.
    size_t i = at + 1;
    while (i < n) {
      const uint8_t k = kDomainClass[p[i]];
      if (k == kDomainAlnum || (k == kDomainDelim && i + 1 < n && kDomainClass[p[i + 1]] == kDomainAlnum)) {
        ++i;
        continue;
      }
      break;
    }
    end = i;
    return TokType::String;
  }
  // Any other run up to a stop (loadString); the first rune is none.
  size_t i = at + SeqWidth(c);
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b == 0 || kTextStops.ascii[b]) break;
      ++i;
    } else {
      if (IsLineSepAt(p, i, n)) break;
      i += SeqWidth(b);
    }
  }
  end = i;
  return TokType::String;
}

namespace {

// Byte classes of PlainTextEnd: bytes of plain text, the blank, the lead
// bytes of the runes beyond ASCII that are white space or U+2028 (to be
// decoded), and the rest, which end plain text.
constexpr uint8_t kPlainStop = 0, kPlainByte = 1, kPlainBlank = 2, kPlainCheck = 3;
constexpr std::array<uint8_t, 256> kPlainClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x80)
      t[c] = c == ' ' ? kPlainBlank : kPlain.has[c] ? kPlainByte : kPlainStop;
    else
      t[c] = c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3 ? kPlainCheck : kPlainByte;
  }
  return t;
}();

}  // namespace

#if defined(__SSE2__)
// For 16 bytes at p: the bits of those that kPlainClass does not call plain
// bytes or blanks (kPlainStop, kPlainCheck), and the bits of the blanks.
inline void PlainMasks(const unsigned char* p, unsigned& other, unsigned& blanks) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // lo <= v <= hi as unsigned bytes: v moved so that lo is the lowest
  // signed byte.
  const auto range = [v](int lo, int hi) {
    const __m128i x = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)));
  };
  const auto eq = [v](int c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))); };
  __m128i m = _mm_or_si128(range(0x00, 0x1F), range('!', '#'));
  m = _mm_or_si128(m, range('\'', ')'));
  m = _mm_or_si128(m, range('[', ']'));
  m = _mm_or_si128(m, range(0xE1, 0xE3));
  m = _mm_or_si128(m, _mm_or_si128(eq('+'), eq(':')));
  m = _mm_or_si128(m, _mm_or_si128(eq('<'), eq('>')));
  m = _mm_or_si128(m, _mm_or_si128(eq('@'), eq('`')));
  m = _mm_or_si128(m, _mm_or_si128(eq(0x7F), eq(0xC2)));
  other = static_cast<unsigned>(_mm_movemask_epi8(m));
  blanks = static_cast<unsigned>(_mm_movemask_epi8(eq(' ')));
}
#endif

size_t lexer::PlainTextEnd(std::string_view s, size_t at, size_t& runEnd) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t resume = at;
  size_t i = at;
  // The blank must follow a byte of the run: the one at `at` does not count.
  bool prevBlank = true;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to one that is not plain; that one is
    // looked at below.
    bool stopped = false;
    while (n - i >= 16) {
      unsigned other = 0, blanks = 0;
      PlainMasks(p + i, other, blanks);
      const unsigned run = other ? (other & (0u - other)) - 1 : 0xFFFFu;  // the bytes before the first other
      const unsigned runBlanks = blanks & run;
      // A blank counts after a plain byte (of this block, or the last of
      // the one before).
      const unsigned counted = runBlanks & (((~blanks & run) << 1) | (prevBlank ? 0u : 1u));
      if (counted) resume = i + 31 - static_cast<size_t>(__builtin_clz(counted));
      if (other) {
        const unsigned f = static_cast<unsigned>(__builtin_ctz(other));
        if (f > 0) prevBlank = (blanks >> (f - 1)) & 1u;
        i += f;
        stopped = true;
        break;
      }
      prevBlank = (blanks >> 15) & 1u;
      i += 16;
    }
    if (!stopped && i >= n) break;
#endif
    const uint8_t k = kPlainClass[p[i]];
    if (k == kPlainByte) {
      prevBlank = false;
      ++i;
      continue;
    }
    if (k == kPlainBlank) {
      if (!prevBlank) resume = i;
      prevBlank = true;
      ++i;
      continue;
    }
    if (k == kPlainStop) break;
    size_t j = i;
    const Rune r = DecodeWellFormed(s, j);
    if (r == 0x2028 || IsBlankSpace(r)) break;
    prevBlank = false;
    i = j;
  }
  runEnd = i;
  return resume;
}

bool lexer::NextTok(std::string& lit) {
  lit_ = &lit;
  lit.clear();
  const bool atLineStart = lineStart_;
  lineStart_ = false;

  if (registryMode_ && atLineStart && rune_ == '#') {
    // A registry line that begins with "#" is a comment line.
    rawColumns_ = 0;
    mode_ = lexerMode::Comment;
  } else if (rawColumns_ > 0 && rune_ != '\t' && rune_ != '\n' && rune_ != kEOFRune && !atCRLF()) {
    loadColumn();
    return true;
  }

  switch (rune_) {
    case kEOFRune:
      mode_ = lexerMode::Text;
      token_ = TokType::Eof;
      return false;
    case 0:
      mode_ = lexerMode::Text;
      loadRune(TokType::Illegal);
      return false;
    case '\t':
      mode_ = lexerMode::Text;
      if (rawColumns_ > 0) --rawColumns_;
      loadRune(TokType::Tab);
      return true;
    case '\r':
      if (next_ != '\n') break;
      readRune();  // the line feed's token stands for both
      [[fallthrough]];
    case '\n':
      mode_ = lexerMode::Text;
      if (registryMode_) {
        rawColumns_ = 2;
        lineStart_ = true;
      }
      loadRune(TokType::NL);
      return true;
    case ' ':
      loadSpace();
      return true;
    case 0x2028:
      loadRune(TokType::LS);
      return true;
    default:
      break;
  }

  if (mode_ == lexerMode::Text && (linePos_ == 0 || (registryMode_ && last_ == '\t'))) {
    if (rune_ == '#')
      mode_ = lexerMode::Comment;
    else if (IsDigit(rune_))
      mode_ = lexerMode::Date;
  }

  if (mode_ == lexerMode::Date) {
    switch (rune_) {
      case '+': loadRune(TokType::Plus); return true;
      case '-': loadRune(TokType::Minus); return true;
      case '.': loadRune(TokType::Dot); return true;
      case ':': loadRune(TokType::Colon); return true;
      case 'T': loadRune(TokType::T); return true;
      case 'Z': loadRune(TokType::Z); return true;
      default:
        if (IsDigit(rune_)) {
          loadNumber();
          return true;
        }
        loadRune(TokType::Illegal);
        return false;
    }
  }

  if (mode_ == lexerMode::Comment) {
    switch (rune_) {
      case '#': loadRune(TokType::Hash); return true;
      case ':': loadRune(TokType::Colon); return true;
      case '=': loadRune(TokType::Equal); return true;
      default: loadString(true); return true;
    }
  }

  switch (rune_) {
    case '!': loadRune(TokType::Bang); return true;
    case '"': loadRune(TokType::Quote); return true;
    case '#': loadRune(TokType::Hash); return true;
    case '\'': loadRune(TokType::Apos); return true;
    case '(': loadRune(TokType::LParen); return true;
    case ')': loadRune(TokType::RParen); return true;
    case '+': loadRune(TokType::Plus); return true;
    case '<': loadRune(TokType::LT); return true;
    case '>': loadRune(TokType::GT); return true;
    case '@': loadRune(TokType::At); return true;
    case '[': loadRune(TokType::LBrack); return true;
    case '\\': loadRune(TokType::Backslash); return true;
    case ']': loadRune(TokType::RBrack); return true;
    case ':': loadScheme(); return true;
    case '`': loadCode(); return true;
    default:
      if (!loadDomain()) loadString(false);
      return true;
  }
}

}  // namespace tessel
