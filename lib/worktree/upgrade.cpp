/*
 * Moves a worktree from an older object encoding to the current one by replacing the old ids in
 * its index and worktree.json. The outer function runs the store hook and makes the fetcher, then
 * the work is done under the worktree's lock. The encoding number in the state marks the work as
 * done and is checked before each stage.
 */
#include "lib/worktree/upgrade.h"

#include <set>

#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/worktree/index.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/state.h"
#include "lib/worktree/worktree.h"
#include "platform/fs.h"

namespace trov::worktree {

namespace {

client::Result<void> migrate_locked(const local::LocalStore& store, const IdFetcher& fetch,
                                    const std::filesystem::path& root) {
  // Read again under the lock, since another process may have finished the upgrade after the
  // caller's check.
  WorktreeState state = TROV_TRY(read_state(root));
  if (state.encoding >= CURRENT_ENCODING) return {};
  auto index_path = trov_dir(root) / "index";
  Bytes index = platform::read_file(index_path.string()).value_or(Bytes{});

  // The old ids this worktree holds.
  std::set<Hash> wanted{state.base_tree};
  if (state.base_root) wanted.insert(*state.base_root);
  if (auto content = read_index(index)) {
    if (content->base_id) wanted.insert(*content->base_id);
    for (const auto& [path, ref] : content->base) {
      if (ref.graph) wanted.insert(*ref.graph);
    }
  }
  std::map<Hash, Hash> known = TROV_TRY(local::encoding_map(store));
  std::vector<Hash> missing;
  for (const auto& id : wanted) {
    if (!known.contains(id)) missing.push_back(id);
  }
  if (!missing.empty() && fetch) {
    std::map<Hash, Hash> more = TROV_TRY(fetch(missing));
    if (!more.empty()) {
      // Fetched pairs go into the store before they are used, so a later run can find them there.
      TROV_TRY(local::add_encoding_map(store, more));
      known.merge(more);
    }
  }
  auto mapped = [&](const Hash& id) {
    auto it = known.find(id);
    // An id without a known counterpart stays as it is, also when no fetcher was given.
    return it == known.end() ? id : it->second;
  };
  std::unordered_map<Hash, Hash, HashHasher> ids(known.begin(), known.end());
  // The index goes before worktree.json: if the run stops between the two, the old encoding number
  // makes the next run start over. The other way round, the index would keep old ids with nothing
  // to prompt their conversion.
  if (auto converted = convert_index(index, ids)) TROV_TRY(write_file_atomic(index_path, *converted));
  state.base_tree = mapped(state.base_tree);
  if (state.base_root) state.base_root = mapped(*state.base_root);
  state.encoding = CURRENT_ENCODING;
  TROV_TRY(write_state_file(state_path(root), state));
  return {};
}

}  // namespace

client::Result<void> migrate_worktree_encoding(const local::LocalStore& store, const IdFetcher& fetch,
                                               const std::filesystem::path& root) {
  // Asked before locking, so that a lock the caller already held is still held on return; the
  // result is kept in `r` so that a failure unlocks too.
  bool held = holds_lock(root);
  TROV_TRY(lock(root));
  auto r = migrate_locked(store, fetch, root);
  if (!held) unlock(root);
  return r;
}

client::Result<void> upgrade_worktree_encoding(const ctx::Ctx& ctx, const std::filesystem::path& root,
                                               const EncodingHooks& hooks) {
  WorktreeState state = TROV_TRY(read_state(root));
  if (state.encoding >= CURRENT_ENCODING) return {};
  auto store = TROV_TRY(open_store_of(ctx.client.data_dir, state));
  if (hooks.migrate_store) TROV_TRY(hooks.migrate_store(ctx, store, state.server, state.project));
  // worktree.json may have changed while the hook ran, so the state and its encoding are read
  // afresh.
  state = TROV_TRY(read_state(root));
  if (state.encoding >= CURRENT_ENCODING) return {};
  auto client = TROV_TRY(ctx::client_for(ctx, state.server));
  IdFetcher fetch;
  if (hooks.fetcher) fetch = hooks.fetcher(*client, state.project);
  return migrate_worktree_encoding(store, fetch, root);
}

}  // namespace trov::worktree
