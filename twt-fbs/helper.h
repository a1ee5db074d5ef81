// The "fbs" registry codec: a twt registry as one FlatBuffers buffer of the
// schema in tessel.fbs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/registry.h"
#include "types/io.h"

namespace tessel::fbs {

// FlatBuffers offsets are 32 bits: no buffer reaches 2 GiB.
inline constexpr size_t kMaxBufferSize = (size_t{1} << 31) - 1;

// Start-up of the codec; there is nothing to register. Idempotent.
void Init();

// The registry as a buffer; an error and no bytes when it cannot be
// encoded (a post that is not the library's own record, or a registry too
// large for one buffer).
Result<std::string> EncodeRegistry(const ::tessel::TwtRegistry& registry);

// The same with a smaller size limit than kMaxBufferSize (for tests of the
// limit, which cannot afford 2 GiB).
Result<std::string> EncodeRegistryWithin(const ::tessel::TwtRegistry& registry, size_t max_bytes);

// EncodeRegistry for a registry given up to the encoder: each post is
// reset once it is encoded, so that the registry shrinks as the buffer
// grows. The bytes are those EncodeRegistry gives; afterwards, and after an
// error too, the registry's posts may be gone.
Result<std::string> EncodeRegistryReleasing(::tessel::tesselRegistry& registry);

// EncodeRegistryReleasing handing the buffer to `w` piece by piece, first
// byte to last, instead of returning it whole: the same bytes, and nothing
// written unless the whole registry encodes (an encoding error comes before
// any write; a failed write stops the rest).
Error EncodeRegistryReleasingTo(::tessel::tesselRegistry& registry, Writer& w);

// The registry these bytes encode; an error and no registry for bad input.
// The bytes are verified before anything is read from them.
Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data);

// The same, telling `done` (from any of the decoding threads, each byte at
// most once) of the stretches of `data` holding posts already read, about
// a mebibyte at a time as the posts are read.
Result<Ref<::tessel::TwtRegistry>> DecodeRegistry(std::string_view data, const DoneWith& done);

// The schema's enums in text form: the member's name, or "CodeType(7)" /
// "LinkType(0)" for a value without a name.
std::string CodeTypeString(int8_t value);
std::string LinkTypeString(int8_t value);

// The zone offset in seconds that a stored 16-bit offset stands for: the
// one whole-minute offset within 99 hours 99 minutes of UTC (the widest a
// text timestamp can name) with these low 16 bits,
// else the stored value itself.
int32_t ZoneOffsetFromStored(int16_t stored);

}  // namespace tessel::fbs

namespace tessel::fbs::detail {

// EncodeRegistryWithin and EncodeRegistryReleasing writing the posts in
// ranges of `grain` posts (0: chosen as EncodeRegistry chooses), for tests
// that compare tiny ranges on several threads with one range; the bytes
// and the error do not depend on the ranges.
Result<std::string> EncodeRegistryInRanges(const ::tessel::TwtRegistry& registry, size_t grain,
                                           size_t max_bytes = kMaxBufferSize);
Result<std::string> EncodeRegistryReleasingInRanges(::tessel::tesselRegistry& registry, size_t grain);
Error EncodeRegistryReleasingTo(::tessel::tesselRegistry& registry, Writer& w, size_t grain,
                                size_t max_bytes = kMaxBufferSize);

// DecodeRegistry reading the posts in ranges of about `grain` posts (0:
// chosen by the input's size, as DecodeRegistry does), for tests that
// compare small ranges on several threads with the calling thread alone;
// `done` as for DecodeRegistry.
Result<Ref<::tessel::TwtRegistry>> DecodeRegistryInRanges(std::string_view data, size_t grain,
                                                          const DoneWith& done = {});

}  // namespace tessel::fbs::detail
