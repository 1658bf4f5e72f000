#pragma once

// What composing the applied changesets found, kept with the worktree
// (.trov/composed) so that the next command replays only what changed: for
// each change it holds the result of rebasing that change onto the entry it
// met, keyed by the digest of the change, that entry and the labels. Any
// other version of a change, another applied set or order, or another base
// gives other keys, so a stale result is never used; results nobody asked
// for any more are dropped when the file is written.
//
// It also holds the whole composition of the applied set as last made, under
// the digest of the base, the applied ids and their changes: an unchanged
// worktree reads it back and replays nothing.
//
//   "TROVCMP2" | whole u8 | [key [32] | files u32 | (len u32 | path | ref)* |
//   conflicts | made u32 | id [32]*] | count u32 | entries | sha256 [32]
//   entry: key [32] | changes u32 | (len u32 | path | ref)* | conflicts
//   conflicts: u32 | (len u32 | path | len u32 | reason | theirs u32 |
//          hash [32]*)*
//   ref: flags u8 | [blob [32] [graph [32]]]; flags: 0x01 present, 0x02
//        exec, 0x04 link, 0x08 graph
// A file that fails any check reads as empty. The entries are decoded only
// when the whole composition does not serve.

#include <filesystem>
#include <memory>
#include <unordered_map>

#include "core/bytes.h"
#include "core/changeset.h"
#include "core/hash.h"
#include "core/tree_walk.h"
#include "lib/error.h"

namespace trov {
class Store;
}

namespace trov::worktree {

class ComposeMemo : public RebaseMemo {
 public:
  // The memo kept in the file; empty when there is none or it does not read.
  static std::shared_ptr<ComposeMemo> read(const std::filesystem::path& file);
  // The bytes of the file, and their reading (none when not valid).
  Bytes encode() const;
  static std::optional<ComposeMemo> decode(BytesView bytes);

  // The store that results are checked against: a result naming an object
  // the store no longer holds (a merge's blob, since collected) is not used.
  void use_store(const Store* store) { store_ = store; }

  const RebaseResult* find(const FileChange& change, const std::optional<FileRef>& tip,
                           const MergeLabels& labels) override;
  void keep(const FileChange& change, const std::optional<FileRef>& tip, const MergeLabels& labels,
            RebaseResult result) override;

  // Writes the file when something was added: the results used since it
  // was read, and the others too while there are not many more of them than
  // `live` (the changes applied now).
  client::Result<void> write_if_changed(const std::filesystem::path& file, size_t live);

  size_t size() {
    decode_entries();
    return entries_.size();
  }

  // The whole composition of everything under `key`; the objects that
  // composing stored itself (merges) are checked like the results'.
  struct Whole {
    Hash key;
    FileMap files;
    std::vector<Conflict> conflicts;
    std::vector<Hash> made;  // ids in files that neither the base nor a change names
  };
  const Whole* whole(const Hash& key) const;
  void keep_whole(Whole whole);
  // Whether this process composed a whole (not only read one back).
  bool made_whole() const { return made_whole_; }

 private:
  void decode_entries();
  bool stored(const Hash& id) const;
  struct Entry {
    RebaseResult result;
    bool used = false;
  };
  bool present(const FileChange& change, const std::optional<FileRef>& tip, const RebaseResult& result) const;

  std::unordered_map<Hash, Entry, HashHasher> entries_;
  std::optional<Whole> whole_;
  Bytes pending_;  // the file's entries, not decoded yet
  const Store* store_ = nullptr;
  bool changed_ = false;
  bool made_whole_ = false;
};

}  // namespace trov::worktree
