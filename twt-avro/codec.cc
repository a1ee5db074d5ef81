#include "twt-avro/codec.h"

#include "twt-avro/helper.h"

namespace tessel::avro {

namespace {

Result<Ref<TwtRegistry>> Decode(std::string_view bytes, const CodecOptions& options) {
  if (options.postsPerRange) return detail::DecodeRegistry(bytes, options.postsPerRange, options.consumed);
  return DecodeRegistry(bytes, options.consumed);
}

Error Encode(TwtRegistry& registry, Writer& out, const CodecOptions& options) {
  tesselRegistry* model = options.release ? registry.AsModel() : nullptr;
  const size_t grain = options.postsPerRange;
  auto bytes = model ? (grain ? detail::EncodeRegistryReleasing(*model, grain) : EncodeRegistryReleasing(*model))
                     : (grain ? detail::EncodeRegistry(registry, grain) : EncodeRegistry(registry));
  if (!bytes.ok()) return bytes.error();
  return out.Write(bytes.value()).err;
}

}  // namespace

const ::tessel::Codec kCodec = {"avro", Decode, ReadWhole<Decode>, Encode};

}  // namespace tessel::avro
