// The message grammar: how the tokens of a twt's message become elements.
// Every token an element parser consumes goes to the literal buffer, and an
// element that fails is read again as text from its mark, so the elements
// of a message always join back to the message.
#include <utf8proc.h>

#include <array>

#include "tessel/parser.h"

namespace tessel {

namespace {

// Links nest only through the target of a bracket link ("[a](![b](...))");
// deeper nesting than this is read as text rather than recursing without
// bound.
constexpr int kMaxLinkDepth = 32;

bool IsPunctOrSymbol(Rune r) {
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

struct AsciiPunct {
  std::array<bool, 128> is{};
  constexpr AsciiPunct() {
    for (char c : std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) is[static_cast<unsigned char>(c)] = true;
  }
};
constexpr AsciiPunct kAsciiPunct;

// No rune is punctuation or a symbol.
bool notPunct(std::string_view lit) {
  for (size_t i = 0; i < lit.size();) {
    const auto b = static_cast<unsigned char>(lit[i]);
    if (b < 128) {
      if (kAsciiPunct.is[b]) return false;
      ++i;
    } else if (IsPunctOrSymbol(DecodeWellFormed(lit, i))) {
      return false;
    }
  }
  return true;
}

inline bool IsAsciiAlnum(Rune r) {
  return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
}

// ASCII letters and digits, with "-", "." and "_" anywhere but last.
bool onlyDomainRunes(std::string_view lit) {
  // Any byte of a multi-byte rune fails the test, so bytes stand for runes.
  for (size_t i = 0; i < lit.size(); ++i) {
    const auto r = static_cast<unsigned char>(lit[i]);
    if (IsAsciiAlnum(r)) continue;
    if ((r == '-' || r == '.' || r == '_') && i + 1 < lit.size()) continue;
    return false;
  }
  return true;
}

bool notDot(std::string_view lit) { return lit != "."; }

bool Is(TokType t, std::initializer_list<TokType> set) {
  for (TokType s : set)
    if (t == s) return true;
  return false;
}

}  // namespace

bool parser::textIsSpace(size_t b) const {
  const std::string_view text = lit();
  for (size_t i = b; i < text.size();)
    if (!IsWhiteSpace(DecodeWellFormed(text, i))) return false;
  return true;
}

bool parser::writesBack(const Elem& e) {
  scratch_.clear();
  e.AppendLiteral(scratch_);
  return std::string_view(scratch_) == lit().substr(pos());
}

ElemRef parser::ParseElem() {
  bool isText = false;
  ElemRef e = parseElem(isText);
  if (isText) return MakeArenaRef<Text>(Literal());
  return e;
}

ElemRef parser::parseElem(bool& isText) {
  ElemRef e;
  switch (cur_->type) {
    case TokType::NL:
    case TokType::Eof:
      skipSubject_ = true;
      return nullptr;
    case TokType::LS:
      e = ParseLineSeparator();
      skipSubject_ = true;
      break;
    case TokType::At:
      e = ParseMention();
      break;
    case TokType::Bang:
      if (peekTokenIs(TokType::LT) || peekTokenIs(TokType::String))
        e = ParseBangMention();
      else
        e = ParseLink();
      skipSubject_ = true;
      break;
    case TokType::Hash:
      e = ParseTag();
      skipSubject_ = true;
      break;
    case TokType::LParen:
      e = parseSubjectOrText();
      skipSubject_ = true;
      break;
    case TokType::LT:
      e = ParseLink();
      skipSubject_ = true;
      break;
    case TokType::LBrack:
      e = parseLinkOrComment(nullptr);
      skipSubject_ = true;
      break;
    case TokType::Code:
      e = ParseCode();
      skipSubject_ = true;
      break;
    case TokType::String:
      if (peekTokenIs(TokType::Scheme)) {
        e = ParseLink();
        skipSubject_ = true;
        break;
      }
      [[fallthrough]];
    default:
      takeText();
      if (!textIsSpace(pos())) skipSubject_ = true;
      isText = true;
      return nullptr;
  }

  if (!IsNil(e)) {
    // Elements that write themselves from their fields must give back
    // exactly what was read (a standard link's title, for one, is not
    // written); otherwise the text is kept as text.
    switch (e->Kind()) {
      case ElemKind::Link:
        if (As<Link>(e)->IsNaked()) break;
        [[fallthrough]];
      case ElemKind::Code:
      case ElemKind::Subject:
      case ElemKind::Comment:
        if (!writesBack(*e)) e = nullptr;
        break;
      default:
        break;
    }
  }
  if (IsNil(e)) {
    takeText();
    if (!textIsSpace(pos())) skipSubject_ = true;
    isText = true;
    return nullptr;
  }
  return e;
}

Ref<Text> parser::ParseText() {
  takeText();
  return MakeArenaRef<Text>(Literal());
}

void parser::takeText() {
  // From a "STRING" or "SPACE" on, the loop below takes plain text whole:
  // the first token goes whatever follows it.
  if (!spans_ || (cur_->type != TokType::String && cur_->type != TokType::Space) || !takePlainSpans()) {
    if (!atLineEnd()) take();
  }
  for (;;) {
    const TokType t = cur_->type;
    bool more = t == TokType::String || t == TokType::Space;
    if (!more && (t == TokType::Hash || t == TokType::At || t == TokType::LT || t == TokType::LParen))
      more = litSize() == 0 || !IsLastSpace();
    if (!more) break;
    if (t == TokType::String && peekTokenIs(TokType::Scheme)) break;
    if (Is(prev_, {TokType::Plus, TokType::Bang, TokType::Hash, TokType::Dot})) break;
    if (spans_) {
      if (takePlainSpans()) continue;
    } else if (next_->type == TokType::String || next_->type == TokType::Space) {
      // Both tokens of the window are taken (the next one is not before
      // "://" when plain text follows it), and so is the plain text after
      // them: the lexer copies it at once, and the window is read again
      // after it.
      const size_t mark = lit_.size();
      lit_.append(cur_->lit);
      lit_.append(next_->lit);
      if (l_.TakePlainRun(lit_)) {
        refill(TokType::String);
        continue;
      }
      lit_.resize(mark);
    }
    take();
  }
}

bool parser::takePlainSpans() {
  // Past the plain bytes seen last, none is to be found again.
  if (cur_->b < plainEnd_) return false;
  const size_t to = lexer::PlainTextEnd(lit_, cur_->b, plainEnd_);
  if (to <= cur_->e) return false;
  prev_ = TokType::String;
  lexSpan(*cur_, to);
  lexSpan(*next_, cur_->e);
  return true;
}

ElemRef parser::parseSubjectOrText() {
  if (skipSubject_) {
    take();
    return MakeArenaRef<Text>(Literal());
  }
  return ParseSubject();
}

Ref<Subject> parser::ParseSubject() {
  take();  // "("
  if (curTokenIs(TokType::Hash)) {
    mark();
    Ref<Tag> tag = ParseTag();
    pop();
    if (!curTokenIs(TokType::RParen)) return nullptr;
    take();
    return MakeArenaRef<Subject>("", std::move(tag));
  }
  if (curTokenIs(TokType::RParen) || atLineEnd()) return nullptr;
  mark();
  const size_t b = litSize();
  take();
  while (!Is(cur_->type, {TokType::GT, TokType::RParen, TokType::NL, TokType::Eof})) take();
  std::string text = utf8(b, litSize());
  pop();
  if (!curTokenIs(TokType::RParen)) return nullptr;
  take();
  return MakeArenaRef<Subject>(std::move(text), nullptr);
}

void parser::readDomain(std::string& domain) {
  mark();
  while ((curTokenIs(TokType::String) || curTokenIs(TokType::Dot)) && onlyDomainRunes(curLit())) take();
  domain = Literal();
  pop();
}

bool parser::parseMentionParts(MentionParts& m) {
  const bool lead = curTokenIs(TokType::At) || curTokenIs(TokType::Bang);
  if (lead && peekTokenIs(TokType::String)) {
    take();
    m.nameB = litSize();
    while (curTokenIs(TokType::String) && notPunct(curLit())) take();
    m.nameE = litSize();
    if (curTokenIs(TokType::At) && peekTokenIs(TokType::String)) {
      take();
      readDomain(m.domain);
    }
    // A lead that no name or domain follows is text: as an element it
    // would be written back as nothing.
    return m.nameE > m.nameB || !m.domain.empty();
  }
  if (!lead || !peekTokenIs(TokType::LT)) return false;
  take();
  take();
  if (curTokenIs(TokType::String) && (peekTokenIs(TokType::Space) || peekTokenIs(TokType::String))) {
    m.nameB = litSize();
    while (curTokenIs(TokType::String) && notDot(curLit())) take();
    m.nameE = litSize();
    if (!curTokenIs(TokType::Space)) return false;
  }
  if (curTokenIs(TokType::String) && peekTokenIs(TokType::At)) {
    m.nameB = litSize();
    while (curTokenIs(TokType::String) && notDot(curLit())) take();
    m.nameE = litSize();
    if (curTokenIs(TokType::At) && peekTokenIs(TokType::String)) {
      take();
      readDomain(m.domain);
    }
    if (!curTokenIs(TokType::Space)) return false;
  }
  if (curTokenIs(TokType::Space)) take();
  if (curTokenIs(TokType::String) && peekTokenIs(TokType::Scheme)) {
    mark();
    takeNakedLink();
    m.target = Literal();
    pop();
  }
  if (!curTokenIs(TokType::GT)) return false;
  take();
  return m.nameE > m.nameB || !m.domain.empty() || !m.target.empty();
}

bool parser::mentionRebuilds(const MentionParts& m) {
  // The source against the pieces of AppendMentionLit for the nick with
  // its domain (as the codecs keep it, WrittenName) and the target, piece
  // by piece: a mention is read for most posts, and this copies nothing.
  const std::string_view source = lit().substr(pos());
  const std::string_view name = lit().substr(m.nameB, m.nameE - m.nameB);
  size_t at = 1;  // past the lead, '@' or '!'
  const auto eat = [&](std::string_view piece) {
    if (source.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    return true;
  };
  const auto eatWritten = [&] { return eat(name) && (m.domain.empty() || (eat("@") && eat(m.domain))); };
  if (m.target.empty()) {
    if (name.empty() || !eatWritten()) return false;
  } else if (!eat("<") || (!name.empty() && !(eatWritten() && eat(" "))) || !eat(m.target) || !eat(">")) {
    return false;
  }
  return at == source.size();
}

bool parser::tagRebuilds(size_t b, size_t e, std::string_view target) {
  scratch_.clear();
  AppendTagLit(lit().substr(b, e - b), target, scratch_);
  return lit().substr(pos()) == scratch_;
}

Ref<Mention> parser::ParseMention() {
  MentionParts m;
  if (!parseMentionParts(m) || !mentionRebuilds(m)) return nullptr;
  return MakeArenaRef<Mention>(Literal(), utf8(m.nameB, m.nameE), std::move(m.domain), std::move(m.target));
}

Ref<BangMention> parser::ParseBangMention() {
  MentionParts m;
  if (!parseMentionParts(m)) return nullptr;
  if (m.nameE == m.nameB && m.target.empty()) return nullptr;
  if (!mentionRebuilds(m)) return nullptr;
  return MakeArenaRef<BangMention>(Literal(), utf8(m.nameB, m.nameE), std::move(m.domain), std::move(m.target));
}

Ref<Tag> parser::ParseTag() {
  if (curTokenIs(TokType::Hash) && peekTokenIs(TokType::String)) {
    take();
    const size_t b = litSize();
    while (curTokenIs(TokType::String)) take();
    return MakeArenaRef<Tag>(Literal(), utf8(b, litSize()), "");
  }
  if (!curTokenIs(TokType::Hash) || !peekTokenIs(TokType::LT)) return nullptr;
  take();
  take();
  size_t b = 0, e = 0;
  if (curTokenIs(TokType::String) && (peekTokenIs(TokType::Space) || peekTokenIs(TokType::String))) {
    b = litSize();
    while (curTokenIs(TokType::String)) take();
    e = litSize();
    if (atLineEnd()) return nullptr;
    take();
  }
  std::string target;
  if (curTokenIs(TokType::String) && peekTokenIs(TokType::Scheme)) {
    mark();
    takeNakedLink();
    target = Literal();
    pop();
  }
  if (!curTokenIs(TokType::GT)) return nullptr;
  take();
  // "#<>" names nothing; as a tag it would be written back as "#".
  if (e == b && target.empty()) return nullptr;
  if (!tagRebuilds(b, e, target)) return nullptr;
  return MakeArenaRef<Tag>(Literal(), utf8(b, e), std::move(target));
}

Ref<Link> parser::ParseLink() { return parseLinkAt(0); }

ElemRef parser::parseLinkOrComment(Ref<Link> link) { return parseLinkOrCommentAt(std::move(link), 0); }

void parser::takeBracketRun(TokType quote) {
  while (!Is(cur_->type, {TokType::RBrack, TokType::LBrack, TokType::RParen, TokType::LParen, TokType::NL,
                         TokType::Eof}) &&
         cur_->type != quote) {
    const bool escape = curTokenIs(TokType::Backslash);
    take();
    if (escape && !atLineEnd()) take();
  }
}

void parser::takeNakedLink() {
  take();
  take();
  while (!Is(cur_->type,
             {TokType::GT, TokType::RParen, TokType::Tab, TokType::Space, TokType::NL, TokType::LS, TokType::Eof})) {
    const bool escape = curTokenIs(TokType::Backslash);
    take();
    if (escape && !atLineEnd()) take();
  }
}

Ref<Link> parser::parseLinkAt(int depth) {
  if (curTokenIs(TokType::String) && peekTokenIs(TokType::Scheme)) {
    takeNakedLink();
    return MakeArenaRef<Link>(LinkNaked, "", Literal(), "");
  }
  if (curTokenIs(TokType::LT) && peekTokenIs(TokType::String)) {
    take();
    mark();
    Ref<Link> inner = parseLinkAt(depth + 1);
    pop();
    if (!inner || !curTokenIs(TokType::GT)) return nullptr;
    take();
    inner->SetLinkType(LinkPlain);
    return inner;
  }
  Ref<Link> link;  // made only when brackets follow
  if (curTokenIs(TokType::Bang) && peekTokenIs(TokType::LBrack)) {
    link = MakeArenaRef<Link>(LinkMedia, "", "", "");
    take();
  }
  if (curTokenIs(TokType::LBrack)) {
    if (!link) link = MakeArenaRef<Link>(LinkStandard, "", "", "");
    ElemRef r = parseLinkOrCommentAt(link, depth + 1);
    if (r && r->Kind() == ElemKind::Link) return As<Link>(r);
  }
  return nullptr;
}

ElemRef parser::parseLinkOrCommentAt(Ref<Link> link, int depth) {
  if (depth > kMaxLinkDepth) return nullptr;
  // Without a link given, one is made once a target follows: brackets
  // alone are an attribute.
  take();  // "["
  size_t tb = litSize(), te = tb;
  if (!curTokenIs(TokType::RBrack)) {
    if (atLineEnd()) return nullptr;
    mark();
    const bool escape = curTokenIs(TokType::Backslash);
    take();
    if (escape && !atLineEnd()) take();
    takeBracketRun(TokType::Eof);
    te = litSize();
    pop();
  }
  if (!curTokenIs(TokType::RBrack)) return nullptr;
  take();

  if (curTokenIs(TokType::LParen) && !peekTokenIs(TokType::RParen)) {
    take();
    mark();
    std::string target;
    bool inner = false;
    if (curTokenIs(TokType::String) && peekTokenIs(TokType::Scheme)) {
      // A naked link's target is its text: no element is needed for it.
      takeNakedLink();
      target = Literal();
      inner = true;
    } else if (Ref<Link> link2 = parseLinkAt(depth + 1)) {
      target = link2->TargetRef();
      inner = true;
    }
    pop();
    if (!inner && !curTokenIs(TokType::RBrack)) {
      if (atLineEnd()) return nullptr;
      const size_t b = litSize();
      mark();
      const bool escape = curTokenIs(TokType::Backslash);
      take();
      if (escape && !atLineEnd()) take();
      takeBracketRun(TokType::Eof);
      target = utf8(b, litSize());
      pop();
    }
    if (target.empty()) return nullptr;
    if (!link) link = MakeArenaRef<Link>(LinkStandard, "", "", "");
    link->SetTarget(std::move(target));
    link->SetText(utf8(tb, te));
    if (curTokenIs(TokType::Space)) {
      mark();
      take();
      if (curTokenIs(TokType::Apos) || curTokenIs(TokType::Quote)) {
        const TokType quote = cur_->type;
        const size_t b = litSize();
        mark();
        take();
        takeBracketRun(quote);
        if (!atLineEnd()) take();
        link->SetTitle(utf8(b, litSize()));
        pop();
      }
      pop();
    }
    if (!curTokenIs(TokType::RParen)) return nullptr;
    take();
    return link;
  }

  if (link && link->LinkType() != LinkStandard) return nullptr;
  // An attribute: "[key=value]" or "[key]".
  size_t eq = tb;
  while (eq < te && lit_[eq] != '=') ++eq;
  std::string key = utf8(tb, eq);
  std::string value = eq < te ? utf8(eq + 1, te) : std::string();
  return MakeArenaRef<Comment>("", std::move(key), std::move(value));
}

Ref<Code> parser::ParseCode() {
  const bool closed = cur_->closed;
  const size_t b = litSize();
  take();
  // A span left open at the end of its line is a stray backquote (as in
  // "d`Almeida"), not code.
  if (!closed) return nullptr;
  size_t s = b, e = litSize();
  const bool block = e - s > 3 && lit_[s] == '`' && lit_[s + 1] == '`' && lit_[s + 2] == '`';
  while (s < e && lit_[s] == '`') ++s;
  while (e > s && lit_[e - 1] == '`') --e;
  return MakeArenaRef<Code>(utf8(s, e), block ? CodeBlock : CodeInline);
}

ElemRef parser::ParseLineSeparator() {
  take();
  return LineSeparator();
}

std::vector<ElemRef> parser::ParseElems() {
  std::vector<ElemRef> elems;
  mark();
  while (ElemRef e = ParseElem()) {
    mark();
    elems.push_back(std::move(e));
  }
  return elems;
}

std::vector<ElemRef> parser::ParseMessageElems() {
  if (!curTokenIs(TokType::Tab)) return {};
  mark();
  append(cur_->lit);
  next();
  return ParseElems();
}

}  // namespace tessel
