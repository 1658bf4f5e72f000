#pragma once

// The JSON files of a worktree's .trov directory: worktree.json (the
// worktree's state), applied.json (the file changes of the applied
// changesets), and the legacy base.json and index.json of older clients,
// which are only read.
//
// Files are written as compact JSON, keys in declaration order, and only
// when the new bytes differ from what the file holds; a write goes to a
// sibling ".tmp" file renamed over the target.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/error.h"
#include "api/shared_records.h"

namespace trov::worktree {

// What `goto` set aside, and what the revision being looked at holds.
struct History {
  std::vector<Uuid> applied;
  std::optional<Uuid> current;
  std::vector<records::LandedRef> landed;
  std::vector<Uuid> out;
  bool operator==(const History&) const = default;
};

// The contents of worktree.json.
struct WorktreeState {
  std::string server;
  std::string project;
  std::vector<std::string> view;  // empty: the whole project
  std::optional<std::string> view_name;
  uint64_t base_seq = 0;
  Hash base_tree;
  std::vector<Uuid> applied;  // in application order
  std::optional<Uuid> current;
  std::optional<Hash> base_root;
  uint32_t encoding = 0;
  std::optional<History> history;
  bool operator==(const WorktreeState&) const = default;
};

// The object encoding this client writes.
inline constexpr uint32_t CURRENT_ENCODING = 2;

// One stat-cache record: a file's content id, size and time as last hashed.
struct IndexEntry {
  Hash blob;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  bool exec = false;
  bool link = false;
  bool operator==(const IndexEntry&) const = default;
};

// Path -> stat entry, ordered by the paths' bytes.
using StatCache = std::map<std::string, IndexEntry>;
// Changeset id -> its file changes on top of the base file map.
using AppliedChanges = std::map<Uuid, std::vector<FileChange>>;

const json::RecordDesc& json_record(std::type_identity<History>);
const json::RecordDesc& json_record(std::type_identity<WorktreeState>);
const json::RecordDesc& json_record(std::type_identity<IndexEntry>);

// The field number of a worktree.json key ("server" 0 ... "history" 10), or
// SIZE_MAX for a key that names no field.
size_t worktree_state_field_index(std::string_view key);

json::Result<WorktreeState> read_worktree_state_from_str(std::string_view text);
json::Result<WorktreeState> read_worktree_state_from_bytes(BytesView bytes);
json::Result<History> read_history_from_str(std::string_view text);
json::Result<History> read_history_from_bytes(BytesView bytes);
json::Result<IndexEntry> read_index_entry_from_bytes(BytesView bytes);
// The whole documents of applied.json, base.json and index.json.
json::Result<AppliedChanges> read_applied_from_bytes(BytesView bytes);
json::Result<FileMap> read_file_map_from_bytes(BytesView bytes);
json::Result<StatCache> read_stat_cache_from_bytes(BytesView bytes);

// The compact JSON text of a state, and of the applied changes.
std::string state_json(const WorktreeState& state);
std::string applied_json(const AppliedChanges& applied);
// One applied changeset's changes with the compact JSON text they were
// written as (json::to_json of applied.at(id)).
struct WrittenChanges {
  Uuid id;
  std::string_view json;
};
// applied_json, taking that changeset's text as it is.
std::string applied_json(const AppliedChanges& applied, const WrittenChanges& written);
// The same with that changeset in its place among the others also when
// `applied` lacks it; `at` receives where its text starts.
std::string applied_json_adding(const AppliedChanges& applied, const WrittenChanges& written, size_t* at);

// The paths of the files in .trov under a root.
std::filesystem::path trov_dir(const std::filesystem::path& root);
std::filesystem::path state_path(const std::filesystem::path& root);

// worktree.json of the root's .trov: Io when it cannot be read, Json when
// it does not parse ("parsing {path}" around either). Reads nothing else.
client::Result<WorktreeState> read_state(const std::filesystem::path& root);
// Write the file only when its bytes change.
client::Result<void> write_state_file(const std::filesystem::path& path, const WorktreeState& state);
client::Result<void> write_applied_file(const std::filesystem::path& path, const AppliedChanges& applied);
// Writes the bytes unless the file already holds exactly them; true when written.
client::Result<bool> write_if_changed(const std::filesystem::path& path, BytesView bytes);

// Legacy base.json: an empty map when no file is there; Io when it cannot be
// read; "parsing {}" around the reader's error when it does not parse.
client::Result<FileMap> read_base_json(const std::filesystem::path& path);

}  // namespace trov::worktree
