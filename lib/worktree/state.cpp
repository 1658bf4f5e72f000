/*
 * Turns the worktree's records into JSON and back, and moves them between memory and the files
 * under .trov. The record descriptors pair each JSON key with a struct member. Reading goes from
 * file bytes through a typed parser to a client error that names the path. Writing goes from a
 * struct to its text and then through write_if_changed, which leaves a file with equal bytes
 * untouched. The applied set can also be written around one changeset whose text already exists,
 * which saves producing that text twice.
 */
#include "lib/worktree/state.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/file_change_json.h"
#include "core/json_record.h"
#include "platform/fs.h"

namespace trov::worktree {

using namespace json;

const RecordDesc& json_record(std::type_identity<History>) {
  // Built on the first call and shared by later ones; the language makes this initialization
  // thread-safe, and the returned reference stays valid because the object is static.
  static const RecordDesc d = record("History", {
      field<&History::applied>("applied", Default),
      field<&History::current>("current", Default),
      field<&History::landed>("landed", Default),
      field<&History::out>("out", Default),
  });
  return d;
}

// The order of the fields matters: it gives the numbers that worktree_state_field_index returns,
// so a field put in the middle shifts those after it.
const RecordDesc& json_record(std::type_identity<WorktreeState>) {
  static const RecordDesc d = record("WorktreeState", {
      field<&WorktreeState::server>("server"),
      field<&WorktreeState::project>("project"),
      field<&WorktreeState::view>("view", Default),
      field<&WorktreeState::view_name>("view_name", Default),
      field<&WorktreeState::base_seq>("base_seq"),
      field<&WorktreeState::base_tree>("base_tree"),
      field<&WorktreeState::applied>("applied", Default),
      field<&WorktreeState::current>("current", Default),
      field<&WorktreeState::base_root>("base_root", Default),
      field<&WorktreeState::encoding>("encoding", Default),
      field<&WorktreeState::history>("history", Default, OmitNone),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<IndexEntry>) {
  static const RecordDesc d = record("IndexEntry", {
      field<&IndexEntry::size>("size"),
      field<&IndexEntry::mtime_ns>("mtime_ns"),
      field<&IndexEntry::blob>("blob"),
      field<&IndexEntry::exec>("exec"),
      field<&IndexEntry::link>("link", Default),
  });
  return d;
}

size_t worktree_state_field_index(std::string_view key) {
  size_t i = json_record(std::type_identity<WorktreeState>{}).find(key);
  return i == static_cast<size_t>(-1) ? SIZE_MAX : i;
}

// These readers hand back the parser's own error, without a path; read_state and read_base_json
// add the path for their files.
Result<WorktreeState> read_worktree_state_from_str(std::string_view text) { return from_str<WorktreeState>(text); }
Result<WorktreeState> read_worktree_state_from_bytes(BytesView bytes) { return from_bytes<WorktreeState>(bytes); }
Result<History> read_history_from_str(std::string_view text) { return from_str<History>(text); }
Result<History> read_history_from_bytes(BytesView bytes) { return from_bytes<History>(bytes); }
Result<IndexEntry> read_index_entry_from_bytes(BytesView bytes) { return from_bytes<IndexEntry>(bytes); }
Result<AppliedChanges> read_applied_from_bytes(BytesView bytes) { return from_bytes<AppliedChanges>(bytes); }
Result<FileMap> read_file_map_from_bytes(BytesView bytes) { return from_bytes<FileMap>(bytes); }
Result<StatCache> read_stat_cache_from_bytes(BytesView bytes) { return from_bytes<StatCache>(bytes); }

std::string state_json(const WorktreeState& state) { return to_json(state); }
std::string applied_json(const AppliedChanges& applied) { return to_json(applied); }

namespace {

// applied_json with `written`'s changeset holding its text; with `add`, put
// in its place among the others also when `applied` lacks it. `at`, when
// given, receives where that text starts.
std::string applied_json_with(const AppliedChanges& applied, const WrittenChanges& written, bool add, size_t* at) {
  // As the map's codec writes it, the one changeset's value excepted. That
  // value is most of the text: room for it is made at once, not by
  // doubling over tens of megabytes.
  std::string out;
  // With a text of 1,000,000 bytes and two changesets in the map this reserves 1,000,000 + 64 * 3
  // + 2 = 1,000,194 bytes. The extra one counts a changeset the map may lack. It is only an
  // estimate: the string still grows if the other changesets need more.
  out.reserve(written.json.size() + 64 * (applied.size() + 1) + 2);
  Writer w(out);
  w.begin_object();
  bool put = false;
  auto put_written = [&] {
    w.key(KeyCodec<Uuid>::write(written.id));
    // Taken after the key and before the value, so that the offset is that of the first byte of
    // the changeset's text.
    if (at) *at = out.size();
    w.raw(written.json);
    put = true;
  };
  for (const auto& [id, changes] : applied) {
    if (id == written.id) {
      put_written();
      continue;
    }
    // The map runs in ascending id order, so the first id above the written one marks its place.
    // With ids 1 and 4 in the map and 3 to add, 3 goes out just before 4; `put` keeps it from
    // going out again before later ids.
    if (add && !put && written.id < id) put_written();
    w.key(KeyCodec<Uuid>::write(id));
    write(w, changes);
  }
  // Reached without a put when the map is empty or all its ids are lower: the changeset then comes
  // last.
  if (add && !put) put_written();
  w.end_object();
  return out;
}

}  // namespace

// A changeset that `applied` lacks is left out of the text here; applied_json_adding puts it in.
std::string applied_json(const AppliedChanges& applied, const WrittenChanges& written) {
  return applied_json_with(applied, written, false, nullptr);
}

std::string applied_json_adding(const AppliedChanges& applied, const WrittenChanges& written, size_t* at) {
  return applied_json_with(applied, written, true, at);
}

std::filesystem::path trov_dir(const std::filesystem::path& root) { return root / ".trov"; }
std::filesystem::path state_path(const std::filesystem::path& root) { return root / ".trov" / "worktree.json"; }

namespace {
client::Error io_error(std::error_code code, std::string_view what, const std::filesystem::path& path) {
  return client::Error::io(code).context(fmt::format("{} {}", what, path.string()));
}
}  // namespace

client::Result<WorktreeState> read_state(const std::filesystem::path& root) {
  auto path = state_path(root);
  auto bytes = platform::read_file(path.string());
  if (!bytes) return std::unexpected(io_error(bytes.error(), "reading", path));
  auto st = read_worktree_state_from_bytes(*bytes);
  if (!st) return std::unexpected(client::Error(std::move(st).error()).context(fmt::format("parsing {}", path.string())));
  return std::move(*st);
}

// A file that cannot be read, a missing one included, counts as different: the write is tried, and
// only its error is reported.
client::Result<bool> write_if_changed(const std::filesystem::path& path, BytesView bytes) {
  auto old = platform::read_file(path.string());
  if (old && *old == bytes) return false;
  if (auto w = platform::write_file_atomic(path.string(), bytes); !w) {
    return std::unexpected(io_error(w.error(), "writing", path));
  }
  return true;
}

client::Result<void> write_state_file(const std::filesystem::path& path, const WorktreeState& state) {
  TROV_TRY(write_if_changed(path, state_json(state)));
  return {};
}

client::Result<void> write_applied_file(const std::filesystem::path& path, const AppliedChanges& applied) {
  TROV_TRY(write_if_changed(path, applied_json(applied)));
  return {};
}

client::Result<FileMap> read_base_json(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path.string());
  if (!bytes) {
    // Only absence means an empty base. Other read errors are passed on, since an unreadable file
    // taken as empty would look like a base without files.
    if (bytes.error() == std::errc::no_such_file_or_directory) return FileMap{};
    return std::unexpected(io_error(bytes.error(), "reading", path));
  }
  auto map = read_file_map_from_bytes(*bytes);
  if (!map) return std::unexpected(client::Error(std::move(map).error()).context(fmt::format("parsing {}", path.string())));
  return std::move(*map);
}

}  // namespace trov::worktree
