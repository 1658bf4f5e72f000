#pragma once

// The pack store: one server node's view of every project's packs. Each
// project has an append-only pack list (entries 1, 2, 3, ... each announcing
// a pack, or a repack that replaces earlier packs); a node applies the
// entries it has not seen, keeps the id -> location index in memory, and
// reads single entries from its disk copy of a pack, by range from the blob
// store, or from the database, rebuilding deltas from their bases.

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "server/blobstore/blob_store.h"
#include "server/store/pack.h"
#include "server/store/pack_tables.h"

namespace trov::packs {

struct PackLocation {
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
};

struct PackInfo {
  std::string name;
  std::vector<uint64_t> offsets;  // every entry's offset, ascending
  uint64_t length = 0;
  uint64_t data_end = 0;  // length less the trailer
  bool retired = false;
};

struct ProjectPacks {
  mutable std::shared_mutex lock;
  std::vector<PackInfo> packs;  // position = pack number
  std::unordered_map<std::string, uint32_t> names;
  std::unordered_map<Hash, PackLocation, HashHasher> index;
  uint64_t next = 0;  // the next list number not applied
};

enum Counter : size_t {
  PACKS_WRITTEN,
  OBJECTS_WRITTEN,
  BYTES_WRITTEN,
  LIST_READS,
  LIST_ENTRIES,
  CACHE_READS,
  RANGE_READS,
  DB_READS,
  DOWNLOADS,
  ROWS_FOLDED,
  REPACKS,
  DELETED,
  COUNTER_COUNT,
};

// A pack or a folded blob waiting out the grace period before deletion.
struct RetiredItem {
  bool is_pack = true;
  int64_t project = 0;
  std::string name;  // pack name, or the blob's key
  std::chrono::steady_clock::time_point at;
};

struct PackStore {
  std::filesystem::path cache_dir;
  std::chrono::system_clock::time_point first_maintenance;
  std::shared_ptr<blobstore::BlobStore> blob_store;
  mutable std::mutex projects_mu;
  mutable std::unordered_map<int64_t, std::shared_ptr<ProjectPacks>> projects;
  mutable std::array<std::atomic<uint64_t>, COUNTER_COUNT> counters{};
  mutable std::mutex retired_mu;
  mutable std::deque<RetiredItem> retired;
  uint64_t grace_ms = 600000;
  uint64_t large_pack = 0x4000000;  // 64 MiB: longer packs are read by ranges
  bool enabled = true;              // new writes go into packs
  bool consult = true;              // lookups consult packs at all
  // Disk copies checked against their name in this process.
  mutable std::mutex verified_mu;
  mutable std::set<std::string> verified;

  void count(Counter c, uint64_t n = 1) const { counters[c].fetch_add(n, std::memory_order_relaxed); }
  uint64_t counter(Counter c) const { return counters[c].load(std::memory_order_relaxed); }
};

// A seconds setting: decimal digits with an optional leading "+"; anything
// else, or an overflow, gives the default.
uint64_t parse_seconds(const char* value, uint64_t fallback);
// TROV_PACK_MAINTAIN_DELAY, default 600.
uint64_t maintain_delay();

// A store with packs written when `enabled`, consulted always, over the blob
// store (or none), with its settings from the environment.
std::shared_ptr<PackStore> new_store(bool enabled, std::shared_ptr<blobstore::BlobStore> blob_store);
// TROV_PACKS ("0" turns writing off) with the process-wide blob store.
std::shared_ptr<PackStore> open_from_env();
// Packs neither written nor consulted: what a connection carries until its
// database's store is attached.
std::shared_ptr<PackStore> placeholder_store();

// ---- lists, lookups and reads ----

std::shared_ptr<ProjectPacks> project_packs(const PackStore& s, int64_t project);
// Applies every pack list entry this node has not seen. `db` may be none.
CoreResult<void> refresh_pack_list(const PackStore& s, PackTables* db, int64_t project);
std::optional<PackLocation> lookup(const PackStore& s, int64_t project, const Hash& id);
// The item's whole bytes, checked against its id; after a failure the list is
// refreshed once and the item read where it now is, if that is elsewhere.
CoreResult<Bytes> read_object_at(const PackStore& s, PackTables* db, int64_t project, const Hash& id,
                                 const PackLocation& at);
// The rebuilt bytes of the entry at a place, through up to 64 deltas.
CoreResult<Bytes> read_entry(const PackStore& s, PackTables* db, int64_t project, uint32_t pack, uint64_t offset,
                             uint32_t size);
CoreResult<pack::PackEntry> read_raw_entry(const PackStore& s, PackTables* db, int64_t project, uint32_t pack,
                                           uint64_t offset, uint32_t size);
// The node's disk copy of a whole pack, downloaded and verified when absent
// or not yet checked in this process.
CoreResult<std::filesystem::path> ensure_cached(const PackStore& s, int64_t project, const std::string& name,
                                                uint64_t length);
std::filesystem::path cache_path(const PackStore& s, int64_t project, const std::string& name);
std::vector<std::pair<Hash, PackLocation>> all_entries(const PackStore& s, int64_t project);
std::vector<std::pair<Hash, uint8_t>> all_kinds(const PackStore& s, int64_t project);
inline std::vector<std::pair<Hash, uint8_t>> index_entries(const PackStore& s, int64_t project) {
  return all_kinds(s, project);
}
CoreResult<void> forget_project(const PackStore& s, int64_t project);

// Checks that bytes read for an item are the item: objects hash to their id
// (genesis objects and graph deltas are checked by their loaders), records
// and hints items to theirs.
CoreResult<void> check_item(uint8_t kind, const Hash& id, BytesView bytes);

// The bytes of every key, in key order, read 32 at a time on threads of
// their own; the first failure in key order is the error.
CoreResult<std::vector<Bytes>> fetch_all(blobstore::BlobStore& store, const std::vector<std::string>& keys);

// ---- metrics ----

struct MetricRow {
  const char* name;
  const char* help;
  uint64_t value;
};
std::vector<MetricRow> write_metrics(const PackStore& s);

}  // namespace trov::packs
