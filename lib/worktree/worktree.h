#pragma once

// One worktree in memory for the length of a command: found from a
// directory, loaded from its .trov files and saved back. Save keeps the base
// file map as a tree in the local store and rewrites the index,
// worktree.json and applied.json only when their bytes change.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/tree_walk.h"
#include "lib/error.h"
#include "lib/local/store.h"
#include "lib/worktree/state.h"
#include "lib/worktree/stored_base.h"
#include "platform/mapped_file.h"

namespace trov::worktree {

class ComposeMemo;
struct WalkAhead;

// A file's bytes, read into memory or mapped (a large file is mapped: a copy
// would take as much new memory).
class FileText {
 public:
  explicit FileText(Bytes bytes) : owned_(std::move(bytes)), bytes_(owned_) {}
  explicit FileText(platform::MappedFile mapped) : mapped_(std::move(mapped)), bytes_(mapped_.bytes()) {}
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  std::string_view bytes() const { return bytes_; }

 private:
  Bytes owned_;
  platform::MappedFile mapped_;
  std::string_view bytes_;
};

struct Worktree {
  std::filesystem::path root;
  WorktreeState state;
  // The index file as last read (mapped) or written, digest included; none
  // without one.
  std::shared_ptr<const FileText> index_bytes;
  BytesView index_on_disk() const { return index_bytes ? index_bytes->bytes() : BytesView(); }
  std::filesystem::path data_dir;
  FileMap base;
  AppliedChanges applied;
  StatCache index;
  // The base file map as stored under state.base_root, as far as this
  // process knows.
  StoredBase stored_base;
  // A change begun (lib/worktree/journal.h) that the next save completes,
  // and the files under .trov it then removes.
  bool change_open = false;
  std::vector<std::string> change_drop;
  // What composing the applied changesets found (.trov/composed), read on
  // first use and written back by save.
  mutable std::shared_ptr<ComposeMemo> compose_memo;
  // The digest of the applied set as applied.json holds it (none when
  // unknown): save leaves the file alone while the set has this digest.
  std::optional<Hash> applied_on_disk;
  // The bytes of applied.json as load read them or save wrote them (none
  // when neither did): a JSON text of the applied set with the digest
  // applied_on_disk.
  std::shared_ptr<const FileText> applied_text;
  // The walk of the working files, begun by a load asked for it
  // (LoadOptions): the next scan without skips takes it.
  std::shared_ptr<WalkAhead> walk_ahead;
};

// What a load does besides reading .trov: `walk_ahead` begins the walk of
// the working files at once, while the rest is read, for a command that
// scans next.
struct LoadOptions {
  bool walk_ahead = false;
};

// The JSON text of one applied changeset's changes within applied_text,
// while the applied set is still the one that text holds; none otherwise
// (or when it does not list the changeset).
std::optional<std::string_view> applied_changes_text(const Worktree& wt, const Uuid& id);
// The same in two steps, for a caller that goes on while the set is checked:
// the text as though the set were unchanged, and whether it is (which takes
// about as long as the applied set is large). The text is only of use once
// the check holds.
std::optional<std::string_view> applied_changes_text_unchecked(const Worktree& wt, const Uuid& id);
bool applied_text_holds(const Worktree& wt);

// Base entries are equal when blob, exec and link are (graph ids aside).
bool same_base(const FileMap& a, const FileMap& b);

// The nearest of dir and its ancestors holding .trov/worktree.json as a file.
std::optional<std::filesystem::path> find_root(const std::filesystem::path& dir);

// load refuses a worktree whose applied.json is missing while worktree.json
// lists applied changesets; while one of these lives (for `trov undo`, which
// puts back a snapshot of both), it reads as an empty map.
class AllowMissingApplied {
 public:
  AllowMissingApplied();
  ~AllowMissingApplied();
  AllowMissingApplied(const AllowMissingApplied&) = delete;
  AllowMissingApplied& operator=(const AllowMissingApplied&) = delete;

 private:
  bool was_;
};

client::Result<Worktree> load(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                               LoadOptions options = {});
client::Result<void> save(Worktree& wt);
// The same, given the JSON text of one applied changeset's changes (as the
// caller wrote them into its record).
client::Result<void> save(Worktree& wt, const WrittenChanges& written);

// applied.json as a coming save writes it, written beside its place on a
// thread of its own while the caller goes on: the applied set as wt.applied
// holds it now, but with `written`'s changeset holding the changes of that
// text, which is written where it lies (the caller keeps it as it is until
// the save, or until the value is dropped). Given `changes`, the changes of
// that text, the thread also works out the staged set's digest (the caller
// keeps them as they are while it lives, too). The index's bytes are made
// on that thread as well, from wt's base and stat cache, which the caller
// keeps as they are until the save (or the drop). The save given it puts the
// file in place at its turn, after the index; dropped unused, it leaves
// nothing behind.
class StagedApplied {
 public:
  struct Job;
  StagedApplied();
  explicit StagedApplied(std::unique_ptr<Job> job);
  ~StagedApplied();
  StagedApplied(StagedApplied&&) noexcept;
  StagedApplied& operator=(StagedApplied&&) noexcept;
  Job* job() const { return job_.get(); }

 private:
  std::unique_ptr<Job> job_;
};
StagedApplied stage_applied(const Worktree& wt, const WrittenChanges& written,
                            const std::vector<FileChange>* changes = nullptr);
// save(wt, written) with applied.json staged for it. The applied set must
// by then be the one staged (with the changes given, when they were): another
// one is written afresh. wt.applied_text then holds no text: it is the
// caller's.
client::Result<void> save(Worktree& wt, StagedApplied staged);
// The same, applied.cache (when the save writes one) written by
// `cache_writer` while the caller goes on: it reads wt.root and wt.applied,
// and the changes given to stage_applied (whose bytes for applied.cache it
// may be making still), which stay as they are until the caller joins it.
client::Result<void> save(Worktree& wt, StagedApplied staged, std::jthread& cache_writer);
// The part of save that keeps the base file map as a tree in the local store
// (state.base_root); nothing when it is stored already.
client::Result<void> store_base(Worktree& wt);

// lock, finish a change left unfinished (lib/worktree/journal.h), then load.
client::Result<Worktree> open(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                               LoadOptions options = {});
// A worktree with its state and nothing else loaded, for reading its files
// and opening its store; never to be saved.
Worktree unloaded(const std::filesystem::path& root, const std::filesystem::path& data_dir, WorktreeState state);
// open without the load: worktree.json alone is read, for a command that
// reads the rest of .trov in its own way (and may load() after).
client::Result<WorktreeState> open_state(const std::filesystem::path& root, const std::filesystem::path& data_dir);
// find_root, then open; none when dir is in no worktree.
client::Result<std::optional<Worktree>> discover(const std::filesystem::path& dir,
                                                 const std::filesystem::path& data_dir);

// Makes .trov under root, takes the lock (kept), and saves a new worktree
// with the given state and base file map, an empty index and nothing applied.
client::Result<Worktree> create(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                                WorktreeState state, FileMap base);

// The worktree's local store.
client::Result<local::LocalStore> open_store(const Worktree& wt);
client::Result<local::LocalStore> open_store_of(const std::filesystem::path& data_dir, const WorktreeState& state);

// Writes a sibling ".tmp" and renames it over the path.
client::Result<void> write_file_atomic(const std::filesystem::path& path, BytesView bytes);

// Rewrites worktree.json for a moved project when it names server and
// project; true when rewritten.
client::Result<bool> retarget_state(const std::filesystem::path& root, std::string_view server,
                                    std::string_view project, std::string_view new_server,
                                    std::string_view new_project);

std::filesystem::path abs_path(const Worktree& wt, std::string_view path);

}  // namespace trov::worktree
