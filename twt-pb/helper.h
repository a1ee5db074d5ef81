// The "pb" registry codec.
//
// EncodeRegistry and DecodeRegistry are the plain conveniences; the
// converter drives the codec through kCodec (codec.h). The bytes are those
// of the schema tessel.proto (installed under share/tessel/), so any
// protobuf implementation can read and write them; the message classes the
// codec generates from it stay inside the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tessel/registry.h"
#include "types/io.h"

namespace tessel::pb {

// Start-up of the codec: checks that the protobuf headers and library agree.
// The generated schema registers itself with the runtime. Idempotent.
void Init();

// The registry in this encoding; an error and no bytes when it cannot be
// encoded: a post that is not the library's own (ForeignPostError), a
// string that is not valid UTF-8, an instant that microseconds since the
// epoch cannot hold in 64 bits, a registry beyond 2 GiB. The
// codec's own choices of threads and ranges; kCodec (codec.h) takes
// options, and can release the registry's posts as it writes them.
Result<std::string> EncodeRegistry(const TwtRegistry& registry);

// The registry these bytes encode; an error and no registry for bad input.
// kCodec takes options, and can tell of the input as it is read.
Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data);

}  // namespace tessel::pb
