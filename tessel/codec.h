// One registry encoding as a program uses it: its name, how to read it into
// the model and how to write the model in it. The converter, the tests and
// the benchmarks all go through this description, so every format is driven
// the same way and a new one is one more row of the table (see codec_table.h at
// the top of the tree).
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tessel/registry.h"
#include "types/io.h"

namespace tessel {

// How a codec may go about one call. Every field has one meaning for every
// codec; the defaults give the codec's own choices, and no choice changes
// the bytes, the model or the error a call gives.
struct CodecOptions {
  // Threads the call may use, the calling thread included (1: the calling
  // thread alone). 0: the library's default (see SetThreads).
  unsigned threads = 0;
  // The size of one range when the work is split for the threads: posts
  // per range where a codec splits posts, bytes of input per range where
  // it splits its input. 0: chosen by the size of the work. Tests use tiny
  // ranges to show that the output does not depend on them.
  size_t postsPerRange = 0;
  size_t bytesPerRange = 0;
  // The caller gives the registry up to the encoder: when the registry is
  // the library's own (TwtRegistry::AsModel), the encoder may reset each
  // post once it is encoded, so that the model shrinks while the output
  // grows. Afterwards, and after an error too, its posts may be gone.
  bool release = false;
  // When set, a decoder tells it of stretches of its input whose contents
  // are in the model and that it will not read again, each byte once at
  // most, from whichever of its threads read them (so it must be safe to
  // call from several at once).
  DoneWith consumed;
};

struct Codec {
  // The format's name on the command line: "txt", "pb", "fbs", "avro".
  std::string_view name;
  // The registry these bytes encode; an error and no registry for input
  // that cannot be decoded (the text reader drops bad lines instead). The
  // registry keeps copies of what it needs: `bytes` may go once the call
  // returns.
  Result<Ref<TwtRegistry>> (*decode)(std::string_view bytes, const CodecOptions& options) = nullptr;
  // The same from a stream read to its end: every codec gathers it and
  // decodes the bytes (see ReadWhole).
  Result<Ref<TwtRegistry>> (*read)(Reader& in, const CodecOptions& options) = nullptr;
  // Writes the registry in this encoding. Nothing is written when the
  // registry cannot be encoded; a failed write stops the rest. Without
  // `options.release` the registry is only read.
  Error (*encode)(TwtRegistry& registry, Writer& out, const CodecOptions& options) = nullptr;

  // A row without functions names a format this build does not include.
  bool Available() const { return decode && read && encode; }
};

// "<format>: out of memory while reading the registry" (or writing it).
Error OutOfMemoryError(std::string_view format, bool writing);

namespace detail {
// A codec's name as a template argument.
template <size_t N>
struct CodecName {
  char text[N];
  constexpr CodecName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return {text, N - 1}; }
};
}  // namespace detail

// The row of a codec whose functions are `Decode`, `Read` and `Encode`,
// each called so that a failed allocation, on the calling thread or on any
// thread the call runs (the shared module hands their exceptions on), ends
// the call with OutOfMemoryError instead of an exception: what was built
// by then is freed on the way out, and nothing is written.
template <detail::CodecName Name, Result<Ref<TwtRegistry>> (*Decode)(std::string_view, const CodecOptions&),
          Result<Ref<TwtRegistry>> (*Read)(Reader&, const CodecOptions&),
          Error (*Encode)(TwtRegistry&, Writer&, const CodecOptions&)>
constexpr Codec MakeCodec() {
  return {
      Name.view(),
      [](std::string_view bytes, const CodecOptions& options) -> Result<Ref<TwtRegistry>> {
        try {
          return Decode(bytes, options);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {  // a size beyond any allocation
        }
        return OutOfMemoryError(Name.view(), false);
      },
      [](Reader& in, const CodecOptions& options) -> Result<Ref<TwtRegistry>> {
        try {
          return Read(in, options);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        return OutOfMemoryError(Name.view(), false);
      },
      [](TwtRegistry& registry, Writer& out, const CodecOptions& options) -> Error {
        try {
          return Encode(registry, out, options);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        return OutOfMemoryError(Name.view(), true);
      },
  };
}

// Every writer, the text writer and the three codecs alike, encodes the
// library's own post records only (types::Twt::AsRecord): a post of any
// other implementation, or an absent one, is refused with this error,
// which names the format and the post (`index` counts from 0, the text
// from 1), and nothing is written. Convert a caller's posts first (for
// instance ParseLine of their twtxt line).
Error ForeignPostError(std::string_view format, size_t index);

// The registry text: comment lines, a blank line, then one line per post.
extern const Codec kTextCodec;

// Codec::read for a codec that decodes whole byte sequences: the stream
// gathered, then decoded. The gathered bytes are its own, so
// `options.consumed` is told of none of them.
template <Result<Ref<TwtRegistry>> (*Decode)(std::string_view, const CodecOptions&)>
Result<Ref<TwtRegistry>> ReadWhole(Reader& in, const CodecOptions& options) {
  auto bytes = ReadAll(in);
  if (!bytes.ok()) return bytes.error();
  CodecOptions own = options;
  own.consumed = nullptr;
  return Decode(bytes.value(), own);
}

// The bytes `codec` writes for `registry`, gathered in memory; the
// registry is only read (`options.release` is ignored).
Result<std::string> EncodeToString(const Codec& codec, const TwtRegistry& registry, CodecOptions options = {});

// The library's default number of threads for the work it splits, for
// every call that is not given a number of its own: `n` from 1 up (1:
// everything on the calling thread), or 0 for the machine's hardware
// threads. Never more than 16 are used. Set it before starting work that
// reads it. The library reads no environment variable; the command-line
// tools take the number from TESSEL_THREADS.
void SetThreads(unsigned n);

}  // namespace tessel
