#include "tessel/kept_line.h"

#include "tessel/lexer.h"
#include "tessel/parser.h"
#include "types/utf8.h"

namespace tessel {

void KeptLine::Keep(Twt& twt, std::string_view line, size_t stampLen) {
  if (stampLen > line.size() || stampLen > UINT16_MAX) stampLen = 0;
  twt.Keep(KeptMessage::Make<KeptLine>({kFrame, line, "\n"}, static_cast<uint16_t>(stampLen)));
}

Ref<Twt> KeptLine::Build() const { return ReadFramedLine(Bytes()); }

bool KeptLine::WritesBackAs(std::string_view& text) const {
  // The line is the timestamp, a tab and a message that holds no tab.
  const std::string_view framed = Bytes();
  // With the timestamp kept, the tab is right after it.
  size_t tab = kFrame.size() + Aux();
  if (Aux() == 0 || tab >= framed.size() || framed[tab] != '\t') tab = framed.find('\t', kFrame.size());
  if (tab == std::string_view::npos || framed.size() < tab + 2) return false;
  const std::string_view message = framed.substr(tab + 1, framed.size() - tab - 2);
  if (!utf8::Valid(message)) return false;
  text = message;
  return true;
}

namespace {

// A lexer and parser that read one kept line after another on a thread:
// making them for every line cost more than reading most lines.
struct LineReader {
  lexer l{std::string_view()};
  parser p{l};
  bool busy = false;
};

// A registry line with no author record to look up: the post keeps its own.
Ref<Twt> ReadFramed(lexer& l, parser& p, std::string_view framed) {
  l.Reset(framed);
  l.SetRegistryMode(true);
  p.Reset(false);
  p.SetKeepErrors(false);
  return p.ParseFramedTwt();
}

}  // namespace

Ref<Twt> ReadFramedLine(std::string_view framed) {
  thread_local LineReader kept;
  if (kept.busy) {
    // Reached while that one reads (nothing does so now): one of its own.
    lexer l(framed);
    parser p(l);
    return ReadFramed(l, p, framed);
  }
  struct Hold {
    LineReader& r;
    explicit Hold(LineReader& lr) : r(lr) { r.busy = true; }
    ~Hold() {
      // A long line leaves no more storage behind than an ordinary one.
      r.p.Trim();
      r.busy = false;
    }
  } hold(kept);
  return ReadFramed(kept.l, kept.p, framed);
}

}  // namespace tessel
