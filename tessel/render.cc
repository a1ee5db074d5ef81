// Display renderings: the formatting hook of every element and of the post,
// FormatText and the expansion of tags and mentions.
//
// The HTML renderings (verbs 'h' and 'a') escape &, <, >, " and ' in every
// text that comes from a feed, in element text and in attribute values
// alike: a post is written by a stranger and shown on someone else's page,
// and unescaped it could carry markup and script into that page. Markdown,
// plain, compact and literal renderings write the texts as they are.
#include <string>
#include <string_view>

#include "tessel/ast.h"
#include "tessel/escape.h"
#include "tessel/markdown.h"
#include "types/uri.h"

namespace tessel {
namespace {

bool IsHTMLVerb(char verb) { return verb == 'h' || verb == 'a'; }

void WriteEscaped(FormatSink& s, std::string_view t) {
  EscapeHTML(t, [&](std::string_view piece) { s.Write(piece); });
}

// A feed chooses the targets of its mentions and tags. A script address in
// an href would run in the reader's page when clicked, so such a target is
// written as "#". Browsers ignore leading blanks and control characters and
// tabs or line feeds inside the scheme, so the test does too.
bool IsScriptURL(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && static_cast<unsigned char>(t[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < t.size() && t[i] != ':'; ++i) {
    const char c = t[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (scheme.size() == 16) return false;
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (i == t.size()) return false;
  return scheme == "javascript" || scheme == "vbscript" || scheme == "data";
}

// An href attribute value.
void WriteHref(FormatSink& s, std::string_view target) { WriteEscaped(s, IsScriptURL(target) ? "#" : target); }

// A text from a feed, escaped under the HTML verbs.
void WriteText(FormatSink& s, char verb, std::string_view t) {
  if (IsHTMLVerb(verb)) {
    WriteEscaped(s, t);
  } else {
    s.Write(t);
  }
}

// Hands the forms of the element operations FormatHTML and the like to a
// Writer. Rendering reports no errors, so neither does a failed write.
class WriterSink final : public FormatSink {
 public:
  explicit WriterSink(Writer& w) : w_(w) {}
  void Write(std::string_view s) override { (void)w_.Write(s); }
  bool Flag(char) const override { return false; }

 private:
  Writer& w_;
};

// ---- mention forms ----

void MentionText(FormatSink& s, char verb, char sigil, const MentionBase& m) {
  const std::string& name = m.Name();
  const std::string& target = m.Target();
  const std::string_view sg(&sigil, 1);
  if (!name.empty() && target.empty()) {
    s.Write(sg);
    WriteText(s, verb, name);
    // The domain as it stands: the text form does not derive it.
    const std::string& domain = m.DomainField();
    if (!domain.empty()) {
      s.Write("@");
      WriteText(s, verb, domain);
    }
  } else if (!target.empty()) {
    s.Write(sg);
    WriteText(s, verb, "<");
    if (!name.empty()) {
      WriteText(s, verb, name);
      s.Write(" ");
    }
    WriteText(s, verb, target);
    WriteText(s, verb, ">");
  }
}

void MentionMarkdown(FormatSink& s, const MentionBase& m) {
  const std::string& name = m.Name();
  const std::string& target = m.Target();
  if (!name.empty() && target.empty()) {
    s.Write("@");
    s.Write(name);
  } else if (!name.empty()) {
    s.Write("[@");
    s.Write(name);
    s.Write("](");
    s.Write(target);
    s.Write(")");
  } else if (!target.empty()) {
    s.Write("<");
    s.Write(target);
    s.Write(">");
  }
}

// With a target and no name the link shows the domain. The element keeps
// its empty name: a rendering does not change what later renderings show.
void MentionHTML(FormatSink& s, const MentionBase& m) {
  const std::string& domain = m.DomainField();
  const std::string& target = m.Target();
  if (!target.empty()) {
    const std::string& name = m.Name().empty() ? domain : m.Name();
    s.Write("<a href=\"");
    WriteHref(s, target);
    s.Write("\">@");
    WriteEscaped(s, name);
    if (!domain.empty()) {
      s.Write("<em>@");
      WriteEscaped(s, domain);
      s.Write("</em>");
    }
    s.Write("</a>");
    return;
  }
  s.Write("@");
  WriteEscaped(s, m.Name());
  if (!domain.empty()) {
    s.Write("<em>@");
    WriteEscaped(s, domain);
    s.Write("</em>");
  }
}

void MentionCompact(FormatSink& s, char sigil, const MentionBase& m) {
  if (m.Name().empty() || m.Target().empty()) return;
  s.Write(std::string_view(&sigil, 1));
  s.Write(m.Name());
  s.Write("@");
  s.Write(m.Domain());
}

void MentionHCard(FormatSink& s, const MentionBase& m) {
  s.Write("<span class=\"h-card\"><a href=\"");
  WriteHref(s, m.Target());
  s.Write("\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" target=\"_blank\">@<span>");
  WriteEscaped(s, m.Name());
  s.Write("</span></a></span>");
}

void FormatMention(FormatSink& s, char verb, char sigil, const MentionBase& m) {
  switch (verb) {
    case 'a': MentionHCard(s, m); break;
    case 'c': MentionCompact(s, sigil, m); break;
    case 'h': MentionHTML(s, m); break;
    case 'm': MentionMarkdown(s, m); break;
    default: MentionText(s, verb, sigil, m); break;
  }
}

// ---- tag forms ----

void TagText(FormatSink& s, char verb, const Tag& t) {
  const std::string tag = t.Text();
  const std::string target = t.Target();
  if (target.empty()) {
    s.Write("#");
    WriteText(s, verb, tag);
    return;
  }
  s.Write("#");
  WriteText(s, verb, "<");
  if (!tag.empty()) {
    WriteText(s, verb, tag);
    s.Write(" ");
  }
  WriteText(s, verb, target);
  WriteText(s, verb, ">");
}

void TagCompact(FormatSink& s, const Tag& t) {
  s.Write("#");
  s.Write(t.Text());
}

void TagMarkdown(FormatSink& s, const Tag& t) {
  const std::string tag = t.Text();
  const std::string target = t.Target();
  if (target.empty()) {
    s.Write("#");
    s.Write(tag);
    return;
  }
  s.Write("[");
  if (!tag.empty()) {
    s.Write("#");
    s.Write(tag);
  } else if (auto [url, err] = t.URL(); url) {
    s.Write(url->host);
    s.Write(url->path);
  } else {
    // A target that is no URL has no host and path to show: show it whole.
    s.Write(target);
  }
  s.Write("](");
  s.Write(target);
  s.Write(")");
}

void TagHTML(FormatSink& s, const Tag& t) {
  const std::string tag = t.Text();
  const std::string target = t.Target();
  if (target.empty()) {
    s.Write("#");
    WriteEscaped(s, tag);
    return;
  }
  s.Write("<a href=\"");
  WriteHref(s, target);
  s.Write("\">#");
  WriteEscaped(s, tag);
  s.Write("</a>");
}

// ---- FormatText's preparation of its copy ----

constexpr std::string_view kFeedFile = "/twtxt.txt";

bool IsLocalFeed(const types::FmtOpts& opts, std::string_view target) {
  return opts.IsLocalURL(target) && target.size() >= kFeedFile.size() &&
         target.substr(target.size() - kFeedFile.size()) == kFeedFile;
}

void PrepareMention(Mention& m, types::TwtTextFormat format, const types::FmtOpts& opts,
                    const types::NickForURLResolver* resolver) {
  if (m.DomainField().empty() && !m.Target().empty()) {
    if (IsLocalFeed(opts, m.Target())) {
      m.SetDomain(types::URIHost(opts.LocalURL()));
    } else if (auto url = m.URL()) {
      m.SetDomain(url->host);
    }
  }
  if (m.Name().empty() && !m.Target().empty() && resolver) m.SetName(resolver->NickForURL(m.Target()));
  if (m.Name().empty()) m.SetName(m.DomainField());
  switch (format) {
    case types::TextFormatMarkdown:
    case types::TextFormatHTML:
      if (IsLocalFeed(opts, m.Target())) {
        m.SetTarget(opts.UserURL(m.Target()));
      } else if (!m.Target().empty()) {
        m.SetTarget(opts.ExternalURL(m.Name(), m.Target()));
      }
      break;
    case types::TextFormatPlain: m.SetTarget(std::string()); break;
    default: break;
  }
}

}  // namespace

// ---- elements ----

void Text::Format(FormatSink& sink, char verb) const {
  if (verb == 'c') {
    sink.Write(StripMarkdown(lit_));
    return;
  }
  WriteText(sink, verb, lit_);
}

void lineSeparator::Format(FormatSink& sink, char verb) const { sink.Write(verb == 'l' ? "\u2028" : "\n"); }

void Mention::Format(FormatSink& sink, char verb) const { FormatMention(sink, verb, '@', *this); }

void BangMention::Format(FormatSink& sink, char verb) const { FormatMention(sink, verb, '!', *this); }

void MentionBase::FormatText(Writer& w) const {
  WriterSink s(w);
  Format(s, 't');
}
void MentionBase::FormatMarkdown(Writer& w) const {
  WriterSink s(w);
  Format(s, 'm');
}
void MentionBase::FormatHTML(Writer& w) const {
  WriterSink s(w);
  Format(s, 'h');
}
void MentionBase::FormatAS(Writer& w) const {
  WriterSink s(w);
  Format(s, 'a');
}
void MentionBase::FormatCompact(Writer& w) const {
  WriterSink s(w);
  Format(s, 'c');
}

void Tag::Format(FormatSink& sink, char verb) const {
  switch (verb) {
    case 'a':
    case 'l':
    case 't': TagText(sink, verb, *this); break;
    case 'h': TagHTML(sink, *this); break;
    case 'm': TagMarkdown(sink, *this); break;
    default: TagCompact(sink, *this); break;
  }
}

void Tag::FormatText(Writer& w) const {
  WriterSink s(w);
  Format(s, 't');
}
void Tag::FormatMarkdown(Writer& w) const {
  WriterSink s(w);
  Format(s, 'm');
}
void Tag::FormatHTML(Writer& w) const {
  WriterSink s(w);
  Format(s, 'h');
}
void Tag::FormatAS(Writer& w) const {
  WriterSink s(w);
  Format(s, 'a');
}
void Tag::FormatCompact(Writer& w) const {
  WriterSink s(w);
  Format(s, 'c');
}

void Subject::Format(FormatSink& sink, char verb) const {
  if (sink.Flag('-')) return;
  sink.Write("(");
  if (tag_) {
    tag_->Format(sink, verb);
  } else {
    WriteText(sink, verb, SubjectText());
  }
  sink.Write(")");
}

void Link::Format(FormatSink& sink, char verb) const {
  if (verb == 'c' || verb == 't') {
    // A bare address, one in angle brackets and an image without alternative
    // text have no text to show: their address stands in, or it would vanish.
    sink.Write(text_.empty() ? target_ : text_);
    return;
  }
  std::string s;
  AppendLiteral(s);
  WriteText(sink, verb, s);
}

void Code::Format(FormatSink& sink, char verb) const {
  if (verb == 'l') {
    std::string s;
    AppendLiteral(s);
    sink.Write(s);
    return;
  }
  WriteText(sink, verb, String());
}

void Code::FormatMarkdown(Writer& w) const { (void)w.Write(String()); }

void Comment::Format(FormatSink& sink, char verb) const { WriteText(sink, verb, BracketForm()); }

// ---- the post ----

void Twt::Format(FormatSink& sink, char verb) const {
  settle();
  if (sink.Flag('+') || sink.Flag('#')) {
    if (dt_) WriteText(sink, verb, dt_->Literal());
    sink.Write("\t");
  }
  for (const auto& e : msg_) e->Format(sink, verb);
}

std::string Twt::FormatTwt() const {
  StringSink sink("+");
  Format(sink, 't');
  sink.out.push_back('\n');
  return std::move(sink.out);
}

std::string Twt::FormatText(types::TwtTextFormat format, const types::FmtOpts* opts) const {
  auto copy = CloneTwt();
  copy->ExpandMentions(opts, nullptr);
  copy->ExpandTags(opts);
  if (opts) {
    if (format == types::TextFormatPlain)
      for (const auto& t : copy->TagElems()) t->SetTarget(std::string());
    const auto* resolver = dynamic_cast<const types::NickForURLResolver*>(opts);
    for (const auto& m : copy->MentionElems()) PrepareMention(*m, format, *opts, resolver);
  }
  char verb = 'l';
  std::string_view flags;
  switch (format) {
    case types::TextFormatMarkdown: verb = 'm'; break;
    case types::TextFormatAS: verb = 'a', flags = "-"; break;
    case types::TextFormatHTML: verb = 'h', flags = "-"; break;
    case types::TextFormatPlain: verb = 't'; break;
    default: break;
  }
  StringSink sink(flags);
  for (const auto& e : copy->Elems()) e->Format(sink, verb);
  return std::move(sink.out);
}

void Twt::ExpandTags(const types::FmtOpts* opts) {
  if (!opts) return;
  for (const auto& t : TagElems())
    if (t->Target().empty()) t->SetTarget(opts->URLForTag(t->Text()));
}

void Twt::ExpandMentions(const types::FmtOpts* opts, const types::FeedLookup* lookup) {
  const auto* resolver = dynamic_cast<const types::NickForURLResolver*>(opts);
  // A repeat of the mention before it may be that very record (the parser
  // shares them): it is rewritten once, as each copy would be.
  const Mention* previous = nullptr;
  for (const auto& m : MentionElems()) {
    if (m.get() == previous) continue;
    previous = m.get();
    if (lookup && m->Target().empty()) {
      types::Twter found = lookup->Lookup(m->Name() + "@" + m->DomainField());
      if (found.IsZero()) found = lookup->Lookup(m->Name());
      if (!found.IsZero()) {
        if (const size_t at = found.Nick.find('@'); at != std::string::npos) {
          m->SetName(found.Nick.substr(0, at));
          m->SetDomain(found.Nick.substr(at + 1));
        } else {
          m->SetName(found.Nick);
        }
        m->SetTarget(found.URI);
      } else if (m->Name().empty()) {
        m->SetDomain(std::string());
      } else if (opts) {
        m->SetTarget(opts->URLForUser(m->Name()));
      }
    }
    if (m->Name().empty() && !m->Target().empty() && resolver) m->SetName(resolver->NickForURL(m->Target()));
  }
}

}  // namespace tessel
