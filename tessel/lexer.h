// The twtxt lexer: turns a byte stream (a twt line, a feed or a registry)
// into tokens. It reads in 4096-byte blocks, decodes UTF-8 itself, keeps
// one rune of lookahead and switches between text, date and comment modes
// so that the same characters lex differently in a timestamp, a comment
// line and a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/error.h"
#include "types/io.h"
#include "types/rfc3339.h"
#include "types/utf8.h"

namespace tessel {

// Token kinds. Name() gives the kind's string, which is also what error
// messages print.
enum class TokType : uint8_t {
  Eof,        // "EOF"
  Illegal,    // "ILLEGAL"
  NL,         // "NL"
  Tab,        // "TAB"
  LS,         // "LS"  (U+2028)
  Space,      // "SPACE"
  String,     // "STRING"
  Scheme,     // "://"
  Code,       // "CODE"
  Number,     // "NUMBER"
  Bang,       // "!"
  Quote,      // "\""
  Hash,       // "#"
  Apos,       // "'"
  LParen,     // "("
  RParen,     // ")"
  Plus,       // "+"
  LT,         // "<"
  GT,         // ">"
  At,         // "@"
  LBrack,     // "["
  Backslash,  // "\\"
  RBrack,     // "]"
  Minus,      // "-"
  Dot,        // "."
  Colon,      // ":"
  T,          // "T"
  Z,          // "Z"
  Equal,      // "="
};

std::string_view Name(TokType t);

// Runes are 32-bit code points; the end of input is the rune -1.
using Rune = char32_t;
inline constexpr Rune kEOFRune = static_cast<Rune>(-1);

// The rune classes and decoding the parser shares with the lexer.
using utf8::DecodeWellFormed;
using utf8::IsBlankSpace;
using utf8::IsWhiteSpace;
using utf8::LastWellFormed;

// A set of ASCII bytes (only the first 128 entries are ever set).
struct AsciiSet {
  bool has[256] = {};
};

enum class lexerMode : uint8_t { Text = 0, Date = 1, Comment = 2 };

class lexer {
 public:
  static constexpr size_t kBufSize = 4096;

  explicit lexer(Reader& r);
  // Reads `text` where it lies, without copying it block by block; the
  // text must outlive the reading. The tokens are those of a Reader over
  // the same bytes.
  explicit lexer(std::string_view text);
  lexer(const lexer&) = delete;
  lexer& operator=(const lexer&) = delete;

  // Reads one token into Type() / Literal(). Returns false for "EOF" and
  // "ILLEGAL". After "EOF" every call yields "EOF" again.
  bool NextTok() { return NextTok(literal_); }
  // The same, with the token's text stored in `lit` instead of Literal()
  // (a parser hands in the storage of the token that left its window).
  bool NextTok(std::string& lit);

  // Plain text ahead: when the lexer is in text mode and the runes from
  // the lookahead on are plain ASCII (letters, digits, " " and punctuation
  // that neither starts a token of its own nor ends a word), appends them
  // up to the last space that follows a non-space in the current block,
  // and makes that space the lookahead. Those runes would lex as "STRING"
  // and "SPACE" tokens only, none of them before "://", and their text is
  // what `out` gets; the lexer is left as if it had read those tokens one
  // by one. False, with nothing taken, when there is no such run.
  bool TakePlainRun(std::string& out);

  // After the tokens of a timestamp's year and its "-": when the runes
  // ahead are the rest of a timestamp written the usual way and the tab
  // after it (rfc3339::ScanTwtStampRest), takes them up to the tab, which
  // becomes the current rune, appends their text to `out` and fills `f`
  // (all but the year), as reading their tokens would. False, with nothing
  // taken, otherwise.
  bool TakeStampRest(std::string& out, rfc3339::Fields& f);

  // Skips the rest of the line: the current rune and every one after it
  // up to the line feed, which becomes the current rune (or to the end of
  // input). For text mode in the middle of a line whose rest holds no tab
  // and no NUL, which is where every rune lexes as part of the message
  // and none changes the mode; the bytes skipped are not decoded.
  void SkipLine();

  // Right after construction: a UTF-8 byte order mark at the very start of
  // the input is skipped, and the rune after it is the first of its line
  // (a "#" or a digit there still starts a comment or a timestamp).
  // Offsets still count its bytes.
  void SkipByteOrderMark();

  // In a registry every line is nick TAB url TAB twt. The first two
  // columns are read as raw text up to their tab (one "STRING" each, or
  // nothing when empty), whatever characters they hold; a line that
  // begins with "#" is a comment line. After a tab a digit starts date
  // mode and a "#" comment mode.
  void SetRegistryMode(bool on);

  // Starts reading `text` where it lies, as a lexer made for it would:
  // a lexer kept for reading one line after another is not made and
  // unmade for each.
  void Reset(std::string_view text);
  // Right after Reset in registry mode, at a line whose nick and URL
  // columns are empty and whose timestamp is written the usual way and
  // followed by a tab: moves past the two tabs and the timestamp, as
  // reading their tokens would, appends the timestamp's text to `out` and
  // fills `f`; the tab after it becomes the current rune. False, with
  // nothing taken, at any other line.
  bool TakeFramedStamp(std::string& out, rfc3339::Fields& f);

  // The whole text when the lexer reads one held in memory (see the
  // constructor and Reset), else nothing.
  std::string_view InView() const { return r_ ? std::string_view() : std::string_view(buf_, size_); }
  // Whether the tokens read next lex in text mode as a message's do: the
  // lexer is in text mode and no registry column is left to read raw on
  // this line.
  bool InMessageText() const { return mode_ == lexerMode::Text && rawColumns_ == 0; }

  // The text-mode token that starts at byte `at` of `s`, read straight from
  // the bytes: its type, the offset of its end in `end`, and for a "CODE"
  // token whether its span was closed. `s` is a message in the middle of a
  // line held in memory: well-formed UTF-8 with no NUL, tab or line feed,
  // its end the end of its line (with no carriage return of the line end).
  // For such bytes the tokens are those NextTok reads, in order and
  // covering every byte, each one's text the bytes it spans; at the end,
  // "EOF".
  static TokType TextTokenAt(std::string_view s, size_t at, size_t& end, bool& closed);
  // Where plain text that starts at the token at `at` of such a message
  // (see TextTokenAt) may be read on from at the earliest: past every
  // token that lexes as a "STRING" or "SPACE" with only plain bytes
  // (letters, digits, blanks " " and punctuation that neither starts a
  // token of its own nor ends a word, and runes beyond ASCII that are
  // neither white space nor U+2028) up to the last of them that is a
  // blank after a non-blank, which starts a "SPACE" token after a
  // "STRING". None of the tokens passed is a "STRING" before "://". `at`
  // itself when there is no such blank. `runEnd` gets the end of those
  // plain bytes: from any token start in [at, runEnd) on there is no such
  // blank but the one returned.
  static size_t PlainTextEnd(std::string_view s, size_t at, size_t& runEnd);

  // The first read failure of the stream (not the end of stream). The
  // lexer treats it as the end of input.
  const Error& Err() const { return err_; }

  // The token just read, and its runes in UTF-8 (an invalid byte of the
  // input is U+FFFD here; the end of input has no text).
  TokType Type() const { return token_; }
  const std::string& Literal() const { return literal_; }
  // For a "CODE" token: whether the span was closed before the end of
  // its line.
  bool CodeClosed() const { return codeClosed_; }

  // Offset of the first byte of the lookahead rune; count of bytes
  // decoded; the lines and the runes within the line counted so far.
  int64_t Pos() const { return rpos_; }
  int64_t Decoded() const { return fpos_; }
  int64_t LineNum() const { return lineNum_; }
  int64_t LinePos() const { return linePos_; }

 private:
  // Advances one rune: last_ <- rune_ <- next_ <- the next decoded rune.
  void readRune() {
    if (rune_ == kEOFRune) return;
    last_ = rune_;
    rune_ = next_;
    decodeNext();
  }
  // Decodes the rune at pos_ into next_, refilling as needed, and counts
  // lines; false at the end of input.
  bool decodeNext() {
    if (pos_ < size_ && static_cast<unsigned char>(buf_[pos_]) < 0x80) {
      next_ = static_cast<unsigned char>(buf_[pos_++]);
      rpos_ = fpos_++;
      if (last_ == '\n') {
        last_ = 0;
        ++lineNum_;
        linePos_ = 0;
      }
      if (last_ != 0) ++linePos_;
      return true;
    }
    return decodeNextSlow();
  }
  bool decodeNextSlow();
  // A carriage return right before a line feed ends the line with it: no
  // token holds it, and the line feed's token stands for both. A carriage
  // return anywhere else is text as any other rune.
  bool atCRLF() const { return rune_ == '\r' && next_ == '\n'; }
  void takeAsciiRun(const AsciiSet& set);
  // The ASCII runes ahead (the current one, the lookahead and the bytes
  // of the block after them, up to `max` of them and up to the first
  // other rune) where they lie when the block holds them in a row, else
  // copied to `scratch` (of `max` bytes); the view may then run past the
  // first rune that is not ASCII. Nothing is taken.
  std::string_view asciiAhead(char* scratch, size_t max) const;
  // Takes c >= 1 runes at once: rune_ and, for c >= 2, next_ and the
  // block's next c - 2 bytes; all of them and the byte after are ASCII.
  void takeAscii(size_t c);
  // takeAscii without the literal.
  void skipAscii(size_t c);
  void readBuf();
  void loadRune(TokType t);
  void loadNumber();
  void loadString(bool commentStops);
  bool loadDomain();
  void loadScheme();
  void loadCode();
  void loadSpace();
  void loadColumn();
  void take() {
    utf8::Append(*lit_, rune_);
    readRune();
  }
  TokType token_ = TokType::Eof;
  std::string literal_;
  bool codeClosed_ = false;
  int64_t rpos_ = 0;
  int64_t fpos_ = 0;
  int64_t linePos_ = 0;
  int64_t lineNum_ = 0;
  std::string* lit_ = &literal_;  // where the token being read goes

  Reader* r_;  // null: the whole text is in view from the start
  Rune rune_ = 0;
  Rune next_ = 0;
  Rune last_ = 0;
  lexerMode mode_ = lexerMode::Text;
  bool registryMode_ = false;
  // Registry lines: columns still to read raw on this line, and whether
  // no token of the line has been read yet.
  int rawColumns_ = 0;
  bool lineStart_ = true;
  bool ended_ = false;  // the stream reported its end or failed
  Error err_;
  size_t pos_ = 0;
  size_t size_ = 0;
  // The bytes in view: the block read last, or the whole text.
  const char* buf_ = block_;
  char block_[kBufSize];
};

}  // namespace tessel
