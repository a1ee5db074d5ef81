// anchor_fbs < registry.fbs: the FlatBuffers generated verifier alone over
// the bytes; prints the count of twts.
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/anchor_input.h"
#include "twt-fbs/tessel_generated.h"

int main() {
  std::string buffer;
  const std::string_view data = tessel::bench::AnchorInput(buffer);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // Limits as wide as the format allows: the anchor measures the walk, not
  // a refusal.
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 0xFFFFFFFFu;
  flatbuffers::Verifier verifier(bytes, data.size(), options);
  if (!tessel::fbs::VerifyTwtRegistryBuffer(verifier)) {
    std::fputs("anchor_fbs: the verifier refuses the input\n", stderr);
    return 1;
  }
  const auto* registry = tessel::fbs::GetTwtRegistry(bytes);
  std::printf("twts %u\n", registry->twts() ? registry->twts()->size() : 0u);
  return 0;
}
