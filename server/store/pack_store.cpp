/*
 * Sets up a PackStore from environment variables and supplies helpers for its readers.
 * open_from_env and placeholder_store both go through new_store, where a malformed time falls back
 * to its default instead of failing. check_item ties bytes back to the id they were read for,
 * fetch_all reads many blobs in parallel, and write_metrics turns the store's counters into named
 * rows.
 */
#include "server/store/pack_store.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "core/change_encoding.h"
#include "core/changeset_record.h"
#include "core/graph_delta.h"
#include "core/object.h"

namespace trov::packs {

uint64_t parse_seconds(const char* value, uint64_t fallback) {
  if (!value) return fallback;
  std::string_view v(value);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = uint64_t(c - '0');
    // Tests the limit before multiplying, so n never wraps. With n = 1844674407370955161, a next
    // digit of 5 gives exactly the largest uint64_t and passes, while 6 gives the fallback.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n;
}

uint64_t maintain_delay() { return parse_seconds(std::getenv("TROV_PACK_MAINTAIN_DELAY"), 600); }

std::shared_ptr<PackStore> new_store(bool enabled, std::shared_ptr<blobstore::BlobStore> blob_store) {
  auto s = std::make_shared<PackStore>();
  const char* dir = std::getenv("TROV_CACHE_DIR");
  s->cache_dir = dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "trov-packs";
  uint64_t grace = parse_seconds(std::getenv("TROV_PACK_GRACE"), 600);
  // A grace too long to express in milliseconds becomes the largest value, not a small wrapped one
  // that would make packs due for deletion early.
  s->grace_ms = grace > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : grace * 1000;
  // The cap of 100 years keeps the sum below within the clock's range, which ends about 292 years
  // after 1970 when it counts nanoseconds in 64 bits.
  uint64_t delay = std::min<uint64_t>(maintain_delay(), 100ull * 365 * 24 * 3600);
  s->first_maintenance = std::chrono::system_clock::now() + std::chrono::seconds(delay);
  s->blob_store = std::move(blob_store);
  s->enabled = enabled;
  s->consult = true;
  return s;
}

std::shared_ptr<PackStore> open_from_env() {
  const char* v = std::getenv("TROV_PACKS");
  // Only the exact text "0" turns writing off; unset, empty or "false" leaves it on.
  bool enabled = !(v && std::string_view(v) == "0");
  return new_store(enabled, blobstore::current());
}

std::shared_ptr<PackStore> placeholder_store() {
  auto s = new_store(false, nullptr);
  s->consult = false;
  return s;
}

CoreResult<void> check_item(uint8_t kind, const Hash& id, BytesView bytes) {
  Hash got;
  const char* what = "object";
  switch (kind) {
    case 1:
    case 2:
      got = object::hash_object(ObjectKind(kind), bytes);
      what = kind == 1 ? "blob" : "tree";
      break;
    case 3:
      // Returns before the comparison at the end, so success for a genesis object or, below, a
      // graph delta does not mean that the bytes match the id.
      if (encoding::parse_genesis(bytes)) return {};
      got = object::hash_object(ObjectKind::Change, bytes);
      what = "change";
      break;
    case 4:
      if (encoding::is_graph_delta(bytes)) return {};
      got = object::hash_object(ObjectKind::Graph, bytes);
      what = "graph";
      break;
    case pack::KIND_RECORD:
      got = codec::record_id(bytes);
      what = "changeset record";
      break;
    case pack::KIND_HINTS:
      got = pack::hints_id(bytes);
      what = "delta hints item";
      break;
    default:
      return std::unexpected(CoreError::corrupt(fmt::format("item {} of unknown kind {}", hash::short_hex(id), kind)));
  }
  if (got != id) return std::unexpected(CoreError::corrupt(fmt::format("{} {} does not match its hash", what, hash::short_hex(id))));
  return {};
}

CoreResult<std::vector<Bytes>> fetch_all(blobstore::BlobStore& store, const std::vector<std::string>& keys) {
  std::vector<Bytes> out;
  out.reserve(keys.size());
  // 70 keys are read as batches of 32, 32 and 6; a batch starts only when the one before it has
  // finished without an error.
  for (size_t start = 0; start < keys.size(); start += 32) {
    size_t n = std::min<size_t>(32, keys.size() - start);
    std::vector<std::optional<CoreResult<Bytes>>> results(n);
    {
      // Each thread writes only its own slot, so no lock is needed. Leaving this scope joins the
      // threads, so the slots are filled before the loop below reads them.
      std::vector<std::jthread> threads;
      threads.reserve(n);
      for (size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
          try {
            results[i] = store.get(keys[start + i]);
          } catch (const std::exception& e) {
            results[i] = std::unexpected(CoreError::store(std::string("blob reader failed: ") + e.what()));
          }
        });
    }
    for (auto& r : results) {
      if (!*r) return std::unexpected(r->error());
      out.push_back(std::move(**r));
    }
  }
  return out;
}

std::vector<MetricRow> write_metrics(const PackStore& s) {
  // Rows are matched to Counter by position, so a new counter needs its row at the same place; a
  // forgotten one would still compile and leave null pointers at the end.
  static const std::pair<const char*, const char*> rows[COUNTER_COUNT] = {
      {"trov_packs_written_total", "Packs written."},
      {"trov_pack_objects_written_total", "Objects and changeset records written in packs."},
      {"trov_pack_bytes_written_total", "Bytes of packs written."},
      {"trov_pack_list_reads_total", "Pack list reads."},
      {"trov_pack_list_entries_total", "Pack list entries read."},
      {"trov_pack_cache_reads_total", "Objects read from packs on node disk."},
      {"trov_pack_range_reads_total", "Objects read by range from the blob store."},
      {"trov_pack_db_reads_total", "Objects read from packs in the database."},
      {"trov_pack_downloads_total", "Whole packs downloaded to node disk."},
      {"trov_pack_rows_folded_total", "Object and record rows moved into packs."},
      {"trov_pack_repacks_total", "Repacks (small packs merged into one)."},
      {"trov_pack_deleted_total", "Retired packs and folded blobs deleted."},
  };
  std::vector<MetricRow> out;
  out.reserve(COUNTER_COUNT);
  for (size_t i = 0; i < COUNTER_COUNT; ++i) out.push_back({rows[i].first, rows[i].second, s.counter(Counter(i))});
  return out;
}

}  // namespace trov::packs
