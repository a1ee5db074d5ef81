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

// The registry in this encoding, with the codec's own choices (see kCodec
// in codec.h for the options); an error and no bytes when it cannot be
// encoded (see ForeignPostError in tessel/codec.h for a post that is absent
// or not one of the library's).
Result<std::string> EncodeRegistry(const TwtRegistry& registry);

// The registry these bytes encode; an error and no registry for bad input.
Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data);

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

}  // namespace tessel::avro
