// What releasing the posts as they are encoded costs the "pb" encoder: the
// converter's txt to pb on the synthetic registry (TESSEL_BENCH_MB, default
// 8), each iteration on a model read from the text afresh while the clock
// is stopped. "Keeping" leaves the model whole and drops it after the
// encoding, "Releasing" resets each post once encoded; the "AndDrop" rows
// count dropping the model (what is left of it) and the output too.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/registry_gen.h"
#include "tessel/tessel.h"
#include "twt-pb/helper.h"

namespace {

const std::string& RegistryText() {
  static const std::string text = [] {
    tessel::bench::RegistryShape shape;
    const char* mb = std::getenv("TESSEL_BENCH_MB");
    shape.min_bytes = static_cast<size_t>(mb ? std::atoi(mb) : 8) * 1'000'000;
    return tessel::bench::GenerateRegistry(shape);
  }();
  return text;
}

tessel::Ref<tessel::tesselRegistry> Model() {
  tessel::Init();
  tessel::pb::Init();
  auto reg = tessel::ParseRegistryText(RegistryText());
  if (!reg.ok()) std::abort();
  return reg.value();
}

template <bool kRelease, bool kDrop>
void BM_PbEncode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto model = Model();
    state.ResumeTiming();
    auto out = kRelease ? tessel::pb::EncodeRegistryReleasing(*model) : tessel::pb::EncodeRegistry(*model);
    if (!out.ok()) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    bytes += out.value().size();
    if (!kDrop) state.PauseTiming();
    model.reset();
    out = std::string();
    if (!kDrop) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
void BM_PbEncodeKeeping(benchmark::State& state) { BM_PbEncode<false, false>(state); }
void BM_PbEncodeReleasing(benchmark::State& state) { BM_PbEncode<true, false>(state); }
void BM_PbEncodeKeepingAndDrop(benchmark::State& state) { BM_PbEncode<false, true>(state); }
void BM_PbEncodeReleasingAndDrop(benchmark::State& state) { BM_PbEncode<true, true>(state); }
BENCHMARK(BM_PbEncodeKeeping)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PbEncodeReleasing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PbEncodeKeepingAndDrop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PbEncodeReleasingAndDrop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
