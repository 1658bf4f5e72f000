#pragma once

// The walk's memo of the worktree's directories, kept in .trov/dirs between
// scans (see platform::WalkMemo): a scan lists only the directories changed
// since the last one. Only a cache: a file that is missing or fails any check
// reads as none, and a failed write is no error.
//
//   "TROVDIR2" | count u32 | (rel | dev ino mtime ctime: u64 each |
//   settled u8 | ignores u32 | (name | size mtime ctime ino: u64 each)* |
//   names u32 | (name | mark u8 | kind u8 | flags u8)*)* |
//   marks: u64 for every 64th directory from the first, where its record
//   starts (from the count) | sha256 [32]
//   texts: len u32 | UTF-8 bytes; flags: 0x01 ignored, 0x02 holds a worktree

#include <filesystem>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "platform/mapped_file.h"
#include "platform/walker.h"

namespace trov::worktree {

Bytes encode_walk_memo(const platform::WalkMemo& memo);
// The memo's names are views into a copy of the bytes that it keeps.
std::optional<platform::WalkMemo> decode_walk_memo(BytesView bytes);

// The memo kept under a worktree root, with the bytes it was read from (its
// names are views into them). Read without checking the seal, so that a
// walk can start while `sealed` is checked: a walk made with a memo that
// turns out not sealed is not used.
struct KeptWalkMemo {
  platform::WalkMemo memo;
  std::shared_ptr<const platform::MappedFile> file;
  BytesView bytes() const;
  bool sealed() const;
};
std::optional<KeptWalkMemo> load_walk_memo(const std::filesystem::path& root);

// Keeps `memo` for the next scan unless the file holds it already.
void keep_walk_memo(const std::filesystem::path& root, const platform::WalkMemo& memo,
                    const std::optional<KeptWalkMemo>& kept);

}  // namespace trov::worktree
