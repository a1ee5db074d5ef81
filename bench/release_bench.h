// What releasing the posts as they are encoded costs an encoder: the
// converter's txt to the codec's encoding on the synthetic registry
// (TESSEL_BENCH_MB, default 8), each iteration on a model read from the text
// afresh while the clock is stopped. "Keeping" leaves the model whole and
// drops it after the encoding, "Releasing" resets each post once encoded;
// the "AndDrop" rows count dropping the model (what is left of it) and the
// output too. A codec's benchmark names its encoders in a `Codec` with
// static Init(), Keep(const TwtRegistry&) and Release(tesselRegistry&).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/registry_gen.h"
#include "tessel/tessel.h"

namespace tessel::bench {

inline const std::string& ReleaseBenchText() {
  static const std::string text = [] {
    RegistryShape shape;
    const char* mb = std::getenv("TESSEL_BENCH_MB");
    shape.min_bytes = static_cast<size_t>(mb ? std::atoi(mb) : 8) * 1'000'000;
    return GenerateRegistry(shape);
  }();
  return text;
}

template <class Codec, bool kRelease, bool kDrop>
void EncodeReleasing(benchmark::State& state) {
  tessel::Init();
  Codec::Init();
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto read = ParseRegistryText(ReleaseBenchText());
    if (!read.ok()) std::abort();
    Ref<tesselRegistry> model = read.value();
    state.ResumeTiming();
    auto out = kRelease ? Codec::Release(*model) : Codec::Keep(*model);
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

// The four rows for `Codec`, named after `prefix`.
template <class Codec>
void RegisterReleaseBenchmarks(const std::string& prefix) {
  const auto add = [&](const std::string& name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark((prefix + name).c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("Keeping", EncodeReleasing<Codec, false, false>);
  add("Releasing", EncodeReleasing<Codec, true, false>);
  add("KeepingAndDrop", EncodeReleasing<Codec, false, true>);
  add("ReleasingAndDrop", EncodeReleasing<Codec, true, true>);
}

}  // namespace tessel::bench
