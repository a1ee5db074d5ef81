// Any bytes given to the pb decoder: it must return an error or a registry
// without crashing, and a registry it returns must encode again (every
// string it accepted is UTF-8), decode again, and have reached its fixed
// point: a second round trip gives the same bytes as the first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel/tessel.h"
#include "twt-pb/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    tessel::Init();
    tessel::pb::Init();
    return true;
  }();
  (void)ready;
  auto reg = tessel::pb::DecodeRegistry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reg.ok()) {
    if (reg.error().Text().empty()) std::abort();  // a failure must say why
    return 0;
  }
  auto once = tessel::pb::EncodeRegistry(*reg.value());
  if (!once.ok()) std::abort();
  auto back = tessel::pb::DecodeRegistry(once.value());
  if (!back.ok()) std::abort();
  auto twice = tessel::pb::EncodeRegistry(*back.value());
  if (!twice.ok() || twice.value() != once.value()) std::abort();
  return 0;
}
