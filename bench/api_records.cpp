// Reading and writing a list of 1,000 changesets as the API sends it, next
// to a plain DOM parse of the same document with nlohmann-json (here only,
// for comparison; the product never links it).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "api/changeset.h"
#include "api/read.h"
#include <fmt/format.h>

#include "core/error.h"
#include "core/file_change_json.h"

namespace {

using namespace trov;

// Times three operations over one list of 1,000 made-up changesets: writing it as JSON, reading
// that JSON back into typed records, and parsing it to a generic DOM. The list and its text are
// function-local statics, built on first use and then shared, so both parsers work on the exact
// text the writer yields for that list. The benchmarks fetch them before their loops, which keeps
// the building out of the measured time.
std::vector<api::ChangesetInfo> changesets() {
  std::vector<api::ChangesetInfo> list;
  Hash blob = *hash::parse_hex(std::string(64, 'b'));
  for (int i = 0; i < 1000; ++i) {
    api::ChangesetInfo c;
    // The counter fills the first eight hex digits, so every id is distinct and well formed: i =
    // 255 starts with 000000ff.
    c.id = *Uuid::parse(fmt::format("{:08x}-10b1-426f-9247-bb680e5fe0c8", i));
    c.owner = "ann";
    // The quotes here and the line break in the description make the writer escape and the readers
    // unescape.
    c.title = "Changeset number " + std::to_string(i) + " with a \"quoted\" word";
    c.description = "A longer description\nover two lines.";
    c.namespace_ = "~ann";
    c.state = "active";
    c.version = 3;
    c.base_seq = 1000 + i;
    c.created_at = c.updated_at = "2026-01-02T03:04:05Z";
    c.persona = "ann";
    c.files = {"src/a.cpp", "src/b.cpp", "docs/readme.md"};
    api::Attestation a;
    a.id = i;
    a.kind = "ci";
    a.passed = true;
    a.title = "build";
    a.version = 3;
    a.user = "bot";
    a.persona = "bot";
    a.created_at = c.created_at;
    c.attestations = {a};
    std::vector<FileChange> changes;
    for (const std::string& f : c.files) {
      FileChange fc;
      fc.path = f;
      fc.old = FileRef{.blob = blob};
      // The flag follows the changeset, not the file: all three changes of an even i are
      // executable.
      fc.new_ = FileRef{.blob = blob, .exec = i % 2 == 0};
      changes.push_back(fc);
    }
    c.changes = changes;
    c.version_hash = blob;
    list.push_back(std::move(c));
  }
  return list;
}

const std::vector<api::ChangesetInfo>& fixture() {
  static const auto list = changesets();
  return list;
}

const std::string& document() {
  static const std::string text = json::to_json(fixture());
  return text;
}

void BM_WriteChangesetList(benchmark::State& state) {
  const auto& list = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::to_json(list);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteChangesetList);

void BM_ReadChangesetList(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto list = api::read_server<std::vector<api::ChangesetInfo>>(text);
    // The size must match the loop count in changesets().
    if (!list || list->size() != 1000) throw std::runtime_error("the list does not read back");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadChangesetList);

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomParse);

}  // namespace
