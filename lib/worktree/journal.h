#pragma once

// The change journal, `.trov/change.json`: a command that rewrites working
// files first makes durable everything needed to finish that change (the
// worktree state after it, and each file's content before and after, all
// blobs already in the local store), then changes the files, then saves the
// state, and only then removes the journal. A command killed part-way
// leaves the journal behind; the next command that opens the worktree
// finishes the change before anything else and says so in one line.
//
// Finishing puts each listed file into its "after" content when it still
// holds its "before" content (or already the after); a file holding
// anything else was edited since and is left as it is. A change that only
// made local records (`trov new`) and never saved the state is taken back
// instead: those records are deleted.
//
// The worktree state is thus never saved as "after" while its files are
// "before": the state files are written after the files, or, when
// finishing, from the journal while it still stands.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/store.h"
#include "core/uuid.h"
#include "lib/error.h"
#include "lib/worktree/state.h"

namespace trov::json {
struct RecordDesc;
}
namespace trov::local {
class LocalStore;
}

namespace trov::worktree {

struct Worktree;

// One working file of a change: none is "no file at the path".
struct FileStep {
  std::string path;
  std::optional<FileRef> from;
  std::optional<FileRef> to;
  bool operator==(const FileStep&) const = default;
};

struct Journal {
  std::string command;  // the command line, for the message
  std::vector<FileStep> steps;  // in order: removals first
  WorktreeState state;          // after the change
  AppliedChanges applied;       // after the change
  // Blobs of local changeset records to put back (undo and redo): the
  // records end as these are, as far as landing and the server allow.
  std::vector<Hash> records;
  bool put_back_records = false;
  // Local records the change made; deleted when it is taken back.
  std::vector<Uuid> made;
  // Files under .trov (relative to the root) removed once the state is saved.
  std::vector<std::string> drop;
  bool operator==(const Journal&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<FileStep>);
const json::RecordDesc& json_record(std::type_identity<Journal>);

std::filesystem::path journal_path(const std::filesystem::path& root);

// The command line this process runs, named in a journal it writes.
void set_command_line(std::string text);
const std::string& command_line();

// Starts a change of the worktree: stores the base file map, writes the
// journal with the worktree's state and applied map as they are in `wt`
// (the state after the change), puts back the journal's records, and
// changes the files step by step. The next worktree::save completes it (and
// removes the journal). A step that fails puts the files done back as they
// were (their earlier contents must be stored) and removes the journal,
// unless records were put back; then the next command finishes the change. A worktree not loaded from disk (no data directory)
// changes its files without a journal. Gives the notes of the records put
// back.
client::Result<std::vector<std::string>> begin_change(Worktree& wt, const Store& store, Journal journal);

// Completes the open change of the worktree once its state is saved: the
// journal's files to drop, then the journal itself (worktree::save calls it).
void close_change(Worktree& wt);

// For `trov new`: the journal of a change that makes the local records and
// then saves the state, no file touched. Undone when found unfinished.
client::Result<void> begin_record_change(Worktree& wt, std::vector<Uuid> made);

// Puts the records of an undo snapshot back into the store; the notes say
// what had to stay as it is (landed, archived or pushed since).
client::Result<std::vector<std::string>> put_back_records(const local::LocalStore& store,
                                                          const std::vector<Hash>& records);

// A record under way (.trov/recording: the changeset's id and the
// generation its row has once saved, local::changeset_generation): made
// before a record puts its new changes into the changeset's local record,
// and removed once applied.json holds them too. A record cut short between
// the two leaves it behind; the next command then takes the changes the
// local record holds into applied.json, so that the two agree again and the
// changeset can be recorded into. A row saved since by anyone else (another
// worktree on the same store) is not taken: that is a change to merge.
std::filesystem::path recording_path(const std::filesystem::path& root);
client::Result<void> begin_recording(const std::filesystem::path& root, const Uuid& id, int64_t saved_gen);
void end_recording(const std::filesystem::path& root);

// Finishes (or takes back) the unfinished change of the worktree at root,
// if there is one, and a record cut short, printing the one line that says
// so. Called with the worktree locked, before it is loaded.
client::Result<void> finish_unfinished(const std::filesystem::path& root, const std::filesystem::path& data_dir);

}  // namespace trov::worktree
