#include "tessel/codec.h"

#include "tessel/parallel.h"
#include "tessel/tessel.h"

namespace tessel {

namespace {

Result<Ref<TwtRegistry>> DecodeText(std::string_view bytes, const CodecOptions& options) {
  auto reg = detail::ParseRegistryText(bytes, options.bytesPerRange, options.consumed, options.threads);
  if (!reg.ok()) return reg.error();
  return Ref<TwtRegistry>(std::move(reg).value());
}

Error EncodeText(TwtRegistry& registry, Writer& out, const CodecOptions& options) {
  BufferedWriter buffered(out);
  const tesselRegistry* model = registry.AsModel();
  const WriteResult r = model ? detail::WriteRegistryText(*model, buffered, options.postsPerRange, options.threads)
                              : registry.WriteTo(buffered);
  if (r.err) return r.err;
  return buffered.Flush();
}

}  // namespace

// A stream is gathered and read as the bytes are: in pieces on the threads,
// each post keeping its line until its elements are asked for, which
// reading line by line from the stream cannot do.
const Codec kTextCodec = MakeCodec<"txt", DecodeText, ReadWhole<DecodeText>, EncodeText>();

Result<std::string> EncodeToString(const Codec& codec, const TwtRegistry& registry, CodecOptions options) {
  options.release = false;
  StringWriter out;
  // Without release an encoder only reads the registry.
  if (Error e = codec.encode(const_cast<TwtRegistry&>(registry), out, options)) return e;
  return std::move(out.out);
}

Error OutOfMemoryError(std::string_view format, bool writing) {
  return Error(std::string(format) + ": out of memory while " + (writing ? "writing" : "reading") + " the registry");
}

Error ForeignPostError(std::string_view format, size_t index) {
  return Error(std::string(format) + ": post " + std::to_string(index + 1) +
               " is not a tessel post; it cannot be encoded");
}

void SetThreads(unsigned n) { parallel::SetDefaultThreads(n); }

}  // namespace tessel
