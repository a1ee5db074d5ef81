// The twtxt parser: a window of three tokens over one lexer, a literal
// buffer with a stack of marks, expectations that record errors, and the
// line, timestamp and message-element grammars.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/arena.h"
#include "tessel/ast.h"
#include "tessel/authors.h"
#include "tessel/lexer.h"
#include "types/rfc3339.h"

namespace tessel {

// The shared cause of every error the parser records.
const Error& ErrParse();

// An error made of a list of errors: each one's text followed by a line
// feed. No error for an empty list.
Error ListError(const std::vector<Error>& errs);

struct Token {
  TokType type = TokType::Eof;
  std::string lit;  // UTF-8
  bool closed = false;  // a "CODE" token whose span was closed
  // While a message is read from its bytes: the token's bytes are
  // [b, e) of the literal buffer, and `lit` is not filled.
  size_t b = 0, e = 0;
};

// What ParseLine and ParseRegistryLine found on one line.
struct ParsedLine {
  Ref<Comment> comment;  // a comment line
  Ref<Twt> twt;          // a twt line that parsed
  bool twtLine = false;  // the line began like a twt line
  // A registry line whose author record gives its first twt here.
  bool firstOfAuthor = false;
};

class parser {
 public:
  explicit parser(lexer& l);
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Back to the state of a parser just made over the lexer, which has just
  // been reset itself; the storage grown so far is kept for the next line.
  // Unless `prime`, the window is left empty.
  void Reset(bool prime = true);
  // Gives back storage that one long line grew beyond what ordinary
  // lines need.
  void Trim();

  void SetTwter(Ref<types::Twter> twter) { twter_ = std::move(twter); }
  // The text that the lexer reads, when it is all in memory (positions
  // count from its start): a twt line whose message can be read again on
  // its own then keeps that line instead of its elements, and the lexer
  // skips the message (KeptLine).
  void SetPendingText(std::string_view text) { text_ = text; }
  // When off, failed expectations are only counted (a reader that
  // discards them need not keep them).
  void SetKeepErrors(bool keep) { keepErrs_ = keep; }

  // Where the lines end up: the end of input, the token at hand, the
  // errors recorded (all of them, or only their count without
  // SetKeepErrors).
  bool IsEOF() const { return cur_->type == TokType::Eof; }
  const Token& Cur() const { return *cur_; }
  Error Errs() const { return ListError(errs_); }
  size_t ErrCount() const { return errCount_; }

  // Lines and timestamps.
  ParsedLine ParseLine();
  Ref<Twt> ParseTwt();
  // The post of a registry line with empty nick and URL columns, where the
  // lexer was just reset to that line (in registry mode) and this parser
  // without priming its window: the line read as a twt line past its
  // columns. Where the lexer and the window stop on the line is not told:
  // both are reset before they read anything else.
  Ref<Twt> ParseFramedTwt();
  Ref<DateTime> ParseDateTime();
  Ref<Comment> ParseComment();
  // A line of a registry text, its author found in `authors`.
  ParsedLine ParseRegistryLine(RegistryAuthors& authors);

  // Message elements.
  ElemRef ParseElem();
  // The elements from the current token to the end of the line, one by
  // one as ParseElem yields them (a post would join adjacent texts).
  std::vector<ElemRef> ParseElems();
  // The same for the message of a twt line, the current token being the
  // tab after its timestamp; nothing when it is not.
  std::vector<ElemRef> ParseMessageElems();

 private:
  // The token window.
  void next();
  void nextLine();
  bool curTokenIs(TokType t) const { return cur_->type == t; }
  bool peekTokenIs(TokType t) const { return next_->type == t; }
  bool prevTokenIs(TokType t) const { return prev_ == t; }
  bool nextTokenIs(TokType t) {
    if (next_->type != t) return false;
    next();
    return true;
  }
  const Token& Peek() const { return *next_; }
  int64_t CurPos() const { return curPos_; }

  // Expectations: each records one error on failure and does not advance.
  bool expect(TokType t);
  bool expectNext(TokType t);
  bool expectLen(const Token& tok, size_t min, size_t max);
  bool parseDigit(int64_t& out);
  void addError(Error e);

  // The literal buffer and its marks. While a message is read from its
  // bytes (spans_), the buffer already holds the whole message and its
  // text so far is the part before the current token.
  size_t litSize() const { return spans_ ? cur_->b : lit_.size(); }
  std::string_view lit() const { return std::string_view(lit_.data(), litSize()); }
  // The current token's text.
  std::string_view curLit() const {
    return spans_ ? std::string_view(lit_).substr(cur_->b, cur_->e - cur_->b) : std::string_view(cur_->lit);
  }
  void append(const std::string& r) { lit_.append(r); }
  // push() is for the line and timestamp grammars, which never read from
  // a message's bytes; the element grammars, which may, mark().
  void push() { frame_.push_back(lit_.size()); }
  [[gnu::always_inline]] void mark() { frame_.push_back(litSize()); }
  void pop() {
    if (!frame_.empty()) frame_.pop_back();
  }
  size_t pos() const { return frame_.empty() ? 0 : frame_.back(); }
  std::string Literal() const;
  void clear() {
    lit_.clear();
    frame_.clear();
  }

  // The element grammars of ParseElem.
  Ref<Text> ParseText();
  ElemRef parseSubjectOrText();
  Ref<Subject> ParseSubject();
  Ref<Mention> ParseMention();
  Ref<BangMention> ParseBangMention();
  Ref<Tag> ParseTag();
  Ref<Link> ParseLink();
  ElemRef parseLinkOrComment(Ref<Link> link);
  Ref<Code> ParseCode();
  ElemRef ParseLineSeparator();

  // take: append the current token's literal and advance.
  void take() {
    if (spans_) {
      nextSpan();
      return;
    }
    lit_.append(cur_->lit);
    next();
  }
  // The token window over the message's bytes: advances one token.
  void nextSpan() {
    prev_ = cur_->type;
    std::swap(cur_, next_);
    lexSpan(*next_, cur_->e);
  }
  void lexSpan(Token& t, size_t at) const {
    t.b = at;
    t.type = lexer::TextTokenAt(lit_, at, t.e, t.closed);
  }
  // When the rest of the line, from the first token of a message on, can
  // be read from its bytes: appends it to the literal buffer and reads on
  // from there (spans_). False, with nothing changed, otherwise.
  bool startSpans();
  // startSpans for the message after the tab at byte `tab` of the lexer's
  // text, whatever the window holds.
  bool startSpansAt(size_t tab);
  // The elements of a message from the current token on, appended to
  // `twt` (the rest of parseMessage). Unless `toLineEnd`, a message read
  // from its bytes leaves the lexer where it was, short of the line's end.
  void parseElems(Twt& twt, bool toLineEnd = true);
  // Back to reading tokens from the lexer, on the line's end.
  void endSpans();
  // Reads both tokens of the window afresh, after the lexer took text on
  // its own; `prev` is the type of the last token it took.
  void refill(TokType prev);
  // A timestamp written the usual way and followed by a tab, read from the
  // text ahead at once into `out` with the values, literal and error that
  // ParseDateTime would give (null for a refused one); false, with nothing
  // taken, otherwise.
  bool fastDateTime(Ref<DateTime>& out);
  // Records the error of a timestamp just read (the literal) whose
  // instant lies outside the years 0000 to 9999.
  void refuseYears();
  // The fields of fastDateTime's timestamp: those that take it, with
  // the lexer at the tab after it and the window not yet read again.
  bool takeStamp(rfc3339::Fields& f);
  // The rest of ParseTwt once the timestamp is read: the current token is
  // what follows it.
  Ref<Twt> parseMessage(int64_t filePos, Ref<DateTime> dt);
  Ref<Twt> parseMessage(Ref<Twt> twt, int64_t filePos);
  std::string utf8(size_t b, size_t e) const;
  // ParseElem without building a text: for a text, takes its tokens, sets
  // isText and returns nothing (its literal is Literal()).
  ElemRef parseElem(bool& isText);
  // The tokens of ParseText.
  void takeText();
  // While spans_, at a "STRING" or "SPACE" that ParseText takes: takes it
  // and the plain text after it up to the blank that lexer::PlainTextEnd
  // finds, which becomes the current token; false, with nothing taken,
  // when there is no such blank past the current token.
  bool takePlainSpans();
  bool atLineEnd() const { return cur_->type == TokType::NL || cur_->type == TokType::Eof; }
  // Takes tokens up to one of the bracket stops or the end of the line; a
  // backslash takes the token after it too.
  void takeBracketRun(TokType quote);
  struct MentionParts {
    size_t nameB = 0, nameE = 0;
    std::string domain, target;
  };
  bool parseMentionParts(MentionParts& m);
  // Whether the text since the top mark is what the mention (or tag) that
  // a codec rebuilds from these fields writes: a codec keeps only the
  // nick, with its domain, and the target (the tag text and the target),
  // so "@bob@" without a domain, "@<bob >" or "#<a >" would not survive
  // one and are read as text.
  bool mentionRebuilds(const MentionParts& m);
  bool tagRebuilds(size_t b, size_t e, std::string_view target);
  void readDomain(std::string& domain);
  Ref<Link> parseLinkAt(int depth);
  // Takes the tokens of a naked link (the current token is a "STRING"
  // before "://"); its target is the text since the top mark.
  void takeNakedLink();
  ElemRef parseLinkOrCommentAt(Ref<Link> link, int depth);
  // Whether `e` written back gives exactly the text since the top mark.
  bool writesBack(const Elem& e);
  bool textIsSpace(size_t b) const;
  // Whether the last rune of the (non-empty) literal buffer is white space.
  bool IsLastSpace() const {
    size_t start = 0;
    return IsWhiteSpace(LastWellFormed(lit(), litSize(), start));
  }

  // Whether the message of the twt line whose timestamp starts at `stamp`
  // (the current token being its tab) can be kept as text, and if so,
  // keeps it in `twt` and moves to the line's end.
  bool keepPending(Twt& twt, int64_t stamp);
  // The checks of keepPending: whether the message can be kept, with
  // `line` the line from its timestamp on (without its line feed) and
  // `stampLen` the bytes before the tab.
  bool pendingLine(int64_t stamp, std::string_view& line, size_t& stampLen) const;
  // The same without the window: `tabPos` is the tab's position.
  bool pendingLineAt(int64_t stamp, int64_t tabPos, std::string_view& line, size_t& stampLen) const;
  // Keeps `line` in `twt` (see KeptLine) and moves to its end.
  void keepLine(Twt& twt, std::string_view line, size_t stampLen);
  // The timestamp object of the literal read, `t` the instant.
  Ref<DateTime> makeDateTime(Time t) const;
  Ref<DateTime> makeDateTime(Time t, std::string lit) const;

  lexer& l_;
  std::string_view text_;
  // The window's two tokens; next() swaps the pointers, not the tokens.
  Token slots_[2];
  Token* cur_ = &slots_[0];
  Token* next_ = &slots_[1];
  TokType prev_ = TokType::Eof;
  int64_t curPos_ = 0, nextPos_ = 0;
  Ref<types::Twter> twter_;
  std::string lit_;  // UTF-8
  std::vector<size_t> frame_;
  std::vector<Error> errs_;
  size_t errCount_ = 0;
  bool keepErrs_ = true;
  bool skipSubject_ = false;
  bool spans_ = false;
  // While spans_: the end of the plain text that takeText scanned last.
  size_t plainEnd_ = 0;
  std::string scratch_;
  // The elements of the twt being parsed: an element, or (null) the next
  // of runs_, a run of texts lit_[runB, runE) whose first part ends at
  // firstE. Apart, as most elements are not texts: a message of millions
  // of tiny elements takes one pointer pair for each while it is read.
  struct textRun {
    size_t runB, firstE, runE;
  };
  std::vector<ElemRef> pending_;
  std::vector<textRun> runs_;
  // The last mention, bang mention and tag of the twt being parsed: an
  // equal one after it is that record again (see shareRepeat).
  ElemRef lastOfKind_[3];
  // `e`, or the last element of its kind when that one is equal to it.
  ElemRef shareRepeat(ElemRef e);
  // The key nick TAB url of the registry line being read.
  std::string key_;
};

}  // namespace tessel
