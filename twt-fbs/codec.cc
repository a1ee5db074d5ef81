#include "twt-fbs/codec.h"

#include "twt-fbs/helper.h"

namespace tessel::fbs {

namespace {

Result<Ref<TwtRegistry>> Decode(std::string_view bytes, const CodecOptions& options) {
  if (options.postsPerRange) return detail::DecodeRegistryInRanges(bytes, options.postsPerRange, options.consumed);
  return DecodeRegistry(bytes, options.consumed);
}

Error Encode(TwtRegistry& registry, Writer& out, const CodecOptions& options) {
  const size_t grain = options.postsPerRange;
  if (tesselRegistry* model = options.release ? registry.AsModel() : nullptr)
    return grain ? detail::EncodeRegistryReleasingTo(*model, out, grain) : EncodeRegistryReleasingTo(*model, out);
  auto bytes = grain ? detail::EncodeRegistryInRanges(registry, grain) : EncodeRegistry(registry);
  if (!bytes.ok()) return bytes.error();
  return out.Write(bytes.value()).err;
}

}  // namespace

const ::tessel::Codec kCodec = {"fbs", Decode, ReadWhole<Decode>, Encode};

}  // namespace tessel::fbs
