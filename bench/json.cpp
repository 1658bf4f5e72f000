// Reading JSON documents into values.

#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"

namespace {

using namespace trov;

// One object of `n` distinct keys, each with a small number.
std::string object_of(size_t n) {
  std::string text = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  return text;
}

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = object_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v || v->as_object()->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// An array of small records, the shape of most documents the client reads.
void BM_ParseRecordArray(benchmark::State& state) {
  std::string text = "[";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i) text += ',';
    text += R"({"path":"src/file-)" + std::to_string(i) + R"(.cpp","kind":"modified","size":1234,"exec":false})";
  }
  text += ']';
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_ParseWideObject)->Arg(1000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecordArray)->Arg(10000)->Unit(benchmark::kMillisecond);
