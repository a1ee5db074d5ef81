#include "twt-pb/codec.h"

#include "twt-pb/helper.h"

namespace tessel::pb {

namespace {

Result<Ref<TwtRegistry>> Decode(std::string_view bytes, const CodecOptions& options) {
  if (options.bytesPerRange) return detail::DecodeRegistry(bytes, options.bytesPerRange, options.consumed);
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

const ::tessel::Codec kCodec = {"pb", Decode, ReadWhole<Decode>, Encode};

}  // namespace tessel::pb
