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
// registers the post types with the snapshot serialiser. Idempotent and
// safe to call from several threads. The reading calls below and the
// codecs call it themselves; a program calls it before using the factory
// directly (types::CurrentTwtManager, types::DecodeJSON).
//
// Threads: the library splits large work (reading a registry text, writing
// one, the codecs) over threads it starts and joins within the call, by
// default one per hardware thread and never more than 16. SetThreads
// (tessel/codec.h) sets the default for the process; the calls that split
// work take a thread count of their own too (1: the calling thread alone).
// Small inputs stay on the calling thread.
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

// Reads one author's twtxt feed from `r` to its end, on the calling thread.
// `twter` (may be null: a new record) is completed from the feed's
// metadata (see types::Twter) and shared by every post of the file. Bad
// lines are dropped. The error "erroneous feed detected" when twter->URI
// is set and is not a valid address (logged, see SetLogSink), or when the
// feed has twt lines and none of them reads; in that case its Cause()
// reads "line N: " and the parser's first error (N counts the feed's lines
// from 1). The reader's error when reading fails.
Result<Ref<tesselFile>> ParseTessel(Reader& r, Ref<types::Twter> twter);

// Reads one twt line (timestamp, tab, message; no line feed) by `twter`
// (may be null). An empty line gives the empty post (types::NilTwt); a
// line that is not a twt, an error.
Result<Ref<types::Twt>> ParseLine(std::string_view line, Ref<types::Twter> twter);

// Reads the message part of a twt into elements; the parser's error when
// it records one.
Result<std::vector<ElemRef>> ParseText(std::string_view text);

}  // namespace tessel
