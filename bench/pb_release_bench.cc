// What releasing the posts as they are encoded costs the "pb" encoder (see
// bench/release_bench.h).
#include "bench/release_bench.h"
#include "twt-pb/encoder.h"
#include "twt-pb/helper.h"

namespace {

struct Pb {
  static void Init() { tessel::pb::Init(); }
  static auto Keep(const tessel::TwtRegistry& reg) { return tessel::pb::EncodeRegistry(reg); }
  static auto Release(tessel::tesselRegistry& reg) { return tessel::pb::Encode(reg, &reg.ReleasableTwts(), {}); }
};

const bool kRegistered = [] {
  tessel::bench::RegisterReleaseBenchmarks<Pb>("BM_PbEncode");
  return true;
}();

}  // namespace
