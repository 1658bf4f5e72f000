#pragma once

// The binary worktree index, `.trov/index`: the base file map with the id of
// the tree that holds it, and the stat cache of the scan, in one sorted run
// of entries keyed by path, followed by the SHA-256 of everything before.
//
//   "TROVIDX1" | base flag u8 | base id [32] | count u32 | entries | sha256 [32]
//   entry: len u32 | path | flags u8 | [base blob] [base graph] [size u64
//          mtime_ns u64 [stat blob]]
//   flags: 0x01 base entry, 0x02 base exec, 0x04 base link, 0x08 base graph,
//          0x10 stat entry, 0x20 stat exec, 0x40 stat link, 0x80 the stat
//          blob is the base blob (not written again)
// Integers are little-endian. A file that fails any check reads as no index.

#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/tree_walk.h"
#include "lib/worktree/state.h"
#include "lib/worktree/stored_base.h"

namespace trov::worktree {

inline constexpr std::string_view INDEX_MAGIC = "TROVIDX1";

struct IndexContent {
  std::optional<Hash> base_id;
  FileMap base;
  StatCache stat;
  bool operator==(const IndexContent&) const = default;
};

// The index bytes without the trailing digest.
Bytes write_index(const std::optional<Hash>& base_id, const FileMap& base, const StatCache& stat);
// write_index with the digest appended: the bytes of the file.
Bytes index_file_bytes(const std::optional<Hash>& base_id, const FileMap& base, const StatCache& stat);
// The content of a whole file (digest included), or none when not valid.
// With `stored`, the base entries are also given there as a snapshot (left
// empty when the file is not valid).
std::optional<IndexContent> read_index(BytesView bytes, StoredBase* stored = nullptr);
// Calls `visit` for each entry of a whole file (digest included), in path
// order, with its base entry and stat entry when it has them, and sets
// base_id; false when the file is not valid (possibly after some calls, or
// all: the digest is checked while the entries are visited).
using IndexVisitor = std::function<void(std::string_view path, const FileRef* base, const IndexEntry* stat)>;
bool visit_index(BytesView bytes, std::optional<Hash>& base_id, const IndexVisitor& visit);
// The digest check of visit_index alone, for a caller that reads the
// entries in place (IndexView) while the digest is checked: nothing read is
// of use unless it holds.
bool index_digest_ok(BytesView bytes);
// The entries of a whole file in place, for a reader that takes only some
// of their fields or goes through them by ranges on several threads: where
// each entry starts, found in one pass that checks every length and flag;
// the paths' order and UTF-8 are checked by runs on several threads. The
// digest is not checked (index_digest_ok).
static_assert(std::endian::native == std::endian::little, "the index is read in place");
// The flags byte of an entry.
namespace index_flags {
constexpr uint8_t F_BASE = 0x01, F_BASE_EXEC = 0x02, F_BASE_LINK = 0x04, F_BASE_GRAPH = 0x08, F_STAT = 0x10,
                  F_STAT_EXEC = 0x20, F_STAT_LINK = 0x40, F_SAME_BLOB = 0x80;
}
class IndexView {
 public:
  static std::optional<IndexView> of_unchecked(BytesView bytes);
  const std::optional<Hash>& base_id() const { return base_id_; }
  size_t size() const { return at_.size(); }
  std::string_view path(size_t i) const { return {body_.data() + at_[i] + 4, path_len(i)}; }
  bool has_base(size_t i) const { return flags(i) & index_flags::F_BASE; }
  // The base entry and the stat entry, when the entry has them.
  std::optional<FileRef> base(size_t i) const;
  std::optional<IndexEntry> stat(size_t i) const;
  // The stat entry's fields in place, for a reader that compares many
  // (`blob`: its 32 bytes); false when the entry has none.
  struct StatAt {
    uint64_t size = 0, mtime_ns = 0;
    bool link = false;
    const char* blob = nullptr;
  };
  bool stat_at(size_t i, StatAt& out) const {
    const size_t base_at = at_[i] + 5 + path_len(i);
    const uint8_t f = static_cast<uint8_t>(body_[base_at - 1]);
    using namespace index_flags;
    if (!(f & F_STAT)) return false;
    const size_t at = base_at + (f & F_BASE ? (f & F_BASE_GRAPH ? 64 : 32) : 0);
    std::memcpy(&out.size, body_.data() + at, 8);
    std::memcpy(&out.mtime_ns, body_.data() + at + 8, 8);
    out.link = f & F_STAT_LINK;
    out.blob = body_.data() + (f & F_SAME_BLOB ? base_at : at + 16);
    return true;
  }
  // The first entry whose path is not below `path`.
  size_t lower_bound(std::string_view path) const;

 private:
  size_t path_len(size_t i) const {
    uint32_t n;
    std::memcpy(&n, body_.data() + at_[i], 4);
    return n;
  }
  uint8_t flags(size_t i) const { return static_cast<uint8_t>(body_[at_[i] + 4 + path_len(i)]); }
  BytesView body_;
  std::optional<Hash> base_id_;
  std::vector<size_t> at_;
};

// The file rewritten with new object ids for the base file map id and the
// base entries' graph ids; none when not valid or when nothing changes.
std::optional<Bytes> convert_index(BytesView bytes, const std::unordered_map<Hash, Hash, HashHasher>& ids);

}  // namespace trov::worktree
