// Display renderings: the formatting hook of every element and of the post.
#include <string>
#include <string_view>

#include "tessel/ast.h"

namespace tessel {
namespace {

// ---- mention forms ----

void MentionText(FormatSink& s, char sigil, const MentionBase& m) {
  const std::string& name = m.Name();
  const std::string& target = m.Target();
  const std::string_view sg(&sigil, 1);
  if (!name.empty() && target.empty()) {
    s.Write(sg);
    s.Write(name);
    // The domain as it stands: the text form does not derive it.
    const std::string& domain = m.DomainField();
    if (!domain.empty()) {
      s.Write("@");
      s.Write(domain);
    }
  } else if (!target.empty()) {
    s.Write(sg);
    s.Write("<");
    if (!name.empty()) {
      s.Write(name);
      s.Write(" ");
    }
    s.Write(target);
    s.Write(">");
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

void MentionHTML(FormatSink& s, const MentionBase& m) {
  const std::string& domain = m.DomainField();
  const std::string& target = m.Target();
  if (!target.empty()) {
    const std::string& name = m.Name().empty() ? domain : m.Name();
    s.Write("<a href=\"");
    s.Write(target);
    s.Write("\">@");
    s.Write(name);
    if (!domain.empty()) {
      s.Write("<em>@");
      s.Write(domain);
      s.Write("</em>");
    }
    s.Write("</a>");
    return;
  }
  s.Write("@");
  s.Write(m.Name());
  if (!domain.empty()) {
    s.Write("<em>@");
    s.Write(domain);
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
  s.Write(m.Target());
  s.Write("\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" target=\"_blank\">@<span>");
  s.Write(m.Name());
  s.Write("</span></a></span>");
}

void FormatMention(FormatSink& s, char verb, char sigil, const MentionBase& m) {
  switch (verb) {
    case 'a': MentionHCard(s, m); break;
    case 'c': MentionCompact(s, sigil, m); break;
    case 'h': MentionHTML(s, m); break;
    case 'm': MentionMarkdown(s, m); break;
    default: MentionText(s, sigil, m); break;
  }
}

// ---- tag forms ----

void TagText(FormatSink& s, const Tag& t) {
  const std::string tag = t.Text();
  const std::string target = t.Target();
  if (target.empty()) {
    s.Write("#");
    s.Write(tag);
    return;
  }
  s.Write("#<");
  if (!tag.empty()) {
    s.Write(tag);
    s.Write(" ");
  }
  s.Write(target);
  s.Write(">");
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
    s.Write(tag);
    return;
  }
  s.Write("<a href=\"");
  s.Write(target);
  s.Write("\">#");
  s.Write(tag);
  s.Write("</a>");
}

}  // namespace

void Text::Format(FormatSink& sink, char /*verb*/) const { sink.Write(lit_); }

void lineSeparator::Format(FormatSink& sink, char verb) const { sink.Write(verb == 'l' ? "\u2028" : "\n"); }

void Mention::Format(FormatSink& sink, char verb) const { FormatMention(sink, verb, '@', *this); }

void BangMention::Format(FormatSink& sink, char verb) const { FormatMention(sink, verb, '!', *this); }

void Tag::Format(FormatSink& sink, char verb) const {
  switch (verb) {
    case 'a':
    case 'l':
    case 't': TagText(sink, *this); break;
    case 'h': TagHTML(sink, *this); break;
    case 'm': TagMarkdown(sink, *this); break;
    default: TagCompact(sink, *this); break;
  }
}

void Subject::Format(FormatSink& sink, char verb) const {
  if (sink.Flag('-')) return;
  sink.Write("(");
  if (tag_) {
    tag_->Format(sink, verb);
  } else {
    sink.Write(subject_);
  }
  sink.Write(")");
}

void Link::Format(FormatSink& sink, char verb) const {
  if (verb == 'c' || verb == 't') {
    sink.Write(text_);
    return;
  }
  std::string s;
  AppendLiteral(s);
  sink.Write(s);
}

void Code::Format(FormatSink& sink, char verb) const {
  if (verb == 'l') {
    std::string s;
    AppendLiteral(s);
    sink.Write(s);
    return;
  }
  sink.Write(String());
}

void Comment::Format(FormatSink& sink, char /*verb*/) const { sink.Write(BracketForm()); }

// ---- the post ----

void Twt::Format(FormatSink& sink, char verb) const {
  if (sink.Flag('+') || sink.Flag('#')) {
    if (dt_) sink.Write(dt_->Literal());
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
  for (const auto& t : tags_)
    if (t->Target().empty()) t->SetTarget(opts->URLForTag(t->Text()));
}

void Twt::ExpandMentions(const types::FmtOpts* opts, const types::FeedLookup* lookup) {
  const auto* resolver = dynamic_cast<const types::NickForURLResolver*>(opts);
  for (const auto& m : mentions_) {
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
