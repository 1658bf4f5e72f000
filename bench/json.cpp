// Reading and writing JSON: documents into values, and large changeset records.

#include <benchmark/benchmark.h>

#include <string>

#include "core/file_change_json.h"
#include "core/json.h"
#include "core/json_record.h"
#include "lib/local/changesets.h"

namespace {

using namespace trov;

// One object of `n` distinct keys, each with a small number.
std::string object_of(size_t n) {
  // For n = 2 the text is {"key-0":0,"key-1":1}; for n = 0 it is an empty object.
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
    // The keys are all different, so a parser that lost or merged one would come out with a
    // smaller size than `n`.
    if (!v || v->as_object()->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // Counting keys as items lets the two widths be compared directly: if the cost of a key grows
  // with the width, the wide object shows a lower item rate.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// An array of small records, the shape of most documents the client reads.
void BM_ParseRecordArray(benchmark::State& state) {
  std::string text = "[";
  for (int64_t i = 0; i < state.range(0); ++i) {
    // A comma goes before every record but the first, as JSON allows none after the last.
    if (i) text += ',';
    text += R"({"path":"src/file-)" + std::to_string(i) + R"(.cpp","kind":"modified","size":1234,"exec":false})";
  }
  text += ']';
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

// The widths are 200 times apart, to show how the time grows with the number of keys.
BENCHMARK(BM_ParseWideObject)->Arg(1000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecordArray)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- large changeset records

namespace {

// A changeset record shaped like the one a first record of a large source
// tree makes: every file added or changed, each with its ids and op list.
local::LocalChangeset large_changeset(size_t n) {
  local::LocalChangeset c;
  // The id and the time are constants, and the hashes below are computed from the index, so every
  // run reads and writes the same text.
  c.id = *Uuid::parse("0f6c2f5e-8b1d-4a52-9c3e-2d7a4b6e1f90");
  c.title = "import the tree";
  c.base_seq = 41;
  c.state = "active";
  c.dirty = true;
  c.updated_at = "2026-12-19T17:02:07Z";
  static constexpr const char* dirs[] = {"drivers/net/ethernet/intel/e1000e/", "arch/arm64/boot/dts/qcom/",
                                         "Documentation/devicetree/bindings/", "fs/btrfs/", "include/linux/"};
  // Makes a repeatable hash from the file's index. The salts 1, 2 and 3 keep the old blob, the new
  // blob and the op of one file apart, and adding one to the index keeps file 0 from starting at
  // the bare salt.
  auto id = [](size_t i, uint8_t salt) {
    Hash h;
    uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ULL ^ salt;
    for (auto& b : h.bytes) {
      x ^= x >> 29;
      // The product wraps around, which is well defined for unsigned integers. The state carries
      // on from byte to byte, and each byte takes the top eight bits.
      x *= 0xbf58476d1ce4e5b9ULL;
      b = static_cast<uint8_t>(x >> 56);
    }
    return h;
  };
  c.changes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    FileChange fc;
    // File 0 becomes file-0.h under the first folder and file 4 becomes include/linux/file-4.c:
    // the index modulo 5 picks the folder, and multiples of 3 are headers.
    fc.path = std::string(dirs[i % 5]) + "file-" + std::to_string(i) + (i % 3 ? ".c" : ".h");
    // Every fourth file has no old side and so counts as added. Of 78,000 files 19,500 are added
    // and the rest are changed.
    if (i % 4) fc.old = FileRef{.blob = id(i, 1)};
    fc.new_ = FileRef{.blob = id(i, 2), .exec = i % 50 == 0};
    fc.ops.push_back(id(i, 3));
    c.changes.push_back(std::move(fc));
  }
  return c;
}

void BM_WriteLargeChangeset(benchmark::State& state) {
  const auto c = large_changeset(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_json(c);
    // The record does not change between iterations, so the last size holds for all of them when
    // the byte rate is worked out.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The byte flavour also checks that every string is UTF-8.
void BM_ReadLargeChangeset(benchmark::State& state, json::Input flavour) {
  const std::string text = json::to_json(large_changeset(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto c = json::from_input<local::LocalChangeset>(text, flavour);
    // The count shows that the whole list was read, not just that the reader reported success.
    if (!c || c->changes.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Unknown members are walked without being kept.
void BM_SkipLargeChangeset(benchmark::State& state) {
  const std::string text = json::to_json(large_changeset(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    // A reader moves forward through its text, so each iteration needs a new one. The single skip
    // covers the whole record, as the document is one value.
    json::Reader r(text, json::Input::Text);
    if (!r.skip_value()) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_WriteLargeChangeset)->Arg(78000)->Unit(benchmark::kMillisecond);
// The captured names show up as /text and /bytes in the results. Both read the same document, so
// the difference between them is the cost of the flavour.
BENCHMARK_CAPTURE(BM_ReadLargeChangeset, text, json::Input::Text)->Arg(78000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadLargeChangeset, bytes, json::Input::Bytes)->Arg(78000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipLargeChangeset)->Arg(78000)->Unit(benchmark::kMillisecond);
