// What releasing the posts as they are encoded costs the "avro" encoder (see
// bench/release_bench.h).
#include "bench/release_bench.h"
#include "tessel/codec.h"
#include "twt-avro/codec.h"
#include "twt-avro/helper.h"

namespace {

struct Avro {
  static void Init() { tessel::avro::Init(); }
  static auto Keep(const tessel::TwtRegistry& reg) { return tessel::avro::EncodeRegistry(reg); }
  static tessel::Result<std::string> Release(tessel::tesselRegistry& reg) {
    tessel::CodecOptions options;
    options.release = true;
    tessel::StringWriter out;
    if (tessel::Error e = tessel::avro::kCodec.encode(reg, out, options)) return e;
    return std::move(out.out);
  }
};

const bool kRegistered = [] {
  tessel::bench::RegisterReleaseBenchmarks<Avro>("BM_AvroEncode");
  return true;
}();

}  // namespace
