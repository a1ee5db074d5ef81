// FormatHTMLPage: a copy of the post made ready for the Markdown renderer,
// its Markdown rendering through md4c-html, and a last pass over the
// addresses md4c wrote.
#include "tessel/html.h"

#include <md4c-html.h>

#include <cstdint>
#include <cstring>

#include "tessel/escape.h"

namespace tessel {
namespace {

constexpr std::string_view kSafeSchemes = "http https mailto gemini gopher ftp ftps irc ircs xmpp tel";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSchemeChar(char c, bool first) {
  const char l = Lower(c);
  if (l >= 'a' && l <= 'z') return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

// Whether `target` written between angle brackets is a Markdown autolink:
// a scheme of 2 to 32 characters, a colon, and no blank, control character
// or angle bracket.
bool IsAutolink(std::string_view target) {
  size_t i = 0;
  while (i < target.size() && i < 33 && IsSchemeChar(target[i], i == 0)) ++i;
  if (i < 2 || i > 32 || i == target.size() || target[i] != ':') return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>') return false;
  return true;
}

// The post to render: the subject left out with the blanks after it, the
// message's leading blanks dropped, line separators made hard breaks, naked
// addresses made autolinks, and a mention that names no target written as
// its name and domain (the Markdown rendering would show the name alone).
// The elements are clones: appending text merges it into the text before.
Ref<Twt> PageCopy(const Twt& twt) {
  auto copy = MakeRef<Twt>(twt.TwterRef());
  copy->SetTimestamp(twt.Timestamp());
  bool trim = true;  // at the message's start or just after the subject
  for (const ElemRef& e : twt.Elems()) {
    ElemRef out;
    switch (e->Kind()) {
      case ElemKind::Subject: trim = true; continue;
      case ElemKind::Text: {
        if (!trim) break;
        const std::string& lit = static_cast<const Text&>(*e).Lit();
        size_t b = 0;
        while (b < lit.size() && IsBlank(lit[b])) ++b;
        if (b == lit.size()) continue;  // blanks only: the next element may be the subject
        out = NewText(lit.substr(b));
        break;
      }
      case ElemKind::Link: {
        const auto& link = static_cast<const Link&>(*e);
        if (!link.IsNaked() || !IsAutolink(link.TargetRef())) break;
        auto plain = As<Link>(e->Clone());
        plain->SetLinkType(LinkPlain);
        out = std::move(plain);
        break;
      }
      case ElemKind::Mention:
      case ElemKind::BangMention: {
        const auto& m = dynamic_cast<const MentionBase&>(*e);
        if (!m.Target().empty() || m.DomainField().empty() || m.Name().empty()) break;
        const char* sigil = e->Kind() == ElemKind::BangMention ? "!" : "@";
        out = NewText(sigil + m.Name() + "@" + m.DomainField());
        break;
      }
      case ElemKind::LineSeparator:
        // Two blanks at a line's end make its line feed a hard break.
        copy->append(NewText("  "));
        break;
      default: break;
    }
    trim = false;
    copy->append(out ? std::move(out) : e->Clone());
  }
  return copy;
}

void AppendOutput(const MD_CHAR* text, MD_SIZE size, void* out) {
  static_cast<std::string*>(out)->append(text, size);
}

// Rewrites to "#" every href and src value that IsSafeURL refuses. md4c
// escapes '"' in text and attribute values alike, so `href="` and `src="`
// occur in its output only as the attributes themselves.
std::string SafeAddresses(std::string html) {
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t href = html.find(" href=\"", from), src = html.find(" src=\"", from);
    const size_t at = href < src ? href : src;
    if (at == std::string::npos) break;
    const size_t b = at + (at == href ? std::strlen(" href=\"") : std::strlen(" src=\""));
    size_t e = html.find('"', b);
    if (e == std::string::npos) e = html.size();
    out.append(html, from, b - from);
    const std::string_view value = std::string_view(html).substr(b, e - b);
    if (IsSafeURL(value)) {
      out.append(value);
    } else {
      out.push_back('#');
    }
    from = e;
  }
  if (from == 0) return html;
  out.append(html, from);
  return out;
}

}  // namespace

std::string_view SafeURLSchemes() { return kSafeSchemes; }

bool IsSafeURL(std::string_view url) {
  const size_t stop = url.find_first_of(":/?#&");
  if (stop == std::string_view::npos || url[stop] == '/' || url[stop] == '?' || url[stop] == '#') return true;
  // A character reference could spell the colon of a scheme.
  if (url[stop] == '&') return false;
  std::string scheme(url.substr(0, stop));
  for (char& c : scheme) c = Lower(c);
  for (std::string_view rest = kSafeSchemes; !rest.empty();) {
    const size_t blank = rest.find(' ');
    if (rest.substr(0, blank) == scheme) return true;
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return false;
}

void AppendEscapedHTML(std::string& out, std::string_view text) {
  EscapeHTML(text, [&](std::string_view piece) { out.append(piece); });
}

Result<std::string> FormatHTMLPage(const Twt& twt, const types::FmtOpts* opts) {
  const std::string md = PageCopy(twt)->FormatText(types::TextFormatMarkdown, opts);
  constexpr unsigned kFlags =
      MD_FLAG_NOHTML | MD_FLAG_PERMISSIVEURLAUTOLINKS | MD_FLAG_STRIKETHROUGH | MD_FLAG_TABLES;
  if (md.size() > UINT32_MAX) return Error("html rendering: the message is too long");
  std::string html;
  html.reserve(md.size() + md.size() / 2 + 16);
  if (md_html(md.data(), static_cast<MD_SIZE>(md.size()), AppendOutput, &html, kFlags, 0) != 0)
    return Error("html rendering: the markdown renderer failed");
  return SafeAddresses(std::move(html));
}

}  // namespace tessel
