#pragma once

// Bringing a worktree written in an older object encoding to the current
// one before a command touches it. The store's own conversion (re-encoding
// its objects and every worktree registered in it) is supplied by the
// caller; converting one worktree's files is here.

#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "lib/error.h"
#include "lib/local/store.h"

namespace trov::ctx {
struct Ctx;
}
namespace trov::client {
class Client;
}

namespace trov::worktree {

// Asks the server for the new ids of old object ids the store's map lacks.
using IdFetcher = std::function<client::Result<std::map<Hash, Hash>>(const std::vector<Hash>& old_ids)>;

struct EncodingHooks {
  // Converts the store (and the worktrees registered in it) when its own
  // recorded encoding is below the current one; empty: nothing is done.
  std::function<client::Result<void>(const ctx::Ctx&, const local::LocalStore&, std::string_view server,
                                     std::string_view project)>
      migrate_store;
  // Builds the fetcher of id mappings from a client for the server; empty:
  // ids the store's map lacks stay as they are.
  std::function<IdFetcher(client::Client&, std::string_view project)> fetcher;
};

// Rewrites worktree.json (ids, then encoding 2) and the index (graph ids and
// the base file map id) when the worktree's encoding is below 2. Takes the
// lock unless this process holds it, and then releases it at the end.
client::Result<void> migrate_worktree_encoding(const local::LocalStore& store, const IdFetcher& fetch,
                                               const std::filesystem::path& root);

// Nothing when worktree.json says encoding 2 or more; else the store's
// conversion, and the worktree's own when that did not reach it. Commands
// pass migrate::encoding_hooks(): without hooks an older worktree is
// stamped current with only the ids the store already maps.
client::Result<void> upgrade_worktree_encoding(const ctx::Ctx& ctx, const std::filesystem::path& root,
                                               const EncodingHooks& hooks);

}  // namespace trov::worktree
