// Any bytes given to the "fbs" decoder: it returns a registry or an error
// and never reads outside its input. A registry it returns encodes, that
// buffer decodes again, and encoding that registry gives the same bytes.
// Reading the posts in ranges of two gives the same result or error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel/tessel.h"
#include "twt-fbs/codec.h"
#include "twt-fbs/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    tessel::Init();
    tessel::fbs::Init();
    return true;
  }();
  (void)ready;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto reg = tessel::fbs::DecodeRegistry(in);
  tessel::CodecOptions ranges;
  ranges.postsPerRange = 2;
  auto ranged = tessel::fbs::kCodec.decode(in, ranges);
  if (ranged.ok() != reg.ok()) std::abort();
  if (!reg.ok()) {
    if (ranged.error().Text() != reg.error().Text()) std::abort();
    return 0;
  }
  auto bytes = tessel::fbs::EncodeRegistry(*reg.value());
  if (!bytes.ok()) std::abort();
  auto ranged_bytes = tessel::fbs::EncodeRegistry(*ranged.value());
  if (!ranged_bytes.ok() || ranged_bytes.value() != bytes.value()) std::abort();
  auto again = tessel::fbs::DecodeRegistry(bytes.value());
  if (!again.ok()) std::abort();
  auto bytes2 = tessel::fbs::EncodeRegistry(*again.value());
  if (!bytes2.ok() || bytes2.value() != bytes.value()) std::abort();
  return 0;
}
