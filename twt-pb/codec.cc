/*
 * Joins the decoder and encoder into one codec; output reaches the writer only after the whole
 * registry has encoded.
 */
#include "twt-pb/codec.h"

#include "twt-pb/decoder.h"
#include "twt-pb/encoder.h"

namespace tessel::pb {

namespace {

// With release set, posts are dropped as they are encoded, even if the encode then fails; a null
// model keeps them.
Error EncodeInto(TwtRegistry& registry, Writer& out, const CodecOptions& options) {
  tesselRegistry* model = options.release ? registry.AsModel() : nullptr;
  auto bytes = Encode(registry, model ? &model->ReleasableTwts() : nullptr, options);
  if (!bytes.ok()) return bytes.error();
  return out.Write(bytes.value()).err;
}

}  // namespace

const ::tessel::Codec kCodec = MakeCodec<"pb", Decode, ReadWhole<Decode>, EncodeInto>();

}  // namespace tessel::pb
