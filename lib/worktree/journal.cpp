/*
 * Lets a change to a worktree survive being cut short. The journal, written before the files are
 * touched, holds the state to reach and each path's content before and after; closing the change
 * removes it. If it is still there later, finishing either takes back newly made records the state
 * does not list, or carries the change forward by comparing each path with its two known contents.
 * A second, smaller note covers the gap between saving a changeset's record and updating
 * applied.json, and is settled after the journal.
 */
#include "lib/worktree/journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include "core/file_change_json.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "core/names.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"
#include "lib/local/text_parts.h"
#include "lib/worktree/paths.h"
#include "lib/worktree/update.h"
#include "lib/worktree/worktree.h"
#include "platform/fail_point.h"
#include "platform/fs.h"

namespace trov::worktree {

namespace fs = std::filesystem;
using namespace json;

// The contents before and after may both be none, which stands for nothing at the path: a step
// from none adds a file, a step to none removes one.
const RecordDesc& json_record(std::type_identity<FileStep>) {
  static const RecordDesc d = record("FileStep", {
      field<&FileStep::path>("path"),
      field<&FileStep::from>("from", Default),
      field<&FileStep::to>("to", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<Journal>) {
  static const RecordDesc d = record("Journal", {
      field<&Journal::command>("command", Default),
      field<&Journal::steps>("steps", Default),
      field<&Journal::state>("state"),
      field<&Journal::applied>("applied", Default),
      field<&Journal::records>("records", Default, OmitEmpty),
      field<&Journal::put_back_records>("put_back_records", Default, OmitFalse),
      field<&Journal::made>("made", Default, OmitEmpty),
      field<&Journal::drop>("drop", Default, OmitEmpty),
  });
  return d;
}

namespace {

// Shared by the whole process. It goes into the journal so that a later run can name the command
// that was interrupted.
std::string g_command_line;

client::Error io_at(std::error_code ec, std::string_view verb, const fs::path& path) {
  return client::Error::io(ec).context(fmt::format("{} {}", verb, path.string()));
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

client::Result<void> write_journal(const fs::path& root, const Journal& j) {
  fs::path path = journal_path(root);
  if (auto w = platform::write_file_atomic(path.string(), to_json(j), true); !w)
    return std::unexpected(io_at(w.error(), "writing", path));
  return {};
}

// What stands at the path now, as a FileRef (none: nothing).
client::Result<std::optional<FileRef>> current_ref(const Worktree& wt, std::string_view path) {
  auto parts = TROV_TRY(checked_components(path));
  auto parent = open_parent(wt.root, parts, false);
  if (!parent) {
    // A missing parent directory counts as nothing at the path, like a missing file. A removal
    // whose directory is gone as well is thus seen as done.
    if (is_absent(parent.error())) return std::optional<FileRef>{};
    return std::unexpected(client::Error::io(parent.error()).context(fmt::format("reading {}", path)));
  }
  auto st = parent->dir.stat(parent->name);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory) return std::optional<FileRef>{};
    return std::unexpected(client::Error::io(st.error()).context(fmt::format("reading {}", path)));
  }
  FileRef ref;
  if (st->kind == platform::EntryKind::Link) {
    auto t = parent->dir.read_link(parent->name);
    if (!t) return std::unexpected(client::Error::io(t.error()).context(fmt::format("reading {}", path)));
    // A link is compared by its target text, hashed the way a file's bytes are.
    ref.blob = hash::blob_id(*t);
    ref.link = true;
    return std::optional<FileRef>(ref);
  }
  if (st->kind != platform::EntryKind::File) return std::optional<FileRef>(FileRef{});  // matches no step
  auto bytes = parent->dir.read_file(parent->name);
  if (!bytes) return std::unexpected(client::Error::io(bytes.error()).context(fmt::format("reading {}", path)));
  ref.blob = hash::blob_id(*bytes);
  ref.exec = st->exec;
  return std::optional<FileRef>(ref);
}

bool same(const std::optional<FileRef>& a, const std::optional<FileRef>& b) {
  // None equals only none; contents are compared only when both sides have one.
  if (!a || !b) return !a && !b;
  return a->same_content(*b);
}

// A file the journal may remove: below .trov, no way up.
bool droppable(std::string_view rel) {
  if (!rel.starts_with(".trov/")) return false;
  // The bound includes the end of the text, so that a trailing slash yields an empty last part and
  // is refused: \".trov/\" fails this way, and \".trov/a/../b\" fails at its third part.
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

fs::path journal_path(const fs::path& root) { return root / ".trov" / "change.json"; }

void set_command_line(std::string text) { g_command_line = std::move(text); }
const std::string& command_line() { return g_command_line; }

// Brings the changesets back to those of a snapshot, and gives notes on what could not be. Every
// record is read and parsed before the first write, so a missing one fails with the store
// unchanged. The work can be repeated, as happens when an interrupted change is finished: records
// already back are skipped or saved the same way again.
client::Result<std::vector<std::string>> put_back_records(const local::LocalStore& store,
                                                          const std::vector<Hash>& record_ids) {
  std::vector<local::LocalChangeset> records;
  for (const Hash& id : record_ids) {
    auto raw = local::get_text(store, id);
    if (!raw) return std::unexpected(std::move(raw).error());
    if (!*raw)
      return std::unexpected(client::Error::user(
          fmt::format("changeset record {} of an undo snapshot is missing", hash::to_hex(id)),
          "the local store lost it; `trov undo --list` shows the operations"));
    auto rec = local::read_changeset_from_bytes(**raw);
    if (!rec) return std::unexpected(client::Error(std::move(rec).error()));
    records.push_back(std::move(*rec));
  }
  std::vector<std::string> notes;
  // Holds every id of the snapshot, also those skipped below with a note, so that the last loop
  // does not take them for later additions.
  std::set<Uuid> ids;
  for (const auto& r : records) ids.insert(r.id);
  for (const auto& r : records) {
    auto stored = TROV_TRY(local::get_changeset(store, r.id));
    if (!stored) {
      TROV_TRY(local::save_changeset(store, r));
      continue;
    }
    local::LocalChangeset a = *stored, b = r;
    // The times are blanked in copies, so that a record differing in nothing else is left alone.
    a.updated_at.clear();
    b.updated_at.clear();
    if (a == b) continue;
    std::string sid = local::short_id(r.id);
    if (stored->state == "archived" && r.state != "archived") {
      notes.push_back(fmt::format("`{}` was archived on the server; start a new changeset to bring it back", sid));
      continue;
    }
    if (stored->state == "landed") {
      notes.push_back(fmt::format("`{}` has landed since; that cannot be undone (land a revert instead)", sid));
      continue;
    }
    local::LocalChangeset saved = r;
    // The server's version must not go backwards. With version 3 in the snapshot and 5 in the
    // store, the old content is saved on top of 5 and marked dirty; with equal versions the
    // snapshot's record is saved as it is.
    if (stored->server_version && (!r.server_version || *r.server_version < *stored->server_version)) {
      saved.server_version = stored->server_version;
      saved.diverged.reset();
      saved.dirty = true;
    }
    TROV_TRY(local::save_changeset(store, saved));
  }
  auto now = TROV_TRY(local::list_changesets(store));
  for (const auto& c : now) {
    // What is listed now but not in the snapshot came later. Landed changesets stay, those with a
    // server version stay with a note, and only purely local ones are deleted.
    if (c.state == "landed" || ids.contains(c.id)) continue;
    if (c.server_version) {
      std::string sid = local::short_id(c.id);
      notes.push_back(fmt::format("`{}` {} already reached the server; `trov archive {}` to drop it", sid, c.title, sid));
      continue;
    }
    TROV_TRY(local::delete_changeset(store, c.id));
  }
  return notes;
}

// The caller must already have set the worktree's state and applied changes to the wanted result,
// since the journal copies them as what finishing has to write. The steps' files, however, must
// still be untouched.
client::Result<std::vector<std::string>> begin_change(Worktree& wt, const Store& store, Journal journal) {
  // Without a data directory no journal is written; the steps still run, but a failure among them
  // is not undone unless a change was already open.
  if (!wt.data_dir.empty()) {
    TROV_TRY(store_base(wt));
    // Copied after the base is stored, so that anything that call sets in the state is in the
    // journal too.
    journal.state = wt.state;
    journal.applied = wt.applied;
    if (journal.command.empty()) journal.command = command_line();
    TROV_TRY(write_journal(wt.root, journal));
    // From here on a journal is on disk, which is what the undo below and close_change go by.
    wt.change_open = true;
    wt.change_drop = journal.drop;
  }
  std::vector<std::string> notes;
  if (journal.put_back_records) {
    const auto* local_store = dynamic_cast<const local::LocalStore*>(&store);
    if (!local_store) return std::unexpected(client::Error::other("records can only be put back into a local store"));
    notes = TROV_TRY(put_back_records(*local_store, journal.records));
  }
  for (size_t i = 0; i < journal.steps.size(); ++i) {
    const FileStep& s = journal.steps[i];
    auto done = apply_path(wt, store, s.path, s.to);
    if (done) continue;
    // A step that fails (a directory in the way, a full disk) does not leave
    // the change half made: what was done is put back, newest first, and
    // the journal goes. Where that fails too, or records were put back
    // already, the journal stays and the next command finishes the change.
    bool undone = wt.change_open && !journal.put_back_records;
    // Starts at the step before the failed one: if step 2 fails, step 1 is put back, then step 0.
    // The first failure to put back ends the loop and keeps the journal.
    for (size_t k = i; undone && k-- > 0;)
      undone = apply_path(wt, store, journal.steps[k].path, journal.steps[k].from).has_value();
    if (undone) {
      std::error_code ec;
      std::filesystem::remove(journal_path(wt.root), ec);
      // The change counts as closed only once its journal is really gone.
      if (!ec) {
        wt.change_open = false;
        wt.change_drop.clear();
      }
    }
    // The caller gets the error of the step that failed, whether or not the undo worked.
    return std::unexpected(std::move(done).error());
  }
  return notes;
}

// For a change that makes records and touches no files. It belongs before those records are saved,
// so that a stop in between leaves their ids on disk to be taken back. A non-empty list of ids
// makes finish_change judge by the worktree's state and ignore the state copied here.
client::Result<void> begin_record_change(Worktree& wt, std::vector<Uuid> made) {
  Journal journal;
  journal.command = command_line();
  journal.state = wt.state;
  journal.applied = wt.applied;
  journal.made = std::move(made);
  TROV_TRY(write_journal(wt.root, journal));
  wt.change_open = true;
  // A drop list left from an earlier change would otherwise be carried out when this one closes.
  wt.change_drop.clear();
  return {};
}

namespace {

// The file's bytes; none when there is no file.
client::Result<std::optional<Bytes>> read_if_there(const fs::path& path) {
  auto bytes = platform::read_file(path.string());
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Bytes>{};
  return std::unexpected(io_at(bytes.error(), "reading", path));
}

// The changes the changeset's local record holds go into applied.json when
// the row is the one the record saved and they differ from what it holds
// (the record was saved, applied.json not).
client::Result<void> finish_recording(const fs::path& root, const fs::path& data_dir) {
  const fs::path path = recording_path(root);
  auto bytes = TROV_TRY(read_if_there(path));
  if (!bytes) return {};
  const std::string_view note = trim_white_space(*bytes);
  // Without a space the whole note is taken as the id and the generation stays -1, as it does when
  // the digits do not parse; nothing is then taken over.
  const size_t space = note.find(' ');
  const auto id = Uuid::parse(note.substr(0, space));
  int64_t gen = -1;
  if (space != std::string_view::npos) {
    const std::string_view digits = note.substr(space + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), gen);
  }
  // The large files are read only for the row as the record saved it.
  auto take = [&]() -> client::Result<void> {
    if (!id || gen < 0) return {};
    const WorktreeState state = TROV_TRY(read_state(root));
    // A changeset no longer applied here has no entry to bring up to date.
    if (std::find(state.applied.begin(), state.applied.end(), *id) == state.applied.end()) return {};
    local::LocalStore store = TROV_TRY(open_store_of(data_dir, state));
    // Only the exact row that was announced counts. If the note says 7, a row at 6 or at 8 leaves
    // applied.json as it is.
    if (TROV_TRY(local::changeset_generation(store, *id)) != gen) return {};
    auto rec = TROV_TRY(local::get_changeset(store, *id));
    const fs::path applied_path = trov_dir(root) / "applied.json";
    auto applied_bytes = platform::read_file(applied_path.string());
    if (!rec || !applied_bytes) return {};
    auto applied = read_applied_from_bytes(*applied_bytes);
    // Equal changes mean that applied.json was written after all and only the note was left.
    if (!applied || !applied->contains(*id) || rec->changes == applied->at(*id)) return {};
    (*applied)[*id] = std::move(rec->changes);
    TROV_TRY(write_applied_file(applied_path, *applied));
    say(fmt::format("Finished the interrupted record into `{}` first.\n", local::short_id(*id)));
    return {};
  };
  // An error here keeps the note for another try. In all other cases it is removed, even when
  // there was nothing to take over.
  TROV_TRY(take());
  std::error_code ec;
  // Removing a file that is already gone gives false without an error code, so only a set code is
  // a failure.
  if (!fs::remove(path, ec) && ec) return std::unexpected(io_at(ec, "removing", path));
  return {};
}

// Settles a journal left on disk. It is removed only after the work is done, so a stop on the way
// lets the next run start over. One that does not parse is reported and stays.
client::Result<void> finish_change(const fs::path& root, const fs::path& data_dir) {
  const fs::path path = journal_path(root);
  auto bytes = TROV_TRY(read_if_there(path));
  if (!bytes) return {};
  auto parsed = from_bytes<Journal>(*bytes);
  if (!parsed)
    return std::unexpected(client::Error(std::move(parsed).error()).context(fmt::format("parsing {}", path.string())));
  Journal& j = *parsed;
  std::string what = j.command.empty() ? std::string("an interrupted change") : fmt::format("the interrupted `{}`", j.command);
  auto remove_journal = [&]() -> client::Result<void> {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) return std::unexpected(io_at(ec, "removing", path));
    return {};
  };

  if (!j.made.empty()) {
    // Made records, then the state: a state that lists them all finished.
    WorktreeState now = TROV_TRY(read_state(root));
    // One missing id is enough to take the whole change back: with two made and one listed, both
    // are removed.
    bool listed = true;
    for (const Uuid& id : j.made)
      if (std::find(now.applied.begin(), now.applied.end(), id) == now.applied.end()) listed = false;
    if (!listed) {
      local::LocalStore store = TROV_TRY(open_store_of(data_dir, now));
      for (const Uuid& id : j.made) {
        auto rec = TROV_TRY(local::get_changeset(store, id));
        // A record may never have been saved, or be gone from an earlier attempt, so none is fine.
        // One that has a server version is kept.
        if (rec && !rec->server_version) TROV_TRY(local::delete_changeset(store, id));
      }
      // applied.json is saved before worktree.json and may list them already.
      const fs::path applied_path = trov_dir(root) / "applied.json";
      if (auto applied_bytes = platform::read_file(applied_path.string())) {
        if (auto applied = read_applied_from_bytes(*applied_bytes)) {
          size_t before = applied->size();
          for (const Uuid& id : j.made) applied->erase(id);
          if (applied->size() != before) TROV_TRY(write_applied_file(applied_path, *applied));
        }
      }
      say(fmt::format("Took back {}: it had not finished.\n", what));
    }
    return remove_journal();
  }

  // The state as the journal has it, then the files, then the rest.
  TROV_TRY(write_applied_file(trov_dir(root) / "applied.json", j.applied));
  TROV_TRY(write_state_file(state_path(root), j.state));
  // Loaded only after both files are written, so that the worktree starts from the journal's state
  // and not from the one before the change.
  Worktree wt = TROV_TRY(load(root, data_dir));
  local::LocalStore store = TROV_TRY(open_store(wt));
  if (j.put_back_records) TROV_TRY(put_back_records(store, j.records));
  std::vector<std::string> kept, failed;
  for (const FileStep& s : j.steps) {
    // For a step from A to B, finding B means it was done before the stop, A means it is still to
    // do, and anything else is an edit that must not be overwritten. A path that cannot be read is
    // reported, and the other steps go on.
    auto now = current_ref(wt, s.path);
    if (!now) {
      failed.push_back(s.path);
      continue;
    }
    if (same(*now, s.to)) continue;
    if (!same(*now, s.from)) {
      kept.push_back(s.path);  // edited since: the edit stays
      continue;
    }
    if (!apply_path(wt, store, s.path, s.to)) failed.push_back(s.path);
  }
  // A freshly loaded worktree knows nothing of the journal, and close_change does nothing unless
  // the change is marked open, so both fields are set by hand.
  wt.change_open = true;
  wt.change_drop = j.drop;
  TROV_TRY(save(wt));
  std::string line = fmt::format("Finished {} first.", what);
  auto list = [](const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "`" : ", `") + p + "`";
    return out;
  };
  if (!kept.empty()) line += fmt::format(" Edited since, left as they are: {}.", list(kept));
  if (!failed.empty()) line += fmt::format(" Could not be written: {}.", list(failed));
  say(line + "\n");
  return {};
}

}  // namespace

client::Result<void> finish_unfinished(const fs::path& root, const fs::path& data_dir) {
  // The journal goes first because it may rewrite the state and applied.json, which the second
  // part reads. If it fails, the recording note stays untouched.
  TROV_TRY(finish_change(root, data_dir));
  return finish_recording(root, data_dir);
}

fs::path recording_path(const fs::path& root) { return root / ".trov" / "recording"; }

// The generation has to be the one the row carries once the record is saved, since
// finish_recording acts only on an exact match.
client::Result<void> begin_recording(const fs::path& root, const Uuid& id, int64_t saved_gen) {
  const fs::path path = recording_path(root);
  if (auto w = platform::write_file_atomic(path.string(), fmt::format("{} {}\n", id.to_string(), saved_gen)); !w)
    return std::unexpected(io_at(w.error(), "writing", path));
  return {};
}

void end_recording(const fs::path& root) {
  std::error_code ec;
  fs::remove(recording_path(root), ec);  // left behind, the next command finds the two agreeing
}

// To be called once the new state is on disk: without the journal, a later run has nothing to
// finish the change from.
void close_change(Worktree& wt) {
  if (!wt.change_open) return;
  (void)platform::write_step();  // a step the crash tests stop at too
  std::error_code ec;
  // The listed files go before the journal, so that a stop in between leaves the list for the next
  // run. Entries that lead outside .trov are passed over, and a file that cannot be removed does
  // not hold up the rest.
  for (const auto& rel : wt.change_drop)
    if (droppable(rel)) fs::remove(wt.root / rel, ec);
  fs::remove(journal_path(wt.root), ec);
  wt.change_open = false;
  wt.change_drop.clear();
}

}  // namespace trov::worktree
