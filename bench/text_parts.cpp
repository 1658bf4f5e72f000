// Cutting a long text into its parts, as an undo point does with the record
// and applied.json of a whole-tree changeset (TROV_BENCH_CHANGES entries,
// default 100,000: about 27 MB).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/hash.h"
#include "lib/local/text_parts.h"

namespace trov {
namespace {

size_t entries() {
  const char* v = std::getenv("TROV_BENCH_CHANGES");
  return v && *v ? std::strtoull(v, nullptr, 10) : 100000;
}

const std::string& record_text() {
  static const std::string text = [] {
    std::string out = "{\"changes\":[";
    for (size_t i = 0, n = entries(); i < n; ++i) {
      if (i) out += ',';
      out += "{\"path\":\"dir" + std::to_string(i / 100) + "/file" + std::to_string(i) +
             ".txt\",\"old\":null,\"new\":{\"blob\":\"" + hash::to_hex(hash::blob_id(std::to_string(i))) +
             "\",\"exec\":false,\"link\":false},\"ops\":[]}";
    }
    return out + "]}";
  }();
  return text;
}

void BM_TextCuts(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(local::text_cuts(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextCuts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanText(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(local::plan_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlanText)->Unit(benchmark::kMillisecond)->UseRealTime();

// The join of a record's text given as its head's two halves around its
// changes, as a record checks the stored one against what it holds.
void BM_JoinOfPieces(benchmark::State& state) {
  const std::string& text = record_text();
  const std::string_view whole(text);
  const std::string_view pieces[] = {whole.substr(0, 1), whole.substr(1, 11), whole.substr(12, text.size() - 14),
                                     whole.substr(text.size() - 2)};
  for (auto _ : state) benchmark::DoNotOptimize(local::join_of_pieces(pieces));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JoinOfPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

// A record's text after one edit in its middle, planned from the earlier
// text's parts (as a record of one edit stores its row) rather than afresh.
void BM_PlanTextAfterOneEdit(benchmark::State& state) {
  const std::string& was = record_text();
  const local::TextParts parts = local::parts_of(local::plan_text(was));
  std::string text = was;
  text[text.size() / 2] = text[text.size() / 2] == 'a' ? 'b' : 'a';
  const std::string_view pieces[] = {was};
  for (auto _ : state) benchmark::DoNotOptimize(local::plan_text_after(text, pieces, parts));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlanTextAfterOneEdit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trov
