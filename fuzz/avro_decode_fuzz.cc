// Decodes arbitrary bytes as an "avro" registry datum. Whatever decodes must
// encode again, and the bytes we write must decode to the same registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "twt-avro/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::avro::Init();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reg = tessel::avro::DecodeRegistry(input);
  if (!reg.ok()) return 0;
  auto bytes = tessel::avro::EncodeRegistry(*reg.value());
  if (!bytes.ok()) std::abort();
  auto again = tessel::avro::DecodeRegistry(bytes.value());
  if (!again.ok()) std::abort();
  auto bytes2 = tessel::avro::EncodeRegistry(*again.value());
  if (!bytes2.ok() || bytes2.value() != bytes.value()) std::abort();
  return 0;
}
