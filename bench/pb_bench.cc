// Micro-benchmarks of the "pb" codec on the synthetic registry: our encoder
// and decoder, and beside them protobuf's own parse and serialise of the
// very same bytes as one whole TwtRegistry message (the generated class,
// reached through the runtime's generated pool, on an arena and on the
// heap). Throughput is in bytes of "pb" data per second.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/registry_gen.h"
#include "tessel/tessel.h"
#include "twt-pb/helper.h"
#include "types/io.h"

namespace {

namespace gpb = google::protobuf;

const std::string& RegistryText() {
  static const std::string text = [] {
    tessel::bench::RegistryShape shape;
    const char* mb = std::getenv("TESSEL_BENCH_MB");
    shape.min_bytes = static_cast<size_t>(mb ? std::atoi(mb) : 8) * 1'000'000;
    return tessel::bench::GenerateRegistry(shape);
  }();
  return text;
}

const tessel::TwtRegistry& Model() {
  static const tessel::Ref<tessel::TwtRegistry> model = [] {
    tessel::Init();
    tessel::pb::Init();
    tessel::StringReader in(RegistryText());
    auto reg = tessel::ParseRegistry(in);
    if (!reg.ok()) std::abort();
    return tessel::Ref<tessel::TwtRegistry>(reg.value());
  }();
  return *model;
}

const std::string& PbBytes() {
  static const std::string bytes = [] {
    auto b = tessel::pb::EncodeRegistry(Model());
    if (!b.ok()) std::abort();
    return b.value();
  }();
  return bytes;
}

// A fresh TwtRegistry message of the generated class.
const gpb::Message& Prototype() {
  static const gpb::Message* proto = [] {
    const gpb::Descriptor* d = gpb::DescriptorPool::generated_pool()->FindMessageTypeByName("TwtRegistry");
    if (!d) std::abort();
    return gpb::MessageFactory::generated_factory()->GetPrototype(d);
  }();
  return *proto;
}

void BM_PbEncode(benchmark::State& state) {
  const auto& model = Model();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tessel::pb::EncodeRegistry(model);
    if (!out.ok()) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    bytes += out.value().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PbEncode)->Unit(benchmark::kMillisecond);

// Decoding into the model, and dropping the model, as one step.
void BM_PbDecode(benchmark::State& state) {
  const std::string& in = PbBytes();
  for (auto _ : state) {
    auto reg = tessel::pb::DecodeRegistry(in);
    if (!reg.ok()) {
      state.SkipWithError(reg.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(reg.value()->Twts().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PbDecode)->Unit(benchmark::kMillisecond);

// Only the decoding: each model is dropped while the clock is stopped.
void BM_PbDecodeNoFree(benchmark::State& state) {
  const std::string& in = PbBytes();
  for (auto _ : state) {
    auto reg = tessel::pb::DecodeRegistry(in);
    if (!reg.ok()) {
      state.SkipWithError(reg.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    reg.value().reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PbDecodeNoFree)->Unit(benchmark::kMillisecond);

// The converter's pb to txt, in process: decode, then write the text.
void BM_PbToText(benchmark::State& state) {
  const std::string& in = PbBytes();
  tessel::StringWriter out;
  for (auto _ : state) {
    auto reg = tessel::pb::DecodeRegistry(in);
    if (!reg.ok()) {
      state.SkipWithError(reg.error().Text().c_str());
      return;
    }
    out.out.clear();
    (void)reg.value()->WriteTo(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PbToText)->Unit(benchmark::kMillisecond);

// protobuf's own parse of the same bytes into one whole message and its
// release, on an arena (the fastest way the runtime offers) and on the heap.
void BM_ProtobufParseArena(benchmark::State& state) {
  const std::string& in = PbBytes();
  for (auto _ : state) {
    gpb::Arena arena;
    gpb::Message* m = Prototype().New(&arena);
    if (!m->ParseFromString(in)) {
      state.SkipWithError("protobuf refused the bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ProtobufParseArena)->Unit(benchmark::kMillisecond);

void BM_ProtobufParseHeap(benchmark::State& state) {
  const std::string& in = PbBytes();
  for (auto _ : state) {
    std::unique_ptr<gpb::Message> m(Prototype().New());
    if (!m->ParseFromString(in)) {
      state.SkipWithError("protobuf refused the bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ProtobufParseHeap)->Unit(benchmark::kMillisecond);

// protobuf's parse of the same bytes one top-level entry at a time, on one
// recycled arena: the part of our decoder that is protobuf's, without the
// model. (A bare walk: the bytes are known to be sound.)
void BM_ProtobufParseEntries(benchmark::State& state) {
  const std::string& in = PbBytes();
  const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
  const gpb::Message* protos[4] = {nullptr};
  protos[1] = gpb::MessageFactory::generated_factory()->GetPrototype(pool->FindMessageTypeByName("Comment"));
  protos[2] = gpb::MessageFactory::generated_factory()->GetPrototype(pool->FindMessageTypeByName("Twter"));
  protos[3] = gpb::MessageFactory::generated_factory()->GetPrototype(pool->FindMessageTypeByName("Twt"));
  auto varint = [](const uint8_t*& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *p++;
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
  };
  std::unique_ptr<char[]> block(new char[64 << 10]);
  for (auto _ : state) {
    gpb::ArenaOptions o;
    o.initial_block = block.get();
    o.initial_block_size = 64 << 10;
    gpb::Arena arena(o);
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    const auto* end = p + in.size();
    while (p < end) {
      const uint64_t field = varint(p) >> 3;
      const auto len = static_cast<int>(varint(p));
      gpb::Message* m = protos[field]->New(&arena);
      if (!m->ParseFromArray(p, len)) {
        state.SkipWithError("protobuf refused an entry");
        return;
      }
      p += len;
      arena.Reset();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ProtobufParseEntries)->Unit(benchmark::kMillisecond);

// protobuf's own serialise of the whole message parsed from the same bytes.
void BM_ProtobufSerialize(benchmark::State& state) {
  const std::string& in = PbBytes();
  gpb::Arena arena;
  gpb::Message* m = Prototype().New(&arena);
  if (!m->ParseFromString(in)) {
    state.SkipWithError("protobuf refused the bytes");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (!m->SerializeToString(&out)) {
      state.SkipWithError("protobuf could not serialise");
      return;
    }
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ProtobufSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
