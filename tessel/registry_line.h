// Reading the lines of a registry text: comment lines, and twt lines of
// nick, URL, timestamp and message, each author's lines sharing one record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessel/ast.h"
#include "tessel/authors.h"
#include "tessel/done_teller.h"
#include "types/error.h"
#include "types/io.h"

namespace tessel {

// What the registry reader gathers from a run of whole lines.
struct RegistryLines {
  Comments comments;
  types::Twts twts;
  // The author record of every twt that is the first of its record, in
  // the order of those twts.
  std::vector<Ref<types::Twter>> firstAuthors;
};

// Reads registry lines to the end of `r`; bad lines are dropped. `offset`
// is where `r` starts in the whole text, added to the posts' file
// positions. Every line stands alone: the lexer and parser begin each line
// afresh, and only the author records (keyed by nick and URL) outlive a
// line, so a text cut just after a line feed reads piece by piece as it
// reads whole when the pieces share their author records.
// `text`, when given, is what `r` reads: the posts then keep their lines
// and build their elements on first need (KeptLine).
// With `pool`, the author records are the pool's.
Error ReadRegistryLines(Reader& r, int64_t offset, RegistryLines& out, std::string_view text = {},
                        parallel::AuthorPool* pool = nullptr);

// Reads the lines of `text`, a piece of a registry text in memory that
// starts at `offset` in the whole and just after a line feed (or at the
// start), into `out`: the same lines, posts, file positions, kept lines
// and author records as ReadRegistryLines over a reader of `text` with
// `text` given. Tells `told` (the piece's range of the whole text) of the
// bytes read through as it goes, and of all of them at the end.
//
// A twt line of the usual shape (two columns of well-formed UTF-8, a
// timestamp written the usual way, a message without tab or NUL, a line
// feed) is read straight from its bytes: it keeps its line whatever the
// message holds, so the lexer has nothing to do there. Every other line
// goes to the lexer and parser on its own.
void ReadRegistryText(std::string_view text, int64_t offset, RegistryLines& out,
                      parallel::DoneTeller::Range& told, parallel::AuthorPool* pool = nullptr);

}  // namespace tessel
