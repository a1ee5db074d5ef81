// Micro-benchmarks of the "avro" codec on the synthetic registry: our
// encoder and decoder, and beside them avro-c's generic value reader and
// writer (avro_value_t of avro_generic_class_from_schema) on the same datum.
// Throughput is in bytes of the datum per second.
#include <avro.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/registry_gen.h"
#include "tessel/tessel.h"
#include "twt-avro/helper.h"
#include "types/io.h"

namespace {

// The registry parsed from the synthetic text (8 MB of text unless
// TESSEL_BENCH_MB says otherwise), and its datum.
struct Fixture {
  tessel::Ref<tessel::TwtRegistry> registry;
  std::string datum;
};

const Fixture& Data() {
  static const Fixture f = [] {
    tessel::Init();
    tessel::avro::Init();
    tessel::bench::RegistryShape shape;
    const char* mb = std::getenv("TESSEL_BENCH_MB");
    shape.min_bytes = static_cast<size_t>(mb ? std::atoi(mb) : 8) * 1'000'000;
    const std::string text = tessel::bench::GenerateRegistry(shape);
    tessel::StringReader in(text);
    Fixture out;
    out.registry = tessel::ParseRegistry(in).value();
    out.datum = tessel::avro::EncodeRegistry(*out.registry).value();
    return out;
  }();
  return f;
}

void BM_AvroEncode(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    auto bytes = tessel::avro::EncodeRegistry(*f.registry);
    benchmark::DoNotOptimize(bytes.value().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.datum.size()));
}
BENCHMARK(BM_AvroEncode)->Unit(benchmark::kMillisecond);

// Decoding into the model; with arg 1 also releasing the model again (the
// converter keeps it until the process ends).
void BM_AvroDecode(benchmark::State& state) {
  const Fixture& f = Data();
  const bool release = state.range(0) != 0;
  for (auto _ : state) {
    auto reg = tessel::avro::DecodeRegistry(f.datum);
    if (!reg.ok()) state.SkipWithError(reg.error().Text().c_str());
    benchmark::DoNotOptimize(reg.value().get());
    if (!release) state.PauseTiming();
    reg = tessel::Error("released");
    if (!release) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.datum.size()));
}
BENCHMARK(BM_AvroDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// avro-c's generic value of the registry schema.
class GenericValue {
 public:
  GenericValue() {
    iface_ = avro_generic_class_from_schema(static_cast<avro_schema_t>(tessel::avro::Registry::Schema().Parsed()));
    avro_generic_value_new(iface_, &value_);
  }
  ~GenericValue() {
    avro_value_decref(&value_);
    avro_value_iface_decref(iface_);
  }
  GenericValue(const GenericValue&) = delete;
  GenericValue& operator=(const GenericValue&) = delete;

  // Reads the datum into the value; an error text, or empty.
  std::string Read(const std::string& datum) {
    avro_value_reset(&value_);
    avro_reader_t r = avro_reader_memory(datum.data(), static_cast<int64_t>(datum.size()));
    const int rc = avro_value_read(r, &value_);
    avro_reader_free(r);
    return rc == 0 ? std::string() : std::string(avro_strerror());
  }
  avro_value_t* value() { return &value_; }

 private:
  avro_value_iface_t* iface_;
  avro_value_t value_;
};

void BM_AvroCGenericRead(benchmark::State& state) {
  const Fixture& f = Data();
  GenericValue v;
  for (auto _ : state) {
    const std::string err = v.Read(f.datum);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.datum.size()));
}
BENCHMARK(BM_AvroCGenericRead)->Unit(benchmark::kMillisecond);

void BM_AvroCGenericWrite(benchmark::State& state) {
  const Fixture& f = Data();
  GenericValue v;
  if (const std::string err = v.Read(f.datum); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  size_t size = 0;
  avro_value_sizeof(v.value(), &size);
  std::vector<char> out(size);
  for (auto _ : state) {
    avro_writer_t w = avro_writer_memory(out.data(), static_cast<int64_t>(out.size()));
    if (avro_value_write(w, v.value()) != 0) state.SkipWithError(avro_strerror());
    avro_writer_free(w);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.datum.size()));
  state.counters["avro-c bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_AvroCGenericWrite)->Unit(benchmark::kMillisecond);

}  // namespace
