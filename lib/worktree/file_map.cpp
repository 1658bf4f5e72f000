/*
 * Reads working files and symbolic links as blob bytes, puts blobs the store lacks into it, and
 * compares or describes sets of file changes. Single reads and bulk storing share one reader that
 * works in an already opened parent directory, so a folder's files need only one opening per run.
 * Bulk storing reads, hashes and compresses in parallel, inserts on the calling thread, and writes
 * the resulting ids back through the caller's refs. It also notes, in a process-wide set under a
 * mutex, which blobs had no conflict markers, for later lookups.
 */
#include "lib/worktree/file_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/compress.h"
#include "core/hash.h"
#include "core/merge.h"
#include "core/utf8.h"
#include "lib/worktree/paths.h"
#include "platform/fs.h"
#include "platform/parallel.h"

namespace trov::worktree {

client::Result<std::string> read_link(const std::filesystem::path& full_path) {
  auto t = platform::read_link(full_path.string());
  if (!t) return std::unexpected(client::Error::io(t.error()).context(fmt::format("reading link {}", full_path.string())));
  return lossy_utf8(*t);
}

namespace {

// A worktree file's bytes (a link's target), read in its open parent
// directory; none when nothing stands at the path.
client::Result<std::optional<Bytes>> read_in(const Worktree& wt, const platform::SysResult<ParentDir>& parent,
                                             std::string_view name, std::string_view path) {
  auto fail = [&](std::error_code code) {
    return std::unexpected(client::Error::io(code).context(fmt::format("reading {}", path)));
  };
  // An absent parent directory means the file is absent too, so it gives none; other failures to
  // open it are errors.
  if (!parent) {
    if (is_absent(parent.error())) return std::optional<Bytes>{};
    return fail(parent.error());
  }
  // Read as a file first (most are): a link at the name is refused there,
  // and only then asked after.
  auto bytes = parent->dir.read_file(name);
  if (!bytes) {
    auto st = parent->dir.stat(name);
    if (st && st->kind == platform::EntryKind::Link) {
      auto t = parent->dir.read_link(name);
      if (!t) {
        return std::unexpected(
            client::Error::io(t.error()).context(fmt::format("reading link {}", abs_path(wt, path).string())));
      }
      // The same conversion as in read_link, so that one target gives the same bytes by either
      // way.
      return std::optional<Bytes>(lossy_utf8(*t));
    }
    // Judged by the read's own error, not the stat's: a file that can't be read for another reason
    // is reported and not taken for a deleted one.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Bytes>{};
    return fail(bytes.error());
  }
  return std::optional<Bytes>(std::move(*bytes));
}

// The blobs ensure_file_blobs stored without conflict markers.
struct Unmarked {
  // Guards `blobs`, which lasts as long as the process and is shared by all worktrees and stores.
  std::mutex mutex;
  std::unordered_set<Hash, HashHasher> blobs;
};
Unmarked& unmarked() {
  static Unmarked u;
  return u;
}

// The folder part as a view into `path`: "a/b/c.txt" gives "a/b", and "c.txt" gives an empty view.
std::string_view parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

client::Result<std::optional<Bytes>> read_file(const Worktree& wt, std::string_view path) {
  auto parts = TROV_TRY(checked_components(path));
  return read_in(wt, open_parent(wt.root, parts, false), parts.back(), path);
}

// Returns the ref to use from then on: when the blob had to be stored, its id is that of the bytes
// read now, which differs from `ref.blob` if the file was edited since it was hashed. The other
// fields are kept.
client::Result<FileRef> ensure_file_blob(const Worktree& wt, const local::LocalStore& store, std::string_view path,
                                         const FileRef& ref) {
  if (TROV_TRY(local::has_object(store, ref.blob))) return ref;
  auto bytes = TROV_TRY(read_file(wt, path));
  if (!bytes) return std::unexpected(client::Error::other(fmt::format("{} disappeared", path)));
  auto id = store.put_blob(*bytes);
  if (!id) return std::unexpected(client::Error(std::move(id).error()));
  FileRef out = ref;
  out.blob = *id;
  return out;
}

// Refs are updated in place through `f.ref`, so they must outlive the call. On an error, files
// handled before the failing one stay stored and updated.
client::Result<void> ensure_file_blobs(const Worktree& wt, const local::LocalStore& store,
                                       const std::vector<WorkingBlob>& files) {
  // Which blobs the store lacks, asked in batches.
  std::vector<Hash> ids;
  ids.reserve(files.size());
  for (const WorkingBlob& f : files) ids.push_back(f.ref->blob);
  std::unordered_set<Hash, HashHasher> lacking;
  for (const Hash& id : TROV_TRY(local::missing_objects(store, ids))) lacking.insert(id);
  std::vector<const WorkingBlob*> missing;
  for (const WorkingBlob& f : files)
    if (lacking.contains(f.ref->blob)) missing.push_back(&f);
  struct Read {
    Hash id;
    codec::StoredBytes stored;
    bool markers = false;
    // Kept per file, as a worker can't return from the outer function; the inserting loop reports
    // the first one in list order.
    std::optional<client::Error> error;
  };
  // The files of a folder are read in runs through one opening of it (the
  // paths come in order, so a folder's files are next to each other).
  constexpr size_t BATCH = 2048;
  constexpr size_t RUN = 32;
  auto read_batch = [&](size_t from) {
    // With 5000 missing files the batches hold 2048, 2048 and 904.
    const size_t n = std::min(BATCH, missing.size() - from);
    std::vector<Read> reads(n);
    std::vector<size_t> runs;  // where each run starts, then n
    for (size_t k = 0; k < n; ++k)
      if (runs.empty() || k - runs.back() == RUN ||
          parent_of(missing[from + k]->path) != parent_of(missing[from + runs.back()]->path))
        runs.push_back(k);
    runs.push_back(n);
    platform::parallel_for(runs.size() - 1, [&](size_t r) {
      std::optional<platform::SysResult<ParentDir>> parent;
      for (size_t k = runs[r]; k < runs[r + 1]; ++k) {
        const std::string_view path = missing[from + k]->path;
        auto parts = checked_components(path);
        if (!parts) {
          reads[k].error = std::move(parts).error();
          continue;
        }
        // Opened at the run's first valid path and reused. A failed opening is kept as well, and
        // read_in turns it into a result for each file of the run.
        if (!parent) parent = open_parent(wt.root, *parts, false);
        auto bytes = read_in(wt, *parent, parts->back(), path);
        if (!bytes) {
          reads[k].error = std::move(bytes).error();
        } else if (!*bytes) {
          reads[k].error = client::Error::other(fmt::format("{} disappeared", path));
        } else {
          reads[k].id = hash::blob_id(**bytes);
          reads[k].stored = codec::maybe_compress(**bytes);
          reads[k].markers = merge::has_conflict_markers(**bytes);
        }
      }
    });
    return reads;
  };
  // Each batch is inserted on this thread while the next one is read on
  // another.
  std::vector<Read> reads = missing.empty() ? std::vector<Read>{} : read_batch(0);
  for (size_t from = 0; from < missing.size(); from += BATCH) {
    // Declared before `reader`, so that on an early return the thread is joined before the vector
    // it writes to is destroyed.
    std::vector<Read> next;
    std::jthread reader;
    if (from + BATCH < missing.size()) reader = std::jthread([&, from] { next = read_batch(from + BATCH); });
    for (size_t k = 0; k < reads.size(); ++k) {
      if (reads[k].error) return std::unexpected(std::move(*reads[k].error));
      // A file too large for the store says which it is.
      TROV_TRY(client::with_context(local::insert_stored_object(store, ObjectKind::Blob, reads[k].id, reads[k].stored),
                                    fmt::format("storing {}", missing[from + k]->path)));
      // The id of what was really stored, which may not be the one the file was listed with.
      missing[from + k]->ref->blob = reads[k].id;
    }
    {
      // Entered only once the whole batch is in the store.
      std::lock_guard g(unmarked().mutex);
      for (const Read& r : reads)
        if (!r.markers) unmarked().blobs.insert(r.id);
    }
    if (reader.joinable()) reader.join();
    reads = std::move(next);
  }
  return {};
}

// False also means not known: blobs the store already held, or that were stored by other means,
// are never entered.
bool stored_without_markers(const Hash& blob) {
  std::lock_guard g(unmarked().mutex);
  return unmarked().blobs.contains(blob);
}

ChangeList diff_file_maps(const FileMap& old_map, const FileMap& new_map) {
  // Both maps are ordered by path: one pass over the two, which also gives
  // the result in path order (one kind per path).
  ChangeList out;
  auto o = old_map.begin();
  auto n = new_map.begin();
  while (o != old_map.end() || n != new_map.end()) {
    // A side that has run out counts as greater, so the rest of the other drains. Old {a, b}
    // against new {b, c}: a is deleted, b is compared, c is added.
    int c = o == old_map.end() ? 1 : n == new_map.end() ? -1 : o->first.compare(n->first);
    if (c < 0) {
      out.emplace_back(o->first, "deleted");
      ++o;
    } else if (c > 0) {
      out.emplace_back(n->first, "added");
      ++n;
    } else {
      if (o->second.blob != n->second.blob) out.emplace_back(n->first, "modified");
      else if (o->second.exec != n->second.exec) out.emplace_back(n->first, "mode");
      ++o;
      ++n;
    }
  }
  return out;
}

ChangeList describe_file_changes(const std::vector<FileChange>& changes, const std::set<std::string>& hidden) {
  ChangeList out;
  for (const auto& c : changes) {
    // Hides only changes with no new side; a hidden path that still has a file is listed.
    if (!c.new_ && hidden.contains(c.path)) continue;
    // Tested first, so a renamed file whose content changed as well is listed once, as renamed.
    if (c.renamed_from) out.emplace_back(fmt::format("{} \u2192 {}", *c.renamed_from, c.path), "renamed");
    else if (!c.old && c.new_) out.emplace_back(c.path, "added");
    else if (c.old && !c.new_) out.emplace_back(c.path, "deleted");
    else if (c.old && c.new_ && c.old->blob == c.new_->blob) out.emplace_back(c.path, "mode");
    else out.emplace_back(c.path, "modified");
  }
  return out;
}

void set_base_map(Worktree& wt, FileMap map, std::optional<Hash> tree_id) {
  // Built before `map` is moved from below. An empty map or a missing id leaves no stored base,
  // though base_root still takes `tree_id` as given.
  if (tree_id && !map.empty()) wt.stored_base = StoredBase(map);
  else wt.stored_base.clear();
  wt.base = std::move(map);
  wt.state.base_root = tree_id;
}

}  // namespace trov::worktree
