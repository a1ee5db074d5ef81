// Micro-benchmarks of the "fbs" codec on the synthetic registry: encoding
// the model into a buffer, decoding a buffer into the model (on the
// threads and on the calling thread alone), and beside
// them what the FlatBuffers runtime itself does with the same bytes
// (verification alone, and verification plus a walk over every string
// through the generated accessors, without building a model). Throughput
// is in bytes of the buffer per second.
#include <benchmark/benchmark.h>
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/registry_gen.h"
#include "tessel/tessel.h"
#include "twt-fbs/codec.h"
#include "twt-fbs/helper.h"
#include "twt-fbs/tessel_generated.h"
#include "types/io.h"

namespace {

namespace gen = tessel::fbs;

// The model of the synthetic registry (8 MB of text unless TESSEL_BENCH_MB
// says otherwise) and its buffer, made once.
struct Fixture {
  tessel::Ref<tessel::TwtRegistry> registry;
  std::string buffer;
};

const Fixture& Data() {
  static const Fixture f = [] {
    tessel::Init();
    tessel::fbs::Init();
    tessel::bench::RegistryShape shape;
    const char* mb = std::getenv("TESSEL_BENCH_MB");
    shape.min_bytes = static_cast<size_t>(mb ? std::atoi(mb) : 8) * 1'000'000;
    const std::string text = tessel::bench::GenerateRegistry(shape);
    tessel::StringReader in(text);
    auto reg = tessel::ParseRegistry(in);
    if (!reg.ok()) std::abort();
    Fixture out{reg.value(), {}};
    auto bytes = tessel::fbs::EncodeRegistry(*out.registry);
    if (!bytes.ok()) std::abort();
    out.buffer = std::move(bytes).value();
    return out;
  }();
  return f;
}

void BM_FbsEncode(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    auto bytes = tessel::fbs::EncodeRegistry(*f.registry);
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes.value().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.buffer.size()));
}
BENCHMARK(BM_FbsEncode)->Unit(benchmark::kMillisecond);

void BM_FbsDecode(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    auto reg = tessel::fbs::DecodeRegistry(f.buffer);
    if (!reg.ok()) {
      state.SkipWithError(reg.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(reg.value()->Twts().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.buffer.size()));
}
BENCHMARK(BM_FbsDecode)->Unit(benchmark::kMillisecond);

// The same on the calling thread alone.
void BM_FbsDecodeOneThread(benchmark::State& state) {
  const Fixture& f = Data();
  tessel::CodecOptions one;
  one.threads = 1;
  for (auto _ : state) {
    auto reg = tessel::fbs::kCodec.decode(f.buffer, one);
    if (!reg.ok()) {
      state.SkipWithError(reg.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(reg.value()->Twts().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.buffer.size()));
}
BENCHMARK(BM_FbsDecodeOneThread)->Unit(benchmark::kMillisecond);

flatbuffers::Verifier::Options VerifierOptions(size_t size) {
  flatbuffers::Verifier::Options opts;
  opts.max_tables = static_cast<flatbuffers::uoffset_t>(size / 4 + 1);
  return opts;
}

void BM_RuntimeVerify(benchmark::State& state) {
  const Fixture& f = Data();
  const auto* buf = reinterpret_cast<const uint8_t*>(f.buffer.data());
  for (auto _ : state) {
    flatbuffers::Verifier v(buf, f.buffer.size(), VerifierOptions(f.buffer.size()));
    benchmark::DoNotOptimize(gen::VerifyTwtRegistryBuffer(v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.buffer.size()));
}
BENCHMARK(BM_RuntimeVerify)->Unit(benchmark::kMillisecond);

size_t Len(const flatbuffers::String* s) { return s ? s->size() : 0; }

// Every string of every element reached through the generated accessors.
size_t WalkElem(const gen::Msg* m) {
  switch (m->elem_type()) {
    case gen::Elem_Text:
      return Len(m->elem_as_Text()->text());
    case gen::Elem_Mention:
      return Len(m->elem_as_Mention()->name()) + Len(m->elem_as_Mention()->target());
    case gen::Elem_Tag:
      return Len(m->elem_as_Tag()->tag()) + Len(m->elem_as_Tag()->target());
    case gen::Elem_Link: {
      const auto* l = m->elem_as_Link();
      return Len(l->alt()) + Len(l->target()) + Len(l->title()) + static_cast<size_t>(l->type());
    }
    case gen::Elem_Subject:
      return Len(m->elem_as_Subject()->subject());
    case gen::Elem_Code:
      return Len(m->elem_as_Code()->code());
    default:
      return 1;
  }
}

void BM_RuntimeVerifyAndWalk(benchmark::State& state) {
  const Fixture& f = Data();
  const auto* buf = reinterpret_cast<const uint8_t*>(f.buffer.data());
  for (auto _ : state) {
    flatbuffers::Verifier v(buf, f.buffer.size(), VerifierOptions(f.buffer.size()));
    if (!gen::VerifyTwtRegistryBuffer(v)) {
      state.SkipWithError("verification failed");
      return;
    }
    size_t n = 0;
    for (const auto* t : *gen::GetTwtRegistry(buf)->twts()) {
      n += Len(t->twter()->nick()) + Len(t->twter()->uri()) + static_cast<size_t>(t->created()->timestamp());
      for (const auto* m : *t->msg()) n += WalkElem(m);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.buffer.size()));
}
BENCHMARK(BM_RuntimeVerifyAndWalk)->Unit(benchmark::kMillisecond);

}  // namespace
