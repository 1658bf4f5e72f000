/*
 * Replays a landed record on top of its base tree. One loop compares the old side of each change
 * with the base and gathers the new sides in a map, which is then applied in one update to get a
 * root hash to hold against the recorded one.
 */
#include "core/land_check.h"

#include <fmt/format.h>

#include "core/tree_walk.h"

namespace trov::codec {

namespace {

bool same_file(const std::optional<FileRef>& in_tree, const std::optional<LandFile>& recorded) {
  // Absent on both sides is a match, as for a path the change adds; absent on just one is a
  // mismatch.
  if (!in_tree || !recorded) return !in_tree && !recorded;
  return in_tree->same_content(recorded->file);
}

}  // namespace

CoreResult<Hash> check_land_record(const Store& store, const Hash& base_root, const Landed& record) {
  ChangeMap changes;
  // Every lookup is in the base tree, so each of its trees is read once.
  object::TreeMemo base(store);
  for (const LandChange& c : record.changes) {
    std::optional<FileRef> before = TROV_TRY(base.entry_at_path(base_root, c.path));
    if (!same_file(before, c.old))
      return std::unexpected(CoreError::corrupt(
          fmt::format("log record: land {}: {} is not what the revision before had", record.seq, c.path)));
    // Stays empty when the change has no new file; the path still goes into the map.
    std::optional<FileRef> after;
    if (c.new_) after = c.new_->file;
    // Two changes to one path can both pass the test above, since each is compared with the base.
    // emplace would keep the first and drop the second, so its false result is made an error.
    if (!changes.emplace(c.path, std::move(after)).second)
      return std::unexpected(CoreError::corrupt(fmt::format("log record: land {}: {} appears twice", record.seq, c.path)));
  }
  Hash root = TROV_TRY(object::update_tree(store, base_root, changes));
  if (root != record.tree)
    return std::unexpected(CoreError::corrupt(fmt::format("log record: land {}: its changes make tree {}, not {}",
                                                          record.seq, hash::short_hex(root),
                                                          hash::short_hex(record.tree))));
  return root;
}

}  // namespace trov::codec
