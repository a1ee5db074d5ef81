// Entry points that turn text into the model, and the library's start-up.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "tessel/ast.h"
#include "tessel/registry.h"
#include "types/io.h"

namespace tessel {

// Installs the library's post factory as the process-wide TwtManager and
// registers the post types with the snapshot serialiser. Idempotent; every
// entry point that needs it calls it.
void Init();

// Reads a registry text. Bad lines are dropped; the error is set only when
// reading the stream itself failed.
Result<Ref<tesselRegistry>> ParseRegistry(Reader& r);

// Reads a registry text held whole in memory: the same registry as
// ParseRegistry over a StringReader of `text`, read in pieces of whole
// lines on up to `threads` threads (0: the library's default) when the
// text is large. When `done` is set it is told of each stretch of `text`
// read through, each stretch once, from the reading threads, several at
// once.
Result<Ref<tesselRegistry>> ParseRegistryText(std::string_view text, const DoneWith& done = {},
                                              unsigned threads = 0);

// Builds the elements of every post of `reg` that still holds the line it
// was read from (see KeptLine), on up to `threads` threads (0: the
// library's default): for a writer that reads every post's elements, more
// than once or one post at a time.
void BuildElements(const TwtRegistry& reg, unsigned threads = 0);

namespace detail {
// ParseRegistryText with pieces of about `grain` bytes (0: one piece per
// thread, within bounds set by the text's size; tests use tiny ones to cut
// between every few lines).
Result<Ref<tesselRegistry>> ParseRegistryText(std::string_view text, size_t grain, const DoneWith& done = {},
                                              unsigned threads = 0);
}  // namespace detail

// Where the library's log entries go. Feed reading logs one kind of entry,
// at error level: "error bad twter url <url> error="<why>"". By default it
// goes to standard error through the library's own logger (with its time
// and level). SetLogSink hands each entry's message to `sink` instead, from
// the thread that logs it (so it must be safe to call from several at
// once); an empty `sink` silences the entries. ResetLogSink restores the
// default. Either may be called at any time.
using LogSink = std::function<void(std::string_view message)>;
void SetLogSink(LogSink sink);
void ResetLogSink();

// Reads one author's twtxt feed; `twter` (may be absent) is completed from
// the feed's metadata. A feed with twt lines of which none reads is refused
// with "erroneous feed detected", whose Cause() reads "line N: " and the
// parser's first error (N counts the feed's lines from 1).
Result<Ref<tesselFile>> ParseTessel(Reader& r, Ref<types::Twter> twter);

// Reads one twt line.
Result<Ref<types::Twt>> ParseLine(std::string_view line, Ref<types::Twter> twter);

// Reads the message part of a twt into elements.
Result<std::vector<ElemRef>> ParseText(std::string_view text);

}  // namespace tessel
