// Hashing and tree codec throughput.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>

#include "core/hash.h"
#include "core/object.h"
#include "core/tree.h"

namespace {

using namespace trov;

// Fills n bytes from a linear congruential generator with a fixed start, so each run and each
// benchmark of a given size hashes the same input. The first step takes x from 12345 to
// 3554416254, whose top byte gives 0xD3.
Bytes data_of(size_t n) {
  Bytes b(n, '\0');
  uint32_t x = 12345;
  for (auto& c : b) {
    // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus.
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of a power-of-two modulus repeat after very few
    // steps.
    c = static_cast<char>(x >> 24);
  }
  return b;
}

void BM_BlobId(benchmark::State& state) {
  Bytes data = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hash::blob_id(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// Calls OpenSSL directly on the same bytes and sizes as BM_BlobId, as a baseline for the rates of
// the object ids.
void BM_Sha256OneShot(benchmark::State& state) {
  Bytes data = data_of(static_cast<size_t>(state.range(0)));
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    // Nothing reads the digest, so this keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_TreeKindObjectId(benchmark::State& state) {
  Bytes data = data_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(object::hash_object(ObjectKind::Tree, data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// Builds a tree with a fixed mix of entries. Of 16, indexes 0, 7 and 14 are directories, and 3, 6,
// 9, 12 and 15 are files with a graph hash; 0 matches both tests and gets none.
Tree tree_of(size_t entries) {
  Tree t;
  for (size_t i = 0; i < entries; ++i) {
    TreeEntry e;
    e.kind = i % 7 == 0 ? EntryKind::Dir : EntryKind::File;
    e.hash = hash::blob_id(std::to_string(i));
    if (i % 3 == 0 && e.kind != EntryKind::Dir) e.graph = hash::blob_id("g" + std::to_string(i));
    // The index makes each name distinct, so no entry displaces another.
    t.entries.emplace("src/file_" + std::to_string(i) + ".cpp", e);
  }
  return t;
}

void BM_EncodeTree(benchmark::State& state) {
  Tree t = tree_of(static_cast<size_t>(state.range(0)));
  // One encoding outside the timed loop gives the byte count for the rate.
  size_t size = object::encode_tree(t).size();
  for (auto _ : state) benchmark::DoNotOptimize(object::encode_tree(t));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_DecodeTree(benchmark::State& state) {
  Bytes bytes = object::encode_tree(tree_of(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(object::decode_tree(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The rate counts encoded bytes, though the result is an id, so it compares directly with
// BM_EncodeTree.
void BM_TreeId(benchmark::State& state) {
  Tree t = tree_of(static_cast<size_t>(state.range(0)));
  size_t size = object::encode_tree(t).size();
  for (auto _ : state) benchmark::DoNotOptimize(object::tree_id(t));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Bytes here are those of the JSON form, so compare time per iteration, not bytes per second, with
// BM_EncodeTree.
void BM_EncodeTreeJson(benchmark::State& state) {
  Tree t = tree_of(static_cast<size_t>(state.range(0)));
  size_t size = object::encode_tree_json(t).size();
  for (auto _ : state) benchmark::DoNotOptimize(object::encode_tree_json(t));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_DecodeTreeJson(benchmark::State& state) {
  Bytes bytes = object::encode_tree_json(tree_of(static_cast<size_t>(state.range(0))));
  // The same decode_tree as in BM_DecodeTree, given the JSON form.
  for (auto _ : state) benchmark::DoNotOptimize(object::decode_tree(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_BlobId)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256OneShot)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_TreeKindObjectId)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
// For the tree benchmarks the argument is a number of entries, not of bytes.
BENCHMARK(BM_EncodeTree)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DecodeTree)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_TreeId)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_EncodeTreeJson)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DecodeTreeJson)->Arg(16)->Arg(1000)->Arg(100000);
