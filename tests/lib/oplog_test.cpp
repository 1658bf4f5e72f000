// The operation log on a real worktree and local store: the log files,
// undo points, undo, redo, the listing, the restore's notes and the objects
// kept for garbage collection.

#include "lib/oplog.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/json_record.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/local/text_parts.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/worktree.h"
#include "tests/lib/local_fixture.h"
#include "tests/lib/record_fixture.h"

namespace trov::oplog {
namespace {

namespace fs = std::filesystem;
using record_test::Fixture;
using record_test::get;
using record_test::put;

// An entry without a real snapshot, enough for tests of the log files, which never restore it. The
// id set here is the one inside the entry; the id in the file's name is passed to write_op
// separately, and the two may differ.
Entry dummy(uint64_t id, std::string command = "trov x") {
  Entry e;
  e.id = id;
  e.at = "2026-01-02T03:04:05Z";
  e.command = std::move(command);
  e.before.state.server = "http://127.0.0.1:9";
  e.before.state.project = "demo";
  return e;
}

// The ids come from the file names, in the order of the listing, and not from the entries inside;
// a damaged entry is counted like a good one.
std::vector<uint64_t> file_ids(const fs::path& dir) {
  std::vector<uint64_t> out;
  auto listed = list_ops(dir).value();
  for (const auto& [id, path] : listed) out.push_back(id);
  return out;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  auto listed = list_ops(dir).value();
  for (const auto& [id, path] : listed) out.push_back(path.filename().string());
  return out;
}

local::LocalChangeset make_record(std::string title) {
  local::LocalChangeset r;
  r.id = Uuid::new_v4();
  r.title = std::move(title);
  r.state = "active";
  return r;
}

// Gives a pointer into the vector passed in, or null when no note contains the part, so the result
// is valid only as long as that vector is unchanged.
const std::string* find_note(const std::vector<std::string>& notes, const std::string& part) {
  for (const auto& n : notes)
    if (n.find(part) != std::string::npos) return &n;
  return nullptr;
}

// ---------------------------------------------------------------- log files

TEST(OplogFiles, ListingTakesOnlyDecimalJsonNames) {
  record_test::Fixture fx;
  fs::path dir = ops_dir(fx.root());
  EXPECT_TRUE(list_ops(dir).value().empty());  // no directory yet
  for (const char* name : {"7.json", "0000000007.json", "+7.json", "-7.json", "7.JSON", "7.json.tmp", "abc.json",
                           "0000000009.tmp", " 8.json", "18446744073709551616.json", "3.json"})
    put(dir / name, "{}");
  fs::create_directories(redo_dir(fx.root()));
  // The order is by number first and by name among equal numbers: "+", "0" and "7" sort that way.
  // A plus sign and leading zeros are accepted. A minus sign, a leading space, another case or
  // ending, and a number one above the largest uint64_t are not.
  EXPECT_EQ(names(dir), (std::vector<std::string>{"3.json", "+7.json", "0000000007.json", "7.json"}));
  EXPECT_EQ(file_ids(dir), (std::vector<uint64_t>{3, 7, 7, 7}));

  fs::remove_all(dir);
  // A regular file in the place of the log directory reads as an empty log, just as an absent
  // directory does, and not as an error.
  put(dir, "a file where the log should be");
  EXPECT_TRUE(list_ops(dir).value().empty());
}

TEST(OplogFiles, WriteAndReadAnEntry) {
  record_test::Fixture fx;
  fs::path dir = ops_dir(fx.root());
  Entry e = dummy(12345678901, "trov record");
  // File names are padded with zeros to ten digits, and a longer id is written out whole: this one
  // has eleven digits.
  TROV_OK(write_op(dir, 12345678901, e));
  // The same entry goes under file id 7 while its inner id stays 12345678901, which the text
  // checked below starts with.
  TROV_OK(write_op(dir, 7, e));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"0000000007.json", "12345678901.json"}));
  std::string text = get(dir / "0000000007.json");
  // An rfind that may match only at position 0 is a test for a prefix. The entry is compact JSON
  // on one line with its fields in a fixed order.
  EXPECT_EQ(text.rfind("{\"id\":12345678901,\"at\":\"2026-01-02T03:04:05Z\",\"command\":\"trov record\",\"before\":{\"state\":{", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"changesets\":[]"), std::string::npos);
  // An empty list of records is left out of the text, while an empty list of changesets is
  // written.
  EXPECT_EQ(text.find("\"records\""), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(TROV_OK(read_entry(dir / "0000000007.json")), e);
  // The temporary file may not outlast a write that succeeded.
  EXPECT_FALSE(fs::exists(dir / "0000000007.tmp"));

  // This is valid JSON but has no "before", so reading it is a Json error. A file that does not
  // exist is an Io error instead, and callers can tell the two apart.
  put(dir / "0000000008.json", "{\"id\":8,\"at\":\"x\",\"command\":\"y\"}");
  auto bad = read_entry(dir / "0000000008.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), client::Error::Kind::Json);
  EXPECT_EQ(read_entry(dir / "0000000099.json").error().kind(), client::Error::Kind::Io);
}

// The new file gets the larger of the entry's own id and one past the newest file. Entry 4 is file
// 4 in an empty log, but file 6 once 4 and 5 exist; entry 20 then skips ahead to 20. The last file
// in the listing is thus the one pushed last, whatever ids the entries carry.
TEST(OplogFiles, PushTakesTheNextFileIdAndKeepsTheEntryId) {
  record_test::Fixture fx;
  fs::path redo = redo_dir(fx.root());
  TROV_OK(push_op(redo, dummy(4)));
  EXPECT_EQ(file_ids(redo), (std::vector<uint64_t>{4}));
  TROV_OK(write_op(redo, 5, dummy(5)));
  TROV_OK(push_op(redo, dummy(4)));
  EXPECT_EQ(file_ids(redo), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(TROV_OK(read_entry(redo / "0000000006.json")).id, 4u);
  TROV_OK(push_op(redo, dummy(20)));
  EXPECT_EQ(file_ids(redo).back(), 20u);

  fs::path ops = ops_dir(fx.root());
  // An entry with id 0 in an empty log becomes file 1, so the numbering starts at 1.
  TROV_OK(push_op(ops, dummy(0)));
  EXPECT_EQ(file_ids(ops), (std::vector<uint64_t>{1}));  // the redo directory is not an entry
}

// ---------------------------------------------------------------- undo points

TEST(OplogRecord, OutsideAWorktreeNothingIsRecorded) {
  record_test::Fixture fx;
  fs::path other = fx.root().parent_path() / "elsewhere";
  fs::create_directories(other);
  ctx::Ctx c = fx.ctx();
  // Only the directory differs from the fixture's context. The call still succeeds, so a command
  // run outside a worktree does not fail for want of an undo point.
  c.dir = other;
  TROV_OK(record_undo_point(c, "trov new x"));
  EXPECT_FALSE(fs::exists(other / ".trov"));
  EXPECT_FALSE(fs::exists(ops_dir(fx.root())));
}

TEST(OplogRecord, SnapshotHoldsWorkingFilesAndRecordsThatAreNotLanded) {
  Fixture fx{{{"a.txt", "a\n"}, {"gone.txt", "g\n"}, {"dir/b.txt", "b\n"}}};
  auto open = local::LocalChangeset(make_record("open")), landed = make_record("landed");
  landed.state = "landed";
  {
    auto store = fx.store();
    TROV_OK(local::save_changeset(store, open));
    TROV_OK(local::save_changeset(store, landed));
  }
  fx.write("a.txt", "changed\n");
  fx.write("new.txt", "new\n");
  fs::remove(fx.root() / "gone.txt");

  TROV_OK(record_undo_point(fx.ctx(), "trov record"));
  // Recording may not leave the worktree locked once it returns.
  EXPECT_FALSE(worktree::holds_lock(fx.root()));
  EXPECT_EQ(file_ids(ops_dir(fx.root())), (std::vector<uint64_t>{1}));
  Entry e = TROV_OK(read_entry(ops_dir(fx.root()) / "0000000001.json"));
  EXPECT_EQ(e.id, 1u);
  EXPECT_EQ(e.command, "trov record");
  // Twenty characters is the length of a UTC time to the second, as in 2026-01-02T03:04:05Z: ten
  // for the date, eight for the time, and the T and the Z.
  EXPECT_EQ(e.at.size(), 20u);
  ASSERT_TRUE(e.before.state.base_root);
  auto store = fx.store();
  // The tree is read back through its blobs, so this compares contents. The edit, the untracked
  // new.txt and the missing gone.txt must all show, since undo brings back the working files and
  // not the base.
  FileMap files = object::list_files(store, e.before.working, {}).value();
  std::map<std::string, std::string> contents;
  for (const auto& [path, ref] : files) contents[path] = store.get_blob(ref.blob).value();
  EXPECT_EQ(contents, (std::map<std::string, std::string>{{"a.txt", "changed\n"}, {"dir/b.txt", "b\n"}, {"new.txt", "new\n"}}));
  // The open record is held as an object that the entry names by hash, which is why the inline
  // list of changesets stays empty. The landed one is left out, as a landing cannot be undone.
  auto records = TROV_OK(snapshot_records(e.before, store));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, open.id);
  EXPECT_TRUE(e.before.changesets.empty());
  // Snapshotting changes no working file.
  EXPECT_EQ(fx.read("a.txt"), "changed\n");
}

// Each snapshot stores only what differs from the tree the one before it
// stored; the trees must still hold exactly the working files, also when the
// earlier tree is gone from the store or its note is damaged.
TEST(OplogRecord, SnapshotsBuiltOnTheLastOneHoldExactlyTheWorkingFiles) {
  Fixture fx{{{"a.txt", "a\n"}, {"d/x.txt", "x\n"}, {"f", "a file\n"}}};
  // The store is opened and the worktree loaded anew for each snapshot, as separate commands would
  // do, so what one snapshot passes to the next goes through the disk. The "+x" puts the
  // executable bit into the compared text.
  auto snapshot_files = [&] {
    auto store = fx.store();
    worktree::Worktree wt = fx.load();
    Snap snap = TROV_OK(take_snapshot(wt, store));
    std::map<std::string, std::string> contents;
    FileMap files = object::list_files(store, snap.working, {}).value();
    for (const auto& [path, ref] : files)
      contents[path] = store.get_blob(ref.blob).value() + (ref.exec ? "+x" : "");
    return contents;
  };
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(snapshot_files(), (Files{{"a.txt", "a\n"}, {"d/x.txt", "x\n"}, {"f", "a file\n"}}));
  fx.write("a.txt", "edited\n");
  fx.write("b.txt", "new\n");
  // Only the mode of f changes and its blob stays the same, so a comparison by content hash alone
  // would miss it.
  fs::permissions(fx.root() / "f", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(snapshot_files(), (Files{{"a.txt", "edited\n"}, {"b.txt", "new\n"}, {"d/x.txt", "x\n"}, {"f", "a file\n+x"}}));
  // A file and a directory trade places; a file goes.
  fs::remove_all(fx.root() / "d");
  fs::remove(fx.root() / "f");
  fs::remove(fx.root() / "b.txt");
  fx.write("d", "now a file\n");
  fx.write("f/y.txt", "now in a directory\n");
  const Files traded{{"a.txt", "edited\n"}, {"d", "now a file\n"}, {"f/y.txt", "now in a directory\n"}};
  EXPECT_EQ(snapshot_files(), traded);

  const fs::path note = fx.root() / ".trov" / "working.cache";
  ASSERT_TRUE(fs::exists(note));
  std::string bytes = get(note);
  // One flipped bit in the middle is enough to damage the note. The snapshot must still succeed
  // and give the same files.
  bytes[bytes.size() / 2] ^= 1;
  put(note, bytes);
  EXPECT_EQ(snapshot_files(), traded);
  // A note naming a tree the store does not hold, with other files.
  worktree::write_working_cache(fx.root(), worktree::WorkingCache{hash::blob_id("no such tree"), {}});
  fx.write("a.txt", "again\n");
  EXPECT_EQ(snapshot_files(), (Files{{"a.txt", "again\n"}, {"d", "now a file\n"}, {"f/y.txt", "now in a directory\n"}}));
  // A sealed note of the right tree whose files are out of order is not
  // walked as if in order.
  auto kept = worktree::read_working_cache(fx.root());
  ASSERT_TRUE(kept);
  // Reversing fewer than two files would leave them in order, and the test would then prove
  // nothing.
  ASSERT_GE(kept->files.size(), 2u);
  std::reverse(kept->files.begin(), kept->files.end());
  worktree::write_working_cache(fx.root(), *kept);
  // Reading refuses the note although it was written and sealed a moment ago, so the order is
  // checked apart from the seal. The next snapshot then has no note to build on.
  EXPECT_FALSE(worktree::read_working_cache(fx.root()));
  fx.write("a.txt", "once more\n");
  EXPECT_EQ(snapshot_files(), (Files{{"a.txt", "once more\n"}, {"d", "now a file\n"}, {"f/y.txt", "now in a directory\n"}}));
}

// What differs between a scan and the last snapshot's files, found a span
// of paths at a time, is what one walk of both finds: files changed, added
// (before the first cached path, between spans, after the last) and gone,
// for a cache too short to be split and one split in several spans.
TEST(OplogRecord, WorkingFilesDifferFromTheCacheAsOneWalkFinds) {
  for (size_t n : {100, 60000}) {
    SCOPED_TRACE(n);
    FileMap cached, scanned;
    for (size_t i = 0; i < n; ++i) {
      // The files spread over seven directories, so the order in which they are made is not the
      // order of their paths; the maps bring them into that order.
      const std::string path = fmt::format("d{}/f{:06}", i % 7, i);
      const FileRef ref{hash::blob_id(path), i % 11 == 0, false, std::nullopt};
      cached.emplace(path, ref);
      if (i % 13 == 5) continue;  // gone
      // The edits and mode changes come at different intervals from the gaps, so that over many
      // files they also fall on the same path or next to each other.
      FileRef now = ref;
      if (i % 17 == 3) now.blob = hash::blob_id("edited " + path);
      if (i % 19 == 4) now.exec = !now.exec;
      scanned.emplace(path, now);
    }
    for (const char* added : {"a-first", "d3/f000050x", "d6/zz-between", "z-last"})
      scanned.emplace(added, FileRef{hash::blob_id(added), false, false, std::nullopt});
    const worktree::WorkingCache cache = worktree::working_cache_of(hash::blob_id("tree"), std::make_shared<FileMap>(cached));
    // differ_from_cache gets the scan as a vector in path order, which walking the map provides.
    const std::vector<std::pair<std::string, FileRef>> sorted(scanned.begin(), scanned.end());
    const worktree::CacheDifference found = worktree::differ_from_cache(sorted, cache);
    // The views point into scanned and cache, and both outlive these vectors.
    std::vector<std::pair<std::string_view, FileRef>> differ;
    std::vector<std::string_view> gone;
    auto f = cache.files.begin();
    for (const auto& [path, ref] : scanned) {
      // Both sides are in path order, so a cached path below the next scanned one can no longer
      // turn up in the scan and is gone. Equal paths use up one item from each side and count as a
      // difference only if the content or mode changed.
      for (; f != cache.files.end() && f->first < path; ++f) gone.push_back(f->first);
      const bool same = f != cache.files.end() && f->first == path && f->second.same_content(ref);
      if (f != cache.files.end() && f->first == path) ++f;
      if (!same) differ.emplace_back(path, ref);
    }
    // Cached paths left over after the last scanned one are gone too.
    for (; f != cache.files.end(); ++f) gone.push_back(f->first);
    EXPECT_EQ(found.differ, differ);
    EXPECT_EQ(found.gone, gone);
    // These guard against a test that compares two empty lists. For n = 100 eight files are gone,
    // from 5 to 96 in steps of 13, and sixteen differ: six edits, six mode changes and four added
    // paths. The floor for both is 5.
    EXPECT_GT(gone.size(), n / 20);
    EXPECT_GT(differ.size(), n / 20);
  }
}

TEST(OplogRecord, EntriesHoldTheAppliedMapByIdAndInlineOnesStillRestore) {
  Fixture fx{{{"a.txt", "a\n"}}};
  auto rec = make_record("big");
  std::vector<FileChange> changes;
  {
    auto store = fx.store();
    TROV_OK(local::save_changeset(store, rec));
    for (int i = 0; i < 300; ++i) {
      std::string text = "file " + std::to_string(i) + "\n";
      Hash blob = store.put(ObjectKind::Blob, text).value();
      changes.push_back(FileChange{"many/f" + std::to_string(i), std::nullopt, FileRef{blob, false, false, std::nullopt}, {}, {}});
      fx.write("many/f" + std::to_string(i), text);
    }
    worktree::Worktree wt = fx.load();
    // The worktree is put by hand into the state that an apply would leave: state.applied lists
    // the ids, and the applied map holds the changes for each of them.
    wt.applied[rec.id] = changes;
    wt.state.applied = {rec.id};
    TROV_OK(worktree::save(wt));
  }
  size_t applied_size = fs::file_size(fx.root() / ".trov" / "applied.json");
  TROV_OK(record_undo_point(fx.ctx(), "trov unapply"));
  fs::path first = ops_dir(fx.root()) / "0000000001.json";
  // The entry does not grow with the 300 applied changes.
  EXPECT_LT(fs::file_size(first) * 10, applied_size);
  Entry e = TROV_OK(read_entry(first));
  EXPECT_TRUE(e.before.snapshots.empty());
  // The applied map is an object in the store, and the entry carries only its hash, which keeps
  // the entry short.
  ASSERT_TRUE(e.before.applied);
  std::set<Hash> keep;
  // The collection needs more than the hash of the map: the blobs named by the changes inside it
  // must be kept as well, or undo would bring back changes without their contents.
  TROV_OK(keep_objects(fx.root(), fx.store(), keep));
  EXPECT_TRUE(keep.contains(*e.before.applied));
  EXPECT_TRUE(keep.contains(changes.front().new_->blob));

  // An entry as older clients wrote it, the map inline, restores as well.
  e.before.snapshots = {{rec.id, changes}};
  // With the hash removed, the inline list is the only place from which the restore can take the
  // map.
  e.before.applied.reset();
  TROV_OK(write_op(ops_dir(fx.root()), 1, e));
  {
    // The worktree's own map is emptied first, so finding the changes after the undo shows that
    // they came from the entry.
    worktree::Worktree wt = fx.load();
    wt.applied.clear();
    wt.state.applied.clear();
    TROV_OK(worktree::save(wt));
  }
  TROV_OK(undo(fx.ctx()));
  EXPECT_EQ(fx.load().applied.at(rec.id), changes);
}

// A record and an applied map of thousands of files: a snapshot after one
// of their changes moved stores a few parts, not the texts again, and undo
// puts both back exactly, also after a garbage collection.
// A record of 6000 files, many times PARTS_FROM long, saved and applied.
local::LocalChangeset apply_large_record(Fixture& fx, int files = 6000) {
  auto rec = make_record("large");
  auto store = fx.store();
  for (int i = 0; i < files; ++i) {
    // Each file has its own text and so its own hash, which keeps the record's JSON long and free
    // of repeated blobs.
    Hash blob = store.put(ObjectKind::Blob, "file " + std::to_string(i) + "\n").value();
    rec.changes.push_back(
        FileChange{"many/f" + std::to_string(i), std::nullopt, FileRef{blob, false, false, std::nullopt}, {}, {}});
  }
  TROV_OK(local::save_changeset(store, rec));
  worktree::Worktree wt = fx.load();
  // The worktree holds the same changes as the record, so an undo point has two large texts to
  // store, the record and the applied map.
  wt.applied[rec.id] = rec.changes;
  wt.state.applied = {rec.id};
  TROV_OK(worktree::save(wt));
  return rec;
}

// Of a record whose row is one text, and of one long enough that its row
// holds it by its parts too.
TEST(OplogRecord, LargeRecordsAreStoredByTheirPartsAndRestoreWhole) {
  for (int files : {6000, 15000}) {
    SCOPED_TRACE(files);
    Fixture fx{{{"a.txt", "a\n"}}};
    const local::LocalChangeset rec = apply_large_record(fx, files);
    // The type of the column shows which form the row has: one text for the 6000 files, a blob for
    // the 15000. The 10000 here only tells the two sizes of this test apart and is not the limit
    // itself.
    EXPECT_EQ(testing_local::query_text(fx.store().conn(), "SELECT typeof(json) FROM changesets"),
              files > 10000 ? "blob" : "text");
    ASSERT_GT(local::changeset_json(rec).size(), 2 * local::PARTS_FROM);
    // The summed size of the object data, 0 for an empty table. The difference between two calls
    // is what the step between them stored.
    auto stored_bytes = [&] {
      auto store = fx.store();
      return testing_local::query_int(store.conn(), "SELECT coalesce(sum(length(data)), 0) FROM objects");
    };
    TROV_OK(record_undo_point(fx.ctx(), "trov record"));
    // The record is read back before the edit, since the stored form is what the last undo has to
    // return.
    const local::LocalChangeset before = TROV_OK(local::get_changeset(fx.store(), rec.id)).value();

    // One change moves, as a record of one edit does.
    local::LocalChangeset edited = before;
    // The changed file lies well inside the list for both sizes, so there is unchanged text before
    // and after it that can be shared with the first snapshot.
    edited.changes[3000].new_->blob = fx.store().put(ObjectKind::Blob, "edited\n").value();
    {
      auto store = fx.store();
      TROV_OK(local::save_changeset(store, edited));
      worktree::Worktree wt = fx.load();
      wt.applied[rec.id] = edited.changes;
      TROV_OK(worktree::save(wt));
    }
    // Measured after the edited record and worktree are saved, so the difference below counts only
    // what the undo point itself adds.
    const int64_t was = stored_bytes();
    TROV_OK(record_undo_point(fx.ctx(), "trov record"));
    // Storing the record's text whole again would exceed an eighth of its size, so the second
    // snapshot has to share most parts with the first.
    EXPECT_LT(stored_bytes() - was, static_cast<int64_t>(local::changeset_json(rec).size() / 8));

    // Parts kept by the collection, both snapshots restore whole.
    {
      auto store = fx.store();
      std::set<Hash> keep;
      // The log's objects and those of the store's current records are joined into one set,
      // because the collection drops what the set does not name. Leaving out either half would
      // lose objects still in use.
      TROV_OK(keep_objects(fx.root(), store, keep));
      for (const Hash& id : TROV_OK(local::changeset_keep_set(store))) keep.insert(id);
      TROV_OK(local::gc(store, keep, TROV_OK(local::max_object_rowid(store))));
    }
    // The time of the last update is left out of the comparison, as a restored record may carry a
    // new one.
    auto without_time = [](local::LocalChangeset r) {
      r.updated_at.clear();
      return r;
    };
    // The newer undo point was taken after the edit, so the first undo gives the edited record.
    // The second goes back to the point before it and gives the original one.
    TROV_OK(undo(fx.ctx()));
    EXPECT_EQ(without_time(TROV_OK(local::get_changeset(fx.store(), rec.id)).value()), without_time(edited));
    TROV_OK(undo(fx.ctx()));
    EXPECT_EQ(without_time(TROV_OK(local::get_changeset(fx.store(), rec.id)).value()), without_time(before));
    EXPECT_EQ(fx.load().applied.at(rec.id), before.changes);
  }
}

TEST(OplogRecord, TextsStoredAheadLeaveTheNextUndoPointLittleToStore) {
  Fixture fx{{{"a.txt", "a\n"}}};
  const local::LocalChangeset rec = apply_large_record(fx);
  const int64_t size = static_cast<int64_t>(local::changeset_json(rec).size());
  ASSERT_GT(size, 2 * static_cast<int64_t>(local::PARTS_FROM));
  auto stored_bytes = [&] {
    auto store = fx.store();
    return testing_local::query_int(store.conn(), "SELECT coalesce(sum(length(data)), 0) FROM objects");
  };
  const int64_t was = stored_bytes();
  {
    auto store = fx.store();
    // Stores the large texts before any undo point asks for them, without writing a log entry, so
    // that the undo point below finds their parts in the store.
    store_texts_ahead(fx.load(), store);
  }
  const int64_t ahead = stored_bytes();
  EXPECT_GT(ahead - was, size / 8);  // the record's and applied.json's parts
  TROV_OK(record_undo_point(fx.ctx(), "trov record"));
  // The same bound is used on both sides: the early step stored more than an eighth of the text
  // and the undo point stores less. The work has therefore moved and not just been added.
  EXPECT_LT(stored_bytes() - ahead, size / 8);
  // The undo point restores what it found.
  auto edited = rec;
  // Only the title changes, so the undo has to bring back a record that shares nearly all of its
  // text with the current one.
  edited.title = "renamed";
  TROV_OK(local::save_changeset(fx.store(), edited));
  TROV_OK(undo(fx.ctx()));
  EXPECT_EQ(TROV_OK(local::get_changeset(fx.store(), rec.id)).value().changes, rec.changes);
  EXPECT_EQ(TROV_OK(local::get_changeset(fx.store(), rec.id)).value().title, "large");
}

TEST(OplogRecord, KeepsAtMostOneHundredEntriesAndEndsTheRedoLog) {
  for (uint64_t present : {5u, 99u, 100u, 150u}) {
    SCOPED_TRACE(present);
    record_test::Fixture fx;
    fs::path ops = ops_dir(fx.root());
    for (uint64_t i = 1; i <= present; ++i) TROV_OK(write_op(ops, i, dummy(i)));
    // An operation that had been undone, so that there is a redo log for the new undo point to
    // end.
    TROV_OK(write_op(redo_dir(fx.root()), 3, dummy(3)));
    TROV_OK(record_undo_point(fx.ctx(), "trov sync"));
    // With 150 files present the new one is 151 and the 51 oldest go, leaving 52 to 151; a log far
    // above the limit is trimmed in one call. With 99 present the new entry makes exactly 100 and
    // none is removed.
    auto ids = file_ids(ops);
    EXPECT_EQ(ids.size(), std::min<uint64_t>(present + 1, 100));
    EXPECT_EQ(ids.back(), present + 1);
    EXPECT_EQ(ids.front(), present + 1 >= 100 ? present + 1 - 99 : 1);
    // The redo directory itself is removed. After a new operation the undone ones no longer follow
    // from the state of the worktree.
    EXPECT_FALSE(fs::exists(redo_dir(fx.root())));
  }
}

TEST(OplogRecord, AFailedWriteLeavesTheRedoLog) {
  record_test::Fixture fx;
  fs::path ops = ops_dir(fx.root());
  for (uint64_t i = 1; i <= 5; ++i) TROV_OK(write_op(ops, i, dummy(i)));
  TROV_OK(write_op(redo_dir(fx.root()), 3, dummy(3)));
  // Writing a file inside it makes 0000000006.json a directory that is not empty, so the entry
  // cannot take its place.
  put(ops / "0000000006.json" / "x", "a directory where the entry goes");
  auto r = record_undo_point(fx.ctx(), "trov new x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), client::Error::Kind::Io);
  // The listing does not count the directory as an entry. That is also why 6 was chosen as the
  // next id and the write ran into it.
  EXPECT_EQ(file_ids(ops).size(), 5u);
  // The redo log may end only once the new entry is written. In the other order a failed write
  // would cost the user the redo and give no undo point in return.
  EXPECT_EQ(file_ids(redo_dir(fx.root())), (std::vector<uint64_t>{3}));
}

// ---------------------------------------------------------------- undo and redo

TEST(OplogUndo, EmptyLogsAndNoWorktree) {
  record_test::Fixture fx;
  // No log directory exists yet. Undo and redo report that as an error for the user with a hint,
  // while listing succeeds with no entries.
  auto u = undo(fx.ctx());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().user_error()->message, "nothing to undo");
  EXPECT_EQ(u.error().user_error()->hint, "trov records operations that change this worktree");
  auto r = redo(fx.ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "nothing to redo");
  EXPECT_EQ(r.error().user_error()->hint, "redo reverses `trov undo`");
  auto l = TROV_OK(list(fx.ctx()));
  EXPECT_TRUE(l.entries.empty());
  EXPECT_FALSE(l.redo);

  ctx::Ctx outside = fx.ctx();
  // The parent of the worktree lies outside it. Here the listing fails too, so an empty log and a
  // missing worktree stay distinct.
  outside.dir = fx.root().parent_path();
  for (auto* op : {&undo, &redo}) EXPECT_EQ(op(outside).error().user_error()->message, "not inside a trov worktree");
  EXPECT_EQ(list(outside).error().user_error()->message, "not inside a trov worktree");
}

TEST(OplogUndo, UndoAndRedoMoveTheWorktreeBothWays) {
  Fixture fx{{{"a.txt", "a\n"}, {"keep.txt", "k\n"}, {"dir/deep.txt", "d\n"}}};
  auto rec = make_record("work");
  {
    auto store = fx.store();
    TROV_OK(local::save_changeset(store, rec));
  }
  TROV_OK(record_undo_point(fx.ctx(), "trov record"));
  // What the command did: a changed record, an edited file, and a file
  // added by a changeset; beside it the user made an untracked file.
  fx.write("a.txt", "edited\n");
  fx.write("added.txt", "from a changeset\n");
  fx.write("untracked.txt", "mine\n");
  auto changed = rec;
  changed.title = "work, recorded";
  changed.dirty = true;
  {
    auto store = fx.store();
    TROV_OK(local::save_changeset(store, changed));
    worktree::Worktree wt = fx.load();
    Hash blob = store.put(ObjectKind::Blob, "from a changeset\n").value();
    // This applied change is what marks added.txt as a file that came from a changeset, so undo
    // removes it. No change names untracked.txt, and it has to survive both the undo and the redo.
    wt.applied[rec.id] = {FileChange{"added.txt", std::nullopt, FileRef{blob, false, false, std::nullopt}, {}, {}}};
    wt.state.applied = {rec.id};
    wt.state.current = rec.id;
    TROV_OK(worktree::save(wt));
  }
  // Kept to compare with the state after the redo, which must come back whole and not just in the
  // fields that undo changed.
  worktree::WorktreeState after_state = fx.load().state;

  OpOutcome u = TROV_OK(undo(fx.ctx()));
  EXPECT_EQ(u.id, 1u);
  EXPECT_EQ(u.command, "trov record");
  // Notes are for records that the server has moved on since the undo point; nothing of that kind
  // happened here.
  EXPECT_TRUE(u.notes.empty());
  EXPECT_FALSE(worktree::holds_lock(fx.root()));
  EXPECT_EQ(fx.read("a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(fx.root() / "added.txt"));
  EXPECT_EQ(fx.read("untracked.txt"), "mine\n");
  EXPECT_EQ(fx.read("keep.txt"), "k\n");
  worktree::Worktree wt = fx.load();
  EXPECT_TRUE(wt.applied.empty());
  EXPECT_FALSE(wt.state.current);
  EXPECT_EQ(wt.state.encoding, 2u);
  EXPECT_EQ(fx.record_of(rec.id)->title, "work");
  EXPECT_TRUE(file_ids(ops_dir(fx.root())).empty());
  // The entry moves from one log to the other under the same id, but with a new snapshot taken at
  // the undo. That one holds the edited files, which the redo further down writes back.
  EXPECT_EQ(file_ids(redo_dir(fx.root())), (std::vector<uint64_t>{1}));
  OpListing l = TROV_OK(list(fx.ctx()));
  EXPECT_TRUE(l.entries.empty());
  EXPECT_EQ(l.redo, "trov record");

  OpOutcome r = TROV_OK(redo(fx.ctx()));
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(fx.read("a.txt"), "edited\n");
  EXPECT_EQ(fx.read("added.txt"), "from a changeset\n");
  EXPECT_EQ(fx.read("untracked.txt"), "mine\n");
  wt = fx.load();
  EXPECT_EQ(wt.state.current, rec.id);
  EXPECT_EQ(wt.applied.size(), 1u);
  // The redo has to bring back the whole worktree state, including the current changeset that the
  // undo had cleared.
  EXPECT_EQ(wt.state, after_state);
  auto back = *fx.record_of(rec.id);
  EXPECT_EQ(back.title, "work, recorded");
  EXPECT_TRUE(back.dirty);
  EXPECT_EQ(file_ids(ops_dir(fx.root())), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(file_ids(redo_dir(fx.root())).empty());
}

TEST(OplogUndo, UndoTwiceRedoTwiceKeepsTheLog) {
  Fixture fx{{{"a.txt", "0\n"}}};
  for (int i = 1; i <= 3; ++i) {
    // The undo point comes before the write, as in a real command, so the point of step i holds
    // the content i - 1. Undoing step 3 therefore gives "2", and undoing step 2 gives "1".
    TROV_OK(record_undo_point(fx.ctx(), "trov step " + std::to_string(i)));
    fx.write("a.txt", std::to_string(i) + "\n");
  }
  auto before = TROV_OK(list(fx.ctx()));
  ASSERT_EQ(before.entries.size(), 3u);
  // The listing has the newest operation first.
  EXPECT_EQ(before.entries[0].command, "trov step 3");

  EXPECT_EQ(TROV_OK(undo(fx.ctx())).command, "trov step 3");
  EXPECT_EQ(fx.read("a.txt"), "2\n");
  EXPECT_EQ(TROV_OK(undo(fx.ctx())).command, "trov step 2");
  EXPECT_EQ(fx.read("a.txt"), "1\n");
  // The redo log hands back the operation undone last, so two undos are redone in the reverse
  // order: step 2, then step 3.
  EXPECT_EQ(TROV_OK(list(fx.ctx())).redo, "trov step 2");
  EXPECT_EQ(TROV_OK(redo(fx.ctx())).command, "trov step 2");
  EXPECT_EQ(TROV_OK(redo(fx.ctx())).command, "trov step 3");
  EXPECT_EQ(fx.read("a.txt"), "3\n");
  auto after = TROV_OK(list(fx.ctx()));
  ASSERT_EQ(after.entries.size(), 3u);
  // After as many redos as undos the log must list the same ids and commands as before, with
  // nothing renumbered.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after.entries[i].id, before.entries[i].id);
    EXPECT_EQ(after.entries[i].command, before.entries[i].command);
  }
  EXPECT_EQ(file_ids(ops_dir(fx.root())), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(after.redo);

  // A new undo point after an undo takes the freed id and ends the redo log.
  TROV_OK(undo(fx.ctx()));
  // The undo has taken file 3 out of the log, so the new entry becomes 3 again. Step 3 can no
  // longer be redone after it.
  TROV_OK(record_undo_point(fx.ctx(), "trov other"));
  EXPECT_EQ(file_ids(ops_dir(fx.root())), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(redo(fx.ctx()).error().user_error()->message, "nothing to redo");
}

TEST(OplogUndo, RestoreLeavesWhatTheServerMovedOnAndSaysSo) {
  Fixture fx{{{"a.txt", "a\n"}}};
  auto landing = make_record("landing"), archiving = make_record("archiving"), both = make_record("both archived"),
       pushed = make_record("pushed again");
  both.state = "archived";
  // Version 2 is known to the server, and a divergence is noted as well. Both are compared below
  // with what the restore makes of them.
  pushed.server_version = 2;
  pushed.diverged = 4;
  {
    auto store = fx.store();
    for (const auto& r : {landing, archiving, both, pushed}) TROV_OK(local::save_changeset(store, r));
  }
  TROV_OK(record_undo_point(fx.ctx(), "trov sync"));
  // Neither of these is in the snapshot. The one with a server version has reached the server; the
  // other exists only in the local store, and the restore treats the two differently.
  auto late_pushed = make_record("late pushed"), late_local = make_record("late local");
  late_pushed.server_version = 1;
  {
    auto store = fx.store();
    auto l = landing;
    l.state = "landed";
    auto a = archiving;
    a.state = "archived";
    auto b = both;
    b.title = "renamed while archived";
    auto p = pushed;
    p.server_version = 3;
    p.title = "newer";
    for (const auto& r : {l, a, b, p, late_pushed, late_local}) TROV_OK(local::save_changeset(store, r));
  }
  fx.write("a.txt", "later\n");

  OpOutcome u = TROV_OK(undo(fx.ctx()));
  EXPECT_TRUE(find_note(u.notes, "`" + local::short_id(landing.id) +
                                     "` has landed since; that cannot be undone (land a revert instead)"));
  EXPECT_TRUE(find_note(u.notes, "`" + local::short_id(archiving.id) +
                                     "` was archived on the server; start a new changeset to bring it back"));
  std::string ps = local::short_id(late_pushed.id);
  EXPECT_TRUE(find_note(u.notes, "`" + ps + "` late pushed already reached the server; `trov archive " + ps + "` to drop it"));
  // There are notes for the landed, the archived and the late pushed record only. The one archived
  // at both times, the one pushed again and the one dropped locally give none.
  EXPECT_EQ(u.notes.size(), 3u);

  EXPECT_EQ(fx.record_of(landing.id)->state, "landed");
  EXPECT_EQ(fx.record_of(archiving.id)->state, "archived");
  // This record was archived both in the snapshot and now, so there is no newer state to respect
  // and its old title comes back.
  EXPECT_EQ(fx.record_of(both.id)->title, "both archived");
  auto p = *fx.record_of(pushed.id);
  // The restored record mixes two sources: its title is from the snapshot, and its server version
  // stays at the newer 3. It is marked dirty because its content is no longer what the server has,
  // and the old divergence is cleared.
  EXPECT_EQ(p.title, "pushed again");
  EXPECT_EQ(p.server_version, 3u);
  EXPECT_TRUE(p.dirty);
  EXPECT_FALSE(p.diverged);
  EXPECT_TRUE(fx.record_of(late_pushed.id));
  // A record made after the undo point that no server knows is removed without a note, since
  // undoing its creation loses nothing elsewhere.
  EXPECT_FALSE(fx.record_of(late_local.id));
  EXPECT_EQ(fx.read("a.txt"), "a\n");
}

TEST(OplogUndo, ErrorsBeforeTheRestoreChangeNothing) {
  Fixture fx{{{"a.txt", "a\n"}}};
  auto rec = make_record("r");
  {
    auto store = fx.store();
    TROV_OK(local::save_changeset(store, rec));
  }
  TROV_OK(record_undo_point(fx.ctx(), "trov record"));
  fx.write("a.txt", "edited\n");
  fs::path first = ops_dir(fx.root()) / "0000000001.json";
  std::string good = get(first);

  // A damaged newest entry.
  put(ops_dir(fx.root()) / "0000000002.json", "{not json");
  // Undo reads the newest entry and fails on it. It does not go on to entry 1, since that would
  // silently jump over an operation.
  auto damaged = undo(fx.ctx());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), client::Error::Kind::Json);
  // The listing names it and goes on.
  auto listed = TROV_OK(list(fx.ctx()));
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0].command, "trov record");
  ASSERT_EQ(listed.damaged.size(), 1u);
  // The prefix names the damaged file by its full path, so the user can find it.
  EXPECT_EQ(listed.damaged[0].rfind("parsing " + (ops_dir(fx.root()) / "0000000002.json").string() + ": ", 0), 0u)
      << listed.damaged[0];
  fs::remove(ops_dir(fx.root()) / "0000000002.json");

  // A snapshot whose record object is gone: nothing is written back.
  Entry e = TROV_OK(read_entry(first));
  ASSERT_EQ(e.before.records.size(), 1u);
  // The hash of a text that was never put into the store, so looking it up has to fail.
  Hash lost = hash::blob_id("never stored");
  e.before.records = {lost};
  TROV_OK(write_op(ops_dir(fx.root()), 1, e));
  auto missing = undo(fx.ctx());
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().user_error());
  EXPECT_EQ(missing.error().user_error()->message,
            "changeset record " + hash::to_hex(lost) + " of an undo snapshot is missing");
  EXPECT_EQ(missing.error().user_error()->hint, "the local store lost it; `trov undo --list` shows the operations");
  // The records are looked up before the first file is written. A failure there leaves the edit in
  // place, the entry in the undo log and the redo log empty, so the undo can be tried again.
  EXPECT_EQ(fx.read("a.txt"), "edited\n");
  EXPECT_EQ(file_ids(ops_dir(fx.root())), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(file_ids(redo_dir(fx.root())).empty());

  // A snapshot whose working tree is gone.
  e.before.records.clear();
  // The list of records was emptied first, so the error can come only from the missing tree.
  e.before.working = lost;
  TROV_OK(write_op(ops_dir(fx.root()), 1, e));
  EXPECT_FALSE(undo(fx.ctx()));
  EXPECT_EQ(fx.read("a.txt"), "edited\n");
  EXPECT_TRUE(file_ids(redo_dir(fx.root())).empty());
}

TEST(OplogUndo, RestoredPathsAreChecked) {
  Fixture fx{{{"a.txt", "a\n"}}};
  TROV_OK(record_undo_point(fx.ctx(), "trov record"));
  Entry e = TROV_OK(read_entry(ops_dir(fx.root()) / "0000000001.json"));
  auto store = fx.store();
  Hash blob = store.put(ObjectKind::Blob, "evil\n").value();
  // A link in the worktree pointing outside, and a snapshot that writes
  // through it and into .git.
  fs::path outside = fx.root().parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, fx.root() / "link");
  for (std::string path : {"link/x.txt", ".git/config"}) {
    SCOPED_TRACE(path);
    FileMap files{{"a.txt", FileRef{store.put(ObjectKind::Blob, "a\n").value(), false, false, std::nullopt}},
                  {path, FileRef{blob, false, false, std::nullopt}}};
    // Trees may hold a name like .git: build the tree through the store.
    auto tree = object::tree_from_files(store, files);
    // If no tree can be built with such a name, the path has already been refused and there is no
    // snapshot left to restore.
    if (!tree) continue;
    e.before.working = *tree;
    // The snapshot is passed to restore directly and needs no log entry of its own.
    auto r = restore(fx.ctx(), e.before);
    EXPECT_FALSE(r);
  }
  // A restore that followed the link would have created this file outside the worktree, so the
  // error alone is not enough: nothing may have been written before it.
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  EXPECT_FALSE(fs::exists(fx.root() / ".git" / "config"));
}

TEST(OplogUndo, AFileAndADirectoryTradePlaces) {
  Fixture fx{{{"d/x.txt", "in a directory\n"}, {"f", "a file\n"}, {"other.txt", "o\n"}}};
  TROV_OK(record_undo_point(fx.ctx(), "trov apply"));
  // The command turned the directory d into a file and the file f into a
  // directory, both through an applied changeset.
  fs::remove_all(fx.root() / "d");
  fs::remove(fx.root() / "f");
  fx.write("d", "now a file\n");
  fx.write("f/y.txt", "now in a directory\n");
  {
    auto store = fx.store();
    worktree::Worktree wt = fx.load();
    Uuid id = Uuid::new_v4();
    // Puts the text into the store as well, so that the changes name blobs that exist.
    auto ref = [&](const char* text) { return FileRef{store.put(ObjectKind::Blob, text).value(), false, false, std::nullopt}; };
    wt.applied[id] = {FileChange{"d", std::nullopt, ref("now a file\n"), {}, {}},
                      FileChange{"f/y.txt", std::nullopt, ref("now in a directory\n"), {}, {}}};
    wt.state.applied = {id};
    TROV_OK(worktree::save(wt));
  }
  // The order of the steps matters here: the file d has to go before d/x.txt can be created, and
  // f/y.txt with its directory before f can be a file again. The redo meets the same conflict the
  // other way round.
  TROV_OK(undo(fx.ctx()));
  EXPECT_EQ(fx.read("d/x.txt"), "in a directory\n");
  EXPECT_EQ(fx.read("f"), "a file\n");
  TROV_OK(redo(fx.ctx()));
  EXPECT_EQ(fx.read("d"), "now a file\n");
  EXPECT_EQ(fx.read("f/y.txt"), "now in a directory\n");
}

// ---------------------------------------------------------------- garbage collection

TEST(OplogKeep, ObjectsOfEverySnapshotAreKeptAndDamagedEntriesSkipped) {
  Fixture fx{{{"a.txt", "a\n"}}};
  auto rec = make_record("r");
  auto store = fx.store();
  // This blob is named only by a change inside the record, so it is kept only if the collection
  // follows the snapshot's record to its changes.
  Hash change_blob = store.put(ObjectKind::Blob, "in a record\n").value();
  rec.changes = {FileChange{"r.txt", std::nullopt, FileRef{change_blob, false, false, std::nullopt}, {}, {}}};
  TROV_OK(local::save_changeset(store, rec));
  TROV_OK(record_undo_point(fx.ctx(), "trov record"));
  fx.write("b.txt", "only in the working files\n");
  TROV_OK(record_undo_point(fx.ctx(), "trov new"));
  fx.write("b.txt", "only in the snapshot of the undo\n");
  TROV_OK(undo(fx.ctx()));  // entry 2 moves to the redo log, holding the edit just made
  // A broken entry must not make keep_objects fail, nor cost the good entries their objects.
  put(ops_dir(fx.root()) / "0000000005.json", "{broken");

  std::set<Hash> keep;
  TROV_OK(keep_objects(fx.root(), store, keep));
  Entry first = TROV_OK(read_entry(ops_dir(fx.root()) / "0000000001.json"));
  // The undone operation is now in the redo log, and its objects count as in use too; without them
  // a redo after a collection would fail.
  Entry undone = TROV_OK(read_entry(redo_dir(fx.root()) / "0000000002.json"));
  for (const Entry* e : {&first, &undone}) {
    EXPECT_TRUE(keep.contains(e->before.working));
    EXPECT_TRUE(keep.contains(*e->before.state.base_root));
    ASSERT_EQ(e->before.records.size(), 1u);
    EXPECT_TRUE(keep.contains(e->before.records[0]));
  }
  EXPECT_TRUE(keep.contains(change_blob));
  // The test never stores this text itself. The snapshot taken by the undo did, and the working
  // tree of the redo entry is what leads to it.
  EXPECT_TRUE(keep.contains(hash::blob_id("only in the snapshot of the undo\n")));
  EXPECT_TRUE(keep.contains(hash::blob_id("a\n")));
}

}  // namespace
}  // namespace trov::oplog
