#pragma once

// Packs being written: the items a transaction stores for one project before
// commit, written out as one pack at commit (or at once past 64 MiB), and
// the publishing step that stores a built pack and announces it in the
// project's pack list.

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "server/store/pack.h"
#include "server/store/pack_store.h"
#include "server/store/pack_tables.h"

namespace trov::packs {

// A pending pack past this many bytes is written at once.
inline constexpr uint64_t PENDING_LIMIT = 0x4000000;  // 64 MiB

struct PendingItem {
  uint8_t kind = 0;
  Bytes bytes;
};

struct PendingPack {
  std::vector<Hash> ids;  // in the order added
  std::unordered_map<Hash, PendingItem, HashHasher> items;
  uint64_t bytes = 0;
  std::vector<pack::DeltaHint> hints;  // no duplicates

  // Adds an item unless its id is present; true when added.
  bool add(const Hash& id, uint8_t kind, Bytes data);
  void add_hint(const Hash& id, const Hash& base);
  const PendingItem* find(const Hash& id) const;
  bool empty() const { return ids.empty() && hints.empty(); }
  bool over_limit() const { return bytes > PENDING_LIMIT; }
};

// Builds the pending items into a pack, deltas allowed once the store's
// first maintenance time has come.
CoreResult<pack::BuiltPack> build_pending(const PackStore& s, const PendingPack& p);

// Writes a pending pack out: its `pack_stats` row, then the pack published.
// None when nothing is pending; the built pack when `want_copy`.
CoreResult<std::optional<pack::BuiltPack>> flush_pending(const PackStore& s, PackTables* db, int64_t project,
                                                         const PendingPack& p, bool want_copy);

// Stores a built pack and appends its list entry (a repack entry when it
// replaces packs). False when a repack lost its inputs to another node.
CoreResult<bool> publish_pack(const PackStore& s, PackTables* db, int64_t project, const pack::BuiltPack& built,
                              const std::vector<std::string>& replaced);

// A pack from the journal published again: its stats row, then the pack.
CoreResult<void> republish_journal_pack(const PackStore& s, PackTables& db, int64_t project,
                                        const pack::BuiltPack& built);

// ---- repacking and retiring ----

struct RepackResult {
  std::string name;
  uint64_t objects = 0;
  uint64_t length = 0;
  std::vector<std::string> replaced;
};

// How many of the smallest packs (lengths ascending) to merge within the
// budget; 0 or 1 means nothing to do.
size_t choose_merge(const std::vector<uint64_t>& sorted_lengths, uint64_t budget);

// Merges the project's small packs into one new pack that replaces them;
// none when there is nothing to merge or another node's repack won.
CoreResult<std::optional<RepackResult>> merge_small_packs(const PackStore& s, PackTables* db, int64_t project,
                                                          uint64_t budget);
// The new pack's stats row in, the replaced packs' rows out.
CoreResult<void> replace_pack_stats(PackTables& db, int64_t project, const RepackResult& r);
// Deletes every retired item whose grace period has passed.
CoreResult<void> delete_retired_pack(const PackStore& s, PackTables* db);

}  // namespace trov::packs
