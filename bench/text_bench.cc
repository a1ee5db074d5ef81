// Micro-benchmarks of the text side on an in-memory synthetic registry:
// the lexer alone, reading (lexer, parser and model building together,
// with and without the release of the model) and writing the registry
// text. Throughput is in bytes of registry text per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/registry_gen.h"
#include "tessel/lexer.h"
#include "tessel/tessel.h"
#include "types/io.h"

namespace {

// The registry text shared by every benchmark here: 8 MB unless
// TESSEL_BENCH_MB says otherwise.
const std::string& RegistryText() {
  static const std::string text = [] {
    tessel::bench::RegistryShape shape;
    const char* mb = std::getenv("TESSEL_BENCH_MB");
    shape.min_bytes = static_cast<size_t>(mb ? std::atoi(mb) : 8) * 1'000'000;
    return tessel::bench::GenerateRegistry(shape);
  }();
  return text;
}

// The lexer alone, in registry mode as ParseRegistry runs it.
void BM_LexRegistry(benchmark::State& state) {
  const std::string& text = RegistryText();
  size_t tokens = 0;
  for (auto _ : state) {
    tessel::StringReader in(text);
    tessel::lexer lx(in);
    lx.SetRegistryMode(true);
    // NextTok is false for "ILLEGAL" as well; only "EOF" ends the text.
    do {
      lx.NextTok();
      ++tokens;
    } while (lx.Type() != tessel::TokType::Eof);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LexRegistry)->Unit(benchmark::kMillisecond);

void BM_ParseRegistry(benchmark::State& state) {
  tessel::Init();
  const std::string& text = RegistryText();
  for (auto _ : state) {
    tessel::StringReader in(text);
    auto reg = tessel::ParseRegistry(in);
    if (!reg.ok()) {
      state.SkipWithError(reg.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(reg.value()->Twts().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRegistry)->Unit(benchmark::kMillisecond);

// Only the reading, without the release of the model: the registry of each
// iteration is kept and freed while the clock is stopped.
void BM_ParseRegistryNoFree(benchmark::State& state) {
  tessel::Init();
  const std::string& text = RegistryText();
  for (auto _ : state) {
    tessel::StringReader in(text);
    auto reg = tessel::ParseRegistry(in);
    if (!reg.ok()) {
      state.SkipWithError(reg.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    reg.value().reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRegistryNoFree)->Unit(benchmark::kMillisecond);

void BM_WriteRegistry(benchmark::State& state) {
  tessel::Init();
  tessel::StringReader in(RegistryText());
  auto reg = tessel::ParseRegistry(in);
  if (!reg.ok()) {
    state.SkipWithError(reg.error().Text().c_str());
    return;
  }
  tessel::StringWriter out;
  size_t written = 0;
  for (auto _ : state) {
    out.out.clear();
    auto r = reg.value()->WriteTo(out);
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      return;
    }
    written += out.out.size();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_WriteRegistry)->Unit(benchmark::kMillisecond);

// Reads each post's message from the line it keeps, once, as the encoders
// do (Twt::MessageOnce), for posts [begin, end); the count of elements
// read. Apart, so that a profiler can count this alone (valgrind
// --toggle-collect=*ReadEachMessage*).
[[gnu::noinline]] size_t ReadEachMessage(const tessel::types::Twts& twts, size_t begin, size_t end) {
  size_t elems = 0;
  tessel::Ref<tessel::Twt> scratch;
  for (size_t i = begin; i < end; ++i) {
    const tessel::Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
    if (!t) continue;
    const tessel::Twt& msg = t->MessageOnce(scratch);
    elems += msg.Elems().size();
    benchmark::DoNotOptimize(msg.Created());
    scratch = nullptr;
  }
  return elems;
}

// The registry text read into a model whose posts keep their lines.
const tessel::tesselRegistry* PendingRegistry() {
  static const tessel::Ref<tessel::tesselRegistry> reg = [] {
    tessel::Init();
    auto r = tessel::ParseRegistryText(RegistryText());
    return r.ok() ? r.value() : nullptr;
  }();
  return reg.get();
}

// The cost per post of converting text to another format, less the
// encoder's own; with several threads, each reads its share of the posts
// (items per second are those of one thread).
void BM_ReadMessages(benchmark::State& state) {
  const tessel::tesselRegistry* reg = PendingRegistry();
  if (!reg) {
    state.SkipWithError("the registry does not read");
    return;
  }
  const tessel::types::Twts& twts = reg->Twts();
  const size_t n = twts.size(), k = static_cast<size_t>(state.threads());
  const size_t begin = n * static_cast<size_t>(state.thread_index()) / k;
  const size_t end = n * (static_cast<size_t>(state.thread_index()) + 1) / k;
  size_t elems = 0;
  for (auto _ : state) elems += ReadEachMessage(twts, begin, end);
  benchmark::DoNotOptimize(elems);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (end - begin)));
}
BENCHMARK(BM_ReadMessages)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

}  // namespace
