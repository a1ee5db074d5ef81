// The parser core: token window, literal buffer, expectations, and the
// line, timestamp and comment grammars. The message elements are in
// elements.cc.
#include "tessel/parser.h"

#include "tessel/kept_line.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "types/utf8.h"

namespace tessel {

const Error& ErrParse() {
  static const Error err("error parsing digit");
  return err;
}

Error ListError(const std::vector<Error>& errs) {
  if (errs.empty()) return Error();
  std::string text;
  for (const Error& e : errs) {
    text += e.Text();
    text += '\n';
  }
  // The first error stays reachable as the cause, so Is(ErrParse()) holds
  // for a list of parse errors.
  return Error::Wrap(std::move(text), errs.front());
}

parser::parser(lexer& l) : l_(l) {
  cur_->lit.reserve(64);
  next_->lit.reserve(64);
  lit_.reserve(1024);
  next();
  next();
}

void parser::Reset(bool prime) {
  for (Token& t : slots_) {
    t.type = TokType::Eof;
    t.lit.clear();
    t.closed = false;
  }
  cur_ = &slots_[0];
  next_ = &slots_[1];
  prev_ = TokType::Eof;
  curPos_ = nextPos_ = 0;
  text_ = {};
  twter_ = nullptr;
  clear();
  errs_.clear();
  errCount_ = 0;
  keepErrs_ = true;
  skipSubject_ = false;
  spans_ = false;
  pending_.clear();
  runs_.clear();
  if (!prime) return;
  next();
  next();
}

void parser::Trim() {
  constexpr size_t kKeep = 16 * 1024;
  const auto trim = [](std::string& s) {
    if (s.capacity() > kKeep) std::string().swap(s);
  };
  for (Token& t : slots_) trim(t.lit);
  trim(lit_);
  trim(scratch_);
  if (pending_.capacity() > kKeep / sizeof(ElemRef)) std::vector<ElemRef>().swap(pending_);
  if (runs_.capacity() > kKeep / sizeof(textRun)) std::vector<textRun>().swap(runs_);
  if (frame_.capacity() > kKeep / sizeof(size_t)) std::vector<size_t>().swap(frame_);
}

void parser::next() {
  curPos_ = nextPos_;
  nextPos_ = l_.Pos();
  prev_ = cur_->type;
  std::swap(cur_, next_);
  // The token that just left the window lends its storage to the new one.
  l_.NextTok(next_->lit);
  next_->type = l_.Type();
  next_->closed = l_.CodeClosed();
}

void parser::refill(TokType prev) {
  prev_ = prev;
  curPos_ = l_.Pos();
  l_.NextTok(cur_->lit);
  cur_->type = l_.Type();
  cur_->closed = l_.CodeClosed();
  nextPos_ = l_.Pos();
  l_.NextTok(next_->lit);
  next_->type = l_.Type();
  next_->closed = l_.CodeClosed();
}

void parser::nextLine() {
  while (!atLineEnd()) next();
}

std::string parser::utf8(size_t b, size_t e) const { return lit_.substr(b, e - b); }

std::string parser::Literal() const { return utf8(pos(), litSize()); }

void parser::addError(Error e) {
  ++errCount_;
  if (keepErrs_) errs_.push_back(std::move(e));
}

bool parser::expect(TokType t) {
  if (cur_->type == t) return true;
  if (keepErrs_) {
    addError(Error::Wrap(
        fmt::format("{}: expected current {}, found {}", ErrParse().Text(), Name(t), Name(cur_->type)), ErrParse()));
  } else {
    ++errCount_;
  }
  return false;
}

bool parser::expectNext(TokType t) {
  if (next_->type == t) {
    next();
    return true;
  }
  if (keepErrs_) {
    addError(Error::Wrap(
        fmt::format("{}: expected next {}, found {}", ErrParse().Text(), Name(t), Name(next_->type)), ErrParse()));
  } else {
    ++errCount_;
  }
  return false;
}

bool parser::expectLen(const Token& tok, size_t min, size_t max) {
  size_t n = 0;
  for (char c : tok.lit) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (n < min) {
    addError(Error::Wrap(fmt::format("{}: expected min len {} got {}", ErrParse().Text(), min, n), ErrParse()));
    return false;
  }
  if (n > max) {
    addError(Error::Wrap(fmt::format("{}: expected max len {} got {}", ErrParse().Text(), max, n), ErrParse()));
    return false;
  }
  return true;
}

bool parser::parseDigit(int64_t& out) {
  if (cur_->type != TokType::Number) {
    addError(Error::Wrap(fmt::format("{}: expected digit, found {}", ErrParse().Text(), Name(cur_->type)), ErrParse()));
    return false;
  }
  int64_t v = 0;
  bool ok = !cur_->lit.empty();
  for (char r : cur_->lit) {
    if (r < '0' || r > '9' || v > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<int64_t>(r - '0');
  }
  if (!ok) addError(Error(fmt::format("number out of range: {}", cur_->lit)));
  next();
  out = v;
  return ok;
}

ParsedLine parser::ParseLine() {
  ParsedLine res;
  if (curTokenIs(TokType::Hash)) {
    res.comment = ParseComment();
  } else if (curTokenIs(TokType::Number)) {
    res.twtLine = true;
    res.twt = ParseTwt();
    if (!res.twt) nextLine();
  } else {
    nextLine();
  }
  if (!expect(TokType::NL)) expect(TokType::Eof);
  next();
  clear();
  return res;
}

Ref<Twt> parser::ParseTwt() {
  if (!expect(TokType::Number)) return nullptr;
  const int64_t filePos = curPos_;
  if (!text_.empty()) {
    // A post that will keep its line drops its timestamp object at once:
    // none is made for it when the timestamp is read the usual way.
    const size_t litB = pos();
    rfc3339::Fields f;
    if (takeStamp(f)) {
      if (!rfc3339::FitsTwtStamp(f)) {
        refill(f.zulu ? TokType::Z : TokType::Number);
        refuseYears();
        return nullptr;
      }
      auto twt = MakeArenaRef<Twt>(twter_);
      twt->SetFilePos(filePos);
      const std::string_view lit = std::string_view(lit_).substr(litB);
      std::string_view line;
      size_t stampLen = 0;
      // The lexer is at the tab that ends the timestamp, where the window
      // would read on: a line kept as it is needs neither that tab's token
      // nor the message's first one (the position of the tab is the one
      // the window would give it).
      if (pendingLineAt(filePos, l_.Pos(), line, stampLen) && line.substr(0, stampLen) == lit) {
        push();
        KeptLine::Keep(*twt, line, stampLen);
        l_.SkipLine();
        refill(TokType::String);
        return twt;
      }
      refill(f.zulu ? TokType::Z : TokType::Number);
      twt->SetTimestamp(makeDateTime(f.Instant(), std::string(lit)));
      return parseMessage(std::move(twt), filePos);
    }
  }
  Ref<DateTime> dt = ParseDateTime();
  if (!dt) return nullptr;
  return parseMessage(filePos, std::move(dt));
}

Ref<Twt> parser::parseMessage(int64_t filePos, Ref<DateTime> dt) {
  auto twt = MakeArenaRef<Twt>(twter_);
  twt->SetFilePos(filePos);
  twt->SetTimestamp(std::move(dt));
  return parseMessage(std::move(twt), filePos);
}

Ref<Twt> parser::parseMessage(Ref<Twt> twt, int64_t filePos) {
  push();
  if (!expect(TokType::Tab)) return nullptr;
  if (!text_.empty() && keepPending(*twt, filePos)) return twt;
  append(cur_->lit);
  push();
  if (!startSpans()) next();
  parseElems(*twt);
  return twt;
}

void parser::parseElems(Twt& twt, bool toLineEnd) {
  skipSubject_ = false;
  // The elements are gathered first so that the post's list is allocated
  // once. Twt::append joins a text to a text before it; a run of texts is
  // kept as the range of the literal buffer it covers and built as that one
  // element. Its first part is appended alone and the rest joined to it, as
  // appending each part would (the post looks at a text's first part for
  // its subject).
  pending_.clear();
  runs_.clear();
  for (ElemRef& last : lastOfKind_) last = nullptr;
  bool inRun = false;
  for (;;) {
    bool isText = false;
    const size_t b = pos();
    ElemRef e = parseElem(isText);
    // A text built by an element parser ("(" once the subject zone has
    // closed) is the text since the mark too.
    if (isText || (e && e->Kind() == ElemKind::Text)) {
      if (inRun) {
        runs_.back().runE = litSize();
      } else {
        pending_.push_back(nullptr);
        runs_.push_back({b, litSize(), litSize()});
        inRun = true;
      }
    } else {
      if (!e) break;
      if (!IsNil(e)) {  // append() drops a nil element
        inRun = false;
        pending_.push_back(shareRepeat(std::move(e)));
      }
    }
    // The next element starts here: its mark takes the place of this one's,
    // which nothing reads again.
    frame_.back() = litSize();
  }
  if (spans_) {
    if (toLineEnd)
      endSpans();
    else
      spans_ = false;
  }
  twt.ReserveElems(pending_.size());
  const textRun* run = runs_.data();
  for (ElemRef& e : pending_) {
    if (e) {
      twt.append(std::move(e));
      continue;
    }
    const textRun& p = *run++;
    std::string first;
    first.reserve(p.runE - p.runB);
    first.assign(lit_, p.runB, p.firstE - p.runB);
    twt.append(MakeArenaRef<Text>(std::move(first)));
    if (p.runE > p.firstE)
      static_cast<Text&>(*twt.Elems().back()).MutableLit().append(lit_, p.firstE, p.runE - p.firstE);
  }
}

bool parser::startSpans() {
  // The current token is the tab before the message and the lexer has
  // read the message's first token: the message's bytes run from the
  // byte after that tab (the tab's position is one past its byte) to the
  // line's end.
  if (cur_->type != TokType::Tab || peekTokenIs(TokType::NL) || peekTokenIs(TokType::Eof) ||
      !l_.InMessageText() || curPos_ < 1)
    return false;
  return startSpansAt(static_cast<size_t>(curPos_ - 1));
}

bool parser::startSpansAt(size_t tab) {
  const std::string_view text = l_.InView();
  if (text.empty() || tab >= text.size() || text[tab] != '\t') return false;
  const size_t from = tab + 1;
  const void* lf = std::memchr(text.data() + from, '\n', text.size() - from);
  size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
  // A carriage return right before the line feed belongs to the line end.
  if (lf && end > from && text[end - 1] == '\r') --end;
  const std::string_view message = text.substr(from, end - from);
  // A tab or NUL would change the lexer's mode or stop it; invalid bytes
  // read as U+FFFD, which the bytes do not hold.
  if (message.empty() || message.find('\t') != std::string_view::npos ||
      message.find('\0') != std::string_view::npos || !utf8::Valid(message))
    return false;
  const size_t at = lit_.size();
  lit_.append(message);
  spans_ = true;
  plainEnd_ = 0;
  prev_ = TokType::Tab;
  lexSpan(*cur_, at);
  lexSpan(*next_, cur_->e);
  return true;
}

void parser::endSpans() {
  // The message is in the literal buffer; the lexer skips it up to the
  // line feed, which the window reads next as it would after the tokens.
  spans_ = false;
  l_.SkipLine();
  refill(prev_);
}

// A message of one mention or tag written over and over would take a
// record for each; the records are equal in everything, so the repeats
// are one record (a renderer that rewrites mentions in place rewrites a
// shared one once). Only the last of each kind is compared, so the
// places of one record follow one another in the post's list of its kind,
// and a run costs one comparison per element.
ElemRef parser::shareRepeat(ElemRef e) {
  const ElemKind kind = e->Kind();
  const int slot = kind == ElemKind::Mention ? 0 : kind == ElemKind::BangMention ? 1 : kind == ElemKind::Tag ? 2 : -1;
  if (slot < 0) return e;
  ElemRef& last = lastOfKind_[slot];
  if (last) {
    bool same = false;
    if (slot < 2) {
      const auto& a = static_cast<const MentionBase&>(*last);
      const auto& b = static_cast<const MentionBase&>(*e);
      same = a.Lit() == b.Lit() && a.Name() == b.Name() && a.Target() == b.Target();
    } else {
      const auto& a = static_cast<const tessel::Tag&>(*last);
      const auto& b = static_cast<const tessel::Tag&>(*e);
      same = a.Lit() == b.Lit() && a.Text() == b.Text() && a.Target() == b.Target();
    }
    if (same) return last;
  }
  last = std::move(e);
  return last;
}

Ref<DateTime> parser::makeDateTime(Time t) const { return makeDateTime(std::move(t), Literal()); }

Ref<DateTime> parser::makeDateTime(Time t, std::string lit) const {
  // A post that keeps its line drops its timestamp object at once and makes
  // it again on first need: the heap takes that block back for the next
  // one, where a chunk would keep it until all its neighbours are gone.
  if (!text_.empty()) return MakeRef<DateTime>(std::move(t), std::move(lit));
  return MakeArenaRef<DateTime>(std::move(t), std::move(lit));
}

bool parser::keepPending(Twt& twt, int64_t stamp) {
  std::string_view line;
  size_t stampLen = 0;
  if (!pendingLine(stamp, line, stampLen)) return false;
  // The timestamp object is made again on first need when its literal is
  // the line's first bytes, as for every timestamp read from a text.
  const Ref<DateTime>& dt = twt.Timestamp();
  const bool sameStamp = dt && dt->Literal() == line.substr(0, stampLen);
  keepLine(twt, line, sameStamp ? stampLen : 0);
  return true;
}

void parser::keepLine(Twt& twt, std::string_view line, size_t stampLen) {
  KeptLine::Keep(twt, line, stampLen);
  l_.SkipLine();
  refill(TokType::String);
}

bool parser::pendingLine(int64_t stamp, std::string_view& line, size_t& stampLen) const {
  if (peekTokenIs(TokType::NL) || peekTokenIs(TokType::Eof)) return false;
  return pendingLineAt(stamp, curPos_, line, stampLen);
}

bool parser::pendingLineAt(int64_t stamp, int64_t tabPos, std::string_view& line, size_t& stampLen) const {
  // Positions are those of the lookahead rune when a token began: one past
  // the first byte of the timestamp and of the tab, which are ASCII.
  if (stamp < 1 || tabPos <= stamp) return false;
  const auto from = static_cast<size_t>(stamp - 1), tab = static_cast<size_t>(tabPos - 1);
  if (tab >= text_.size() || text_[tab] != '\t' || text_[from] < '0' || text_[from] > '9') return false;
  // The last line of a text without a final line feed is read as usual: a
  // rune cut off by the end of input reads differently before a line feed.
  const void* lf = std::memchr(text_.data() + tab, '\n', text_.size() - tab);
  if (!lf) return false;
  size_t end = static_cast<size_t>(static_cast<const char*>(lf) - text_.data());
  // A carriage return before the line feed ends the line with it.
  if (end > tab + 1 && text_[end - 1] == '\r') --end;
  // A message that still ends in one is written back with a line end of
  // its own (EndLine): such a line is read as usual.
  if (end > tab + 1 && text_[end - 1] == '\r') return false;
  // A tab or a NUL in the message makes the lexer change modes or stop
  // there; such a line is read as usual.
  const std::string_view message = text_.substr(tab + 1, end - tab - 1);
  // An empty message is read as usual (its tab's next token is the line
  // feed).
  if (message.empty()) return false;
  if (message.find('\t') != std::string_view::npos || message.find('\0') != std::string_view::npos) return false;
  line = text_.substr(from, end - from);
  stampLen = tab - from;
  return true;
}

bool parser::fastDateTime(Ref<DateTime>& out) {
  rfc3339::Fields f;
  if (!takeStamp(f)) return false;
  refill(f.zulu ? TokType::Z : TokType::Number);
  out = nullptr;
  if (rfc3339::FitsTwtStamp(f))
    out = makeDateTime(f.Instant());
  else
    refuseYears();
  return true;
}

bool parser::takeStamp(rfc3339::Fields& f) {
  if (cur_->type != TokType::Number || cur_->lit.size() != 4 || next_->type != TokType::Minus) return false;
  // The year and its "-" are the window's tokens; the rest is ahead.
  const size_t mark = lit_.size();
  lit_.append(cur_->lit);
  lit_.append(next_->lit);
  if (!l_.TakeStampRest(lit_, f)) {
    lit_.resize(mark);
    return false;
  }
  for (char c : cur_->lit) f.year = f.year * 10 + (c - '0');
  return true;
}

void parser::refuseYears() {
  // Fields that carry past the years 0000 to 9999, in the timestamp's
  // offset and in UTC alike: no line would write this instant again.
  addError(Error::Wrap(
      fmt::format("{}: timestamp {} lies outside the years 0000 to 9999", ErrParse().Text(), Literal()), ErrParse()));
}

Ref<Twt> parser::ParseFramedTwt() {
  // The window of a line "\t\tYYYY-" + the rest would hold the two tabs,
  // then the year and "-", where fastDateTime reads the rest from the
  // bytes ahead: the lexer reads the same bytes where they lie, without
  // making their tokens.
  if (rfc3339::Fields f; l_.TakeFramedStamp(lit_, f)) {
    if (!rfc3339::FitsTwtStamp(f)) return nullptr;  // as ParseTwt refuses it
    // As ParseTwt: the position is that of the year's token.
    auto twt = MakeArenaRef<Twt>(twter_);
    twt->SetFilePos(3);
    twt->SetTimestamp(makeDateTime(f.Instant()));
    // The lexer is at the tab after the timestamp: the tab would put it in
    // text mode with no column left, where the message's first token keeps
    // it unless that token starts with "#" or a digit (a registry line
    // reads those as a comment or a timestamp after a tab). Otherwise a
    // message that reads from its bytes needs no token from the lexer.
    const size_t tab = 2 + lit_.size();
    const std::string_view text = l_.InView();
    const bool textMode = tab + 1 < text.size() && text[tab + 1] != '#' && (text[tab + 1] < '0' || text[tab + 1] > '9');
    push();
    lit_.push_back('\t');
    push();
    if (textMode && startSpansAt(tab)) {
      // Nothing reads on past a framed line (the next one resets the lexer
      // and this parser): the lexer stays where the message began.
      parseElems(*twt, false);
      return twt;
    }
    // Read as usual from the tab's token on.
    lit_.resize(tab - 2);
    frame_.clear();
    refill(f.zulu ? TokType::Z : TokType::Number);
    return parseMessage(std::move(twt), 3);
  }
  next();
  next();
  // Past the two empty columns, as a registry line is read.
  if (!curTokenIs(TokType::Tab) || !peekTokenIs(TokType::Tab)) return nullptr;
  next();
  next();
  return ParseTwt();
}

Ref<DateTime> parser::ParseDateTime() {
  if (Ref<DateTime> dt; fastDateTime(dt)) return dt;
  // One field: the separator (already checked by the caller or here), the
  // digits with their length bounds, the value.
  auto field = [this](TokType sep, size_t min, size_t max, int64_t& v) {
    append(cur_->lit);
    if (!expect(sep) || !expectNext(TokType::Number) || !expectLen(*cur_, min, max)) return false;
    append(cur_->lit);
    return parseDigit(v);
  };

  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  if (!expectLen(*cur_, 4, 4)) return nullptr;
  append(cur_->lit);
  if (!parseDigit(year)) return nullptr;
  if (!field(TokType::Minus, 2, 2, month) || !field(TokType::Minus, 2, 2, day) || !field(TokType::T, 1, 2, hour) ||
      !field(TokType::Colon, 2, 2, minute))
    return nullptr;
  if (curTokenIs(TokType::Colon) && !field(TokType::Colon, 2, 2, second)) return nullptr;
  if (curTokenIs(TokType::Dot)) {
    const size_t digits = next_->lit.size();
    int64_t frac = 0;
    if (!field(TokType::Dot, 1, 9, frac)) return nullptr;
    for (size_t i = digits; i < 9; ++i) frac *= 10;
    nanos = frac;
  }

  Zone zone = Zone::UTC();
  if (curTokenIs(TokType::Z)) {
    append(cur_->lit);
    next();
  } else if (curTokenIs(TokType::Plus) || curTokenIs(TokType::Minus)) {
    const bool neg = curTokenIs(TokType::Minus);
    append(cur_->lit);
    int64_t h = 0;
    if (!expectNext(TokType::Number) || !expectLen(*cur_, 2, 4)) return nullptr;
    append(cur_->lit);
    if (!parseDigit(h)) return nullptr;
    int64_t hours = 0, minutes = 0;
    rfc3339::SplitOffset(h, hours, minutes);
    if (curTokenIs(TokType::Colon) && !field(TokType::Colon, 2, 2, minutes)) return nullptr;
    zone = rfc3339::OffsetZone(neg, hours, minutes);
  }

  Time t = Time::FromCivil(year, month, day, hour, minute, second, nanos, std::move(zone));
  if (!t.FitsTwtStamp()) {
    refuseYears();
    return nullptr;
  }
  return makeDateTime(std::move(t));
}

namespace {

// Without the Unicode white space at either end.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t i = b;
    if (!IsWhiteSpace(DecodeWellFormed(s, i))) break;
    b = i;
  }
  while (e > b) {
    size_t start = 0;
    if (!IsWhiteSpace(LastWellFormed(s, e, start))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

Ref<Comment> parser::ParseComment() {
  if (!curTokenIs(TokType::Hash)) return nullptr;
  const size_t mark = pos();
  take();
  bool searching = true, found = false;
  size_t keyB = 0, keyE = 0, valB = 0;
  while (!atLineEnd()) {
    if (!found && searching) {
      if (curTokenIs(TokType::String) && peekTokenIs(TokType::Equal)) {
        keyB = lit_.size();
        take();
        keyE = lit_.size();
        take();  // the "="
        found = true;
        valB = lit_.size();
        continue;
      }
      if (!curTokenIs(TokType::Space) && !curTokenIs(TokType::String)) searching = false;
    }
    take();
  }
  std::string text = utf8(mark, lit_.size());
  if (found) {
    const std::string_view all(lit_);
    const std::string_view value = TrimSpace(all.substr(valB));
    if (!value.empty())
      return NewCommentValue(std::move(text), std::string(TrimSpace(all.substr(keyB, keyE - keyB))),
                             std::string(value));
  }
  return NewCommentValue(std::move(text), "", "");
}

ParsedLine parser::ParseRegistryLine(RegistryAuthors& authors) {
  ParsedLine res;
  if (curTokenIs(TokType::Hash)) {
    res.comment = ParseComment();
    next();
    clear();
    return res;
  }
  if (curTokenIs(TokType::String) || curTokenIs(TokType::Tab)) {
    // The lexer reads the nick and URL columns as one raw "STRING" each.
    // Every line of one author (the same nick and URL) shares one author
    // record; the key is nick TAB url, which no column can hold otherwise.
    std::string& key = key_;
    key.clear();
    if (curTokenIs(TokType::String)) {
      key += cur_->lit;
      next();
    }
    const size_t nickLen = key.size();
    key.push_back('\t');
    if (!expect(TokType::Tab)) return res;
    next();
    clear();
    if (curTokenIs(TokType::String)) {
      key += cur_->lit;
      next();
    }
    if (!expect(TokType::Tab)) return res;
    next();
    clear();
    RegistryAuthors::Author& author = authors.Find(key, nickLen);
    twter_ = author.twter;
    res.twtLine = true;
    res.twt = ParseTwt();
    if (!res.twt) {
      nextLine();
    } else if (!author.reported) {
      author.reported = true;
      res.firstOfAuthor = true;
    }
    next();
    clear();
    return res;
  }
  nextLine();
  if (!expect(TokType::NL)) expect(TokType::Eof);
  next();
  clear();
  return res;
}

}  // namespace tessel
