// Reading the lines of a registry text: comment lines, and twt lines of
// nick, URL, timestamp and message, each author's lines sharing one record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessel/ast.h"
#include "tessel/authors.h"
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

}  // namespace tessel
