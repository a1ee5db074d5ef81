#include "tessel/registry_line.h"

#include "tessel/lexer.h"
#include "tessel/parser.h"

namespace tessel {

Error ReadRegistryLines(Reader& r, int64_t offset, RegistryLines& out, std::string_view text,
                        parallel::AuthorPool* pool) {
  lexer l(r);
  l.SetRegistryMode(true);
  parser p(l);
  p.SetKeepErrors(false);
  p.SetPendingText(text);
  RegistryAuthors authors(pool);
  while (!p.IsEOF()) {
    ParsedLine line = p.ParseRegistryLine(authors);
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
  return l.Err();
}

}  // namespace tessel
