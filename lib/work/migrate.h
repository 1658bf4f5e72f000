#pragma once

// Moving a local store written by an older client (object encoding 1, the
// JSON forms of trees, changes and graphs) and the worktrees that use it to
// the encoding this program reads and writes (2, the binary forms). A
// converted object has a new id, so everything naming the old one is
// rewritten too: other objects, the store's changeset rows, each worktree's
// worktree.json, index and operation log with its saved records. The server
// answers for old ids the store never held; it must itself be at encoding 2.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/worktree/upgrade.h"

namespace trov::migrate {

// The object encoding this program reads and writes.
inline constexpr uint32_t OBJECT_ENCODING = 2;

// The server's answers for old ids: (old ids) -> old -> new.
using EncodingMapFetcher = worktree::IdFetcher;

struct MigrationReport {
  std::vector<std::filesystem::path> worktrees;  // upgraded in this run, in order
  uint64_t trees = 0;
  uint64_t changes = 0;
  uint64_t graph_states = 0;
  // Objects that did not convert; while there are any the store stays below
  // encoding 2.
  uint64_t unconverted = 0;
};

// Does nothing for a store at encoding 2. Otherwise asks the server for its
// encoding (refusing a server below 2), converts the store and its
// registered worktrees, and prints the summary on `err`.
client::Result<void> migrate_store_encoding(const ctx::Ctx& ctx, const local::LocalStore& store,
                                            std::string_view server, std::string_view project, std::ostream& err);
// The same, printing on standard error (the shape of EncodingHooks::migrate_store).
client::Result<void> migrate_store_encoding(const ctx::Ctx& ctx, const local::LocalStore& store,
                                            std::string_view server, std::string_view project);

// The hooks with which opening an old worktree migrates its store and asks
// the server for ids (worktree::upgrade_worktree_encoding).
worktree::EncodingHooks encoding_hooks();

// The store's objects and rows in one write transaction, then the worktree
// pass. An object that does not convert is reported on `err` and keeps its
// old id; the store is then left below encoding 2, so that the next command
// tries again, instead of being marked as converted.
client::Result<MigrationReport> migrate_store_objects(const local::LocalStore& store,
                                                      const EncodingMapFetcher& fetcher, std::ostream& err);

// Upgrades each registered worktree that exists and is below encoding 2.
client::Result<MigrationReport> upgrade_registered_worktrees(const local::LocalStore& store,
                                                             const EncodingMapFetcher& fetcher,
                                                             const std::vector<std::filesystem::path>& roots,
                                                             MigrationReport report);

// One worktree, under its lock, from the store's encoding_map: gives the
// number of saved record objects rewritten (0 for a worktree at encoding 2).
client::Result<uint64_t> upgrade_worktree_files(const local::LocalStore& store, const EncodingMapFetcher& fetcher,
                                                const std::filesystem::path& root);

// POST /projects/{}/encoding/map in requests of at most 2000 ids.
client::Result<std::map<Hash, Hash>> fetch_encoding_map(client::Client& client, std::string_view project,
                                                        const std::vector<Hash>& ids);

// Every id the worktree's operation log names, its saved records included.
client::Result<std::set<Hash>> op_log_ids(const local::LocalStore& store, const std::filesystem::path& root);

// Rewrites the saved records, the op-log files, the index and, last,
// worktree.json (at encoding 2) through the map; gives the number of saved
// records rewritten.
client::Result<uint64_t> rewrite_worktree_files(const local::LocalStore& store, const std::filesystem::path& root,
                                                std::map<Hash, Hash> map);

// The `.json` files directly in .trov/ops and .trov/ops/redo, sorted by path.
client::Result<std::vector<std::filesystem::path>> list_op_files(const std::filesystem::path& root);

}  // namespace trov::migrate
