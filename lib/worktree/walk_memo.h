#pragma once

// The walk's memo of the worktree's directories, kept in .trov/dirs between
// scans (see platform::WalkMemo): a scan lists only the directories changed
// since the last one. Only a cache: a file that is missing or fails any check
// reads as none, and a failed write is no error.
//
//   "TROVDIR1" | count u32 | (rel | dev ino mtime ctime: u64 each |
//   settled u8 | ignores u32 | (name | size mtime ctime ino: u64 each)* |
//   names u32 | (name | mark u8 | kind u8 | flags u8)*)* | sha256 [32]
//   texts: len u32 | UTF-8 bytes; flags: 0x01 ignored, 0x02 holds a worktree

#include <filesystem>
#include <optional>

#include "core/bytes.h"
#include "platform/walker.h"

namespace trov::worktree {

Bytes encode_walk_memo(const platform::WalkMemo& memo);
std::optional<platform::WalkMemo> decode_walk_memo(BytesView bytes);

// The memo kept under a worktree root, with the bytes it was read from.
struct KeptWalkMemo {
  platform::WalkMemo memo;
  Bytes bytes;
};
std::optional<KeptWalkMemo> load_walk_memo(const std::filesystem::path& root);

// Keeps `memo` for the next scan unless the file holds it already.
void keep_walk_memo(const std::filesystem::path& root, const platform::WalkMemo& memo,
                    const std::optional<KeptWalkMemo>& kept);

}  // namespace trov::worktree
