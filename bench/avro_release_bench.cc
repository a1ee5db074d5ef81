// What releasing the posts as they are encoded costs the "avro" encoder (see
// bench/release_bench.h).
#include "bench/release_bench.h"
#include "twt-avro/helper.h"

namespace {

struct Avro {
  static void Init() { tessel::avro::Init(); }
  static auto Keep(const tessel::TwtRegistry& reg) { return tessel::avro::EncodeRegistry(reg); }
  static auto Release(tessel::tesselRegistry& reg) { return tessel::avro::EncodeRegistryReleasing(reg); }
};

const bool kRegistered = [] {
  tessel::bench::RegisterReleaseBenchmarks<Avro>("BM_AvroEncode");
  return true;
}();

}  // namespace
