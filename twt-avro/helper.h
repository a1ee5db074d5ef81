// The "avro" registry codec: one bare Avro binary datum of the registry
// record, and the conversions between posts and post records.
#pragma once

#include <string>
#include <string_view>

#include "tessel/registry.h"
#include "twt-avro/gen.h"
#include "types/io.h"

namespace tessel::avro {

// Start-up of the codec: parses the schema texts (a text that fails to parse
// stops the process with the parser's message). Idempotent.
void Init();

// The registry in this encoding; an error and no bytes when it cannot be
// encoded (a post that is not one of the library's posts).
Result<std::string> EncodeRegistry(const TwtRegistry& registry);
// The same bytes and errors, from a registry given up to be consumed: each
// post is reset once encoded, so that the model shrinks while the output
// grows. Afterwards the registry holds its authors and preamble and no post.
Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry);

// The registry these bytes encode; an error and no registry for bad input.
Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data);
// The same registry; meanwhile `done` (when set) is told of stretches of the
// posts array, each once, that the reader has turned into posts, from
// whichever thread read them (so it must be safe to call from several at
// once). The author list and the preamble that follow are not told of.
Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data, const DoneWith& done);

// The record of a post. An absent post gives empty strings, zero numbers and
// an empty message; a post without timestamp is stamped with the zero
// instant.
avro::Twt FromTessel(const Ref<tessel::Twt>& post);
// The record of a post of the shared interface. A post that is not one of
// the library's posts keeps its author and time and has an empty message.
avro::Twt FromTwt(const Ref<types::Twt>& post);

// The post a record describes: its author, its instant in a fixed zone named
// CreatedZone lying CreatedOffset seconds east of UTC (written in RFC 3339
// form with whole seconds), and its elements.
Ref<tessel::Twt> ToTessel(const avro::Twt& record);
Ref<types::Twt> ToTwt(const avro::Twt& record);

namespace detail {
// The registry writer and reader with the posts split into ranges of about
// `grain` posts handled on several threads (0: all on the calling thread).
// The bytes, the registry and the errors are the same for every grain; the
// functions above choose it by the size of the work.
Result<std::string> EncodeRegistry(const TwtRegistry& registry, size_t grain);
Result<std::string> EncodeRegistryReleasing(tesselRegistry& registry, size_t grain);
Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data, size_t grain, const DoneWith& done = {});
}  // namespace detail

}  // namespace tessel::avro
