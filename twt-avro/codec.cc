/*
 * Joins the datum decoder and an encoder that writes to a Writer into one codec.
 */
#include "twt-avro/codec.h"

#include "twt-avro/decoder.h"
#include "twt-avro/encoder.h"

namespace tessel::avro {

namespace {

Error Encode(TwtRegistry& registry, Writer& out, const CodecOptions& options) {
  auto bytes = EncodeDatum(registry, options);
  // The whole datum is built first, so a failed encoding writes nothing to `out`.
  if (!bytes.ok()) return bytes.error();
  return out.Write(bytes.value()).err;
}

}  // namespace

const ::tessel::Codec kCodec = MakeCodec<"avro", DecodeDatum, ReadWhole<DecodeDatum>, Encode>();

}  // namespace tessel::avro
