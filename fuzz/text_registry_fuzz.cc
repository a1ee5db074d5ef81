// Reads arbitrary bytes as a registry, in a few block sizes, and checks
// that what was read writes back and reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel/tessel.h"
#include "tessel/test_readers.h"

namespace {

std::string WriteTxt(const tessel::tesselRegistry& reg) {
  tessel::StringWriter w;
  if (reg.WriteTo(w).err) std::abort();
  return w.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string first;
  for (size_t block : {size_t(1) << 20, size_t(7), size_t(1)}) {
    if (block == 1 && size > 512) continue;  // keeps long inputs fast
    tessel::testing::ChunkReader r(input, block);
    auto reg = tessel::ParseRegistry(r);
    if (!reg.ok()) std::abort();  // the reader itself never fails here
    std::string out = WriteTxt(*reg.value());
    if (first.empty()) {
      first = std::move(out);
    } else if (out != first) {
      std::abort();  // the block size changed the result
    }
  }
  // What the writer wrote reads back to the same text.
  tessel::StringReader again(first);
  auto reg2 = tessel::ParseRegistry(again);
  if (!reg2.ok() || WriteTxt(*reg2.value()) != first) std::abort();
  return 0;
}
