/*
 * Checks the diff of unrecorded edits, the recording of single hunks by id, and the lookup of
 * changes for a named revision. The first tests edit files in a Fixture, call unrecorded and pass
 * the hunk ids it returns to record or select; an id stands for an edit that is still unrecorded,
 * so it stops matching once that edit is recorded. The later tests give fetch_changes a
 * TableClient that answers from maps keyed by request path, and load_change_blobs then renders
 * text from the blobs that fetch_changes put into the store.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/work/diff.h"
#include "lib/work/new.h"
#include "lib/work/record.h"
#include "record_fixture.h"

namespace trov::diff {
namespace {

using record_test::Fixture;

// Returns twenty numbered lines, which leaves room for two edits that do not share a hunk.
std::string ten_lines() {
  std::string t;
  for (int i = 1; i <= 20; ++i) t += "line " + std::to_string(i) + "\n";
  return t;
}

// The same twenty lines with 2 and 18 edited. The 15 unchanged lines between them keep the edits
// in separate hunks.
std::string two_regions() {
  std::string t;
  for (int i = 1; i <= 20; ++i) t += "line " + std::to_string(i) + (i == 2 || i == 18 ? " edited" : "") + "\n";
  return t;
}

// Opens an empty changeset. Tests that record call this first, so that there is a changeset to
// record into.
void start(Fixture& fx) {
  record::NewOptions o;
  o.title = "t";
  o.empty = true;
  TROV_OK(record::new_changeset(fx.ctx(), o));
}

TEST(WorkDiff, UnrecordedHunksAndKinds) {
  // The length is given because the literal begins with a zero byte, where a plain C string would
  // end.
  Fixture fx({{"a.txt", ten_lines()}, {"bin", std::string("\0\1\2", 3)}, {"run.sh", "echo\n"}, {"gone.txt", "x\n"}});
  auto none = TROV_OK(unrecorded(fx.ctx(), {}));
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(none.hunks.empty());
  EXPECT_EQ(none.diff, "");

  fx.write("a.txt", two_regions());
  fx.write("bin", std::string("\0\3", 2));
  record_test::set_exec(fx.root() / "run.sh", true);
  std::filesystem::remove(fx.root() / "gone.txt");
  fx.write("empty.txt", "");
  auto d = TROV_OK(unrecorded(fx.ctx(), {}));
  std::vector<std::string> files;
  for (auto& f : d.files) files.push_back(f.path + ":" + f.kind);
  // The files come sorted by path, with one kind per file. A change of the executable bit alone
  // has the kind "mode".
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt:modified", "bin:modified", "empty.txt:added", "gone.txt:deleted",
                                             "run.sh:mode"}));
  size_t a_hunks = std::count_if(d.hunks.begin(), d.hunks.end(), [](auto& h) { return h.path == "a.txt"; });
  EXPECT_EQ(a_hunks, 2u);
  for (auto& h : d.hunks) {
    EXPECT_TRUE(is_hunk_id(h.id));
    // A binary file, a mode change and an empty file have no lines to split, so they get one hunk
    // for the whole file. gone.txt was text, so its deletion is an ordinary line hunk.
    if (h.path != "a.txt" && h.path != "gone.txt") EXPECT_TRUE(h.whole_file) << h.path;
    if (h.path == "a.txt" || h.path == "gone.txt") EXPECT_FALSE(h.whole_file) << h.path;
  }
  // Returns the id of the first hunk at a path. The path must have a hunk, since the iterator is
  // dereferenced directly.
  auto hunk_of = [&](const std::string& p) {
    return std::find_if(d.hunks.begin(), d.hunks.end(), [&](auto& h) { return h.path == p; })->id;
  };
  EXPECT_NE(d.diff.find("--- a/a.txt\n+++ b/a.txt\n"), std::string::npos);
  EXPECT_NE(d.diff.find("Binary file `bin` modified \u00b7 " + hunk_of("bin") + "\n"), std::string::npos);
  EXPECT_NE(d.diff.find("`run.sh`: executable bit set \u00b7 " + hunk_of("run.sh") + "\n"), std::string::npos);
  // An empty file has no lines to print, so it gets the same one-line form as a binary file.
  EXPECT_NE(d.diff.find("Binary file `empty.txt` added \u00b7 " + hunk_of("empty.txt") + "\n"), std::string::npos);
  EXPECT_NE(d.diff.find("+++ /dev/null"), std::string::npos);

  // A path filter: a directory keeps what is below it; nothing matches elsewhere.
  auto only = TROV_OK(unrecorded(fx.ctx(), {"run.sh"}));
  ASSERT_EQ(only.files.size(), 1u);
  EXPECT_TRUE(TROV_OK(unrecorded(fx.ctx(), {"nothing/here"})).files.empty());
}

TEST(WorkDiff, SymlinkLine) {
  Fixture fx({{"a.txt", "target\n"}});
  std::filesystem::remove(fx.root() / "a.txt");
  // The target does not exist, so the diff has to read the link itself and not follow it.
  std::filesystem::create_symlink("elsewhere", fx.root() / "a.txt");
  auto d = TROV_OK(unrecorded(fx.ctx(), {}));
  ASSERT_EQ(d.hunks.size(), 1u);
  // The whole diff is this one line. Kind and id are taken from the result, so the test fixes the
  // form of the line and not those values.
  EXPECT_EQ(d.diff, "Symlink `a.txt` " + d.files[0].kind + " \u00b7 " + d.hunks[0].id + "\n");
}

TEST(WorkHunks, RecordOneHunkLeavesTheOther) {
  Fixture fx({{"a.txt", ten_lines()}});
  start(fx);
  fx.write("a.txt", two_regions());
  auto d = TROV_OK(unrecorded(fx.ctx(), {}));
  ASSERT_EQ(d.hunks.size(), 2u);
  record::RecordArgs args;
  // The same id twice must count once.
  args.paths = {d.hunks[0].id, d.hunks[0].id};
  auto out = TROV_OK(record::record(fx.ctx(), args));
  ASSERT_EQ(out.record.changes.size(), 1u);
  auto s = fx.store();
  // The recorded blob is the base text with the chosen hunk put in, so it matches neither the old
  // file nor the one on disk.
  std::string recorded = *s.get_blob(out.record.changes[0].new_->blob);
  EXPECT_NE(recorded.find("line 2 edited\n"), std::string::npos);
  EXPECT_EQ(recorded.find("line 18 edited"), std::string::npos);
  auto after = TROV_OK(unrecorded(fx.ctx(), {}));
  ASSERT_EQ(after.hunks.size(), 1u);
  // The second hunk keeps its id after the first is recorded, so ids from one diff can be used one
  // after the other.
  EXPECT_EQ(after.hunks[0].id, d.hunks[1].id);
  // Recording part of a file leaves the working copy as it was, with both edits.
  EXPECT_EQ(fx.read("a.txt"), two_regions());
  // The stale id no longer matches.
  args.paths = {d.hunks[0].id};
  auto stale = record::record(fx.ctx(), args);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().user_error()->message, "no hunk " + d.hunks[0].id + " in the unrecorded edits");
}

TEST(WorkHunks, AllHunksOrAPathRecordTheWholeFile) {
  Fixture fx({{"a.txt", ten_lines()}, {"b.txt", ten_lines()}});
  start(fx);
  fx.write("a.txt", two_regions());
  fx.write("b.txt", two_regions());
  record_test::set_exec(fx.root() / "a.txt", true);
  auto d = TROV_OK(unrecorded(fx.ctx(), {}));
  std::vector<std::string> a_ids, b_ids;
  for (auto& h : d.hunks) (h.path == "a.txt" ? a_ids : b_ids).push_back(h.id);
  // The added executable bit gets no hunk of its own when the text changed too, so a.txt still has
  // two.
  ASSERT_EQ(a_ids.size(), 2u);
  auto wt = fx.load();
  auto s = fx.store();
  // Every hunk of a.txt: the whole file, no override.
  auto sel = TROV_OK(record::select(fx.ctx(), wt, s, a_ids));
  EXPECT_EQ(sel.paths, std::vector<std::string>{"a.txt"});
  // An override is what gets recorded in place of the file on disk. Without one, the file is taken
  // as it stands.
  EXPECT_TRUE(sel.overrides.empty());
  // One hunk of b.txt together with the path b.txt: the whole file.
  sel = TROV_OK(record::select(fx.ctx(), wt, s, {"b.txt", b_ids[0]}));
  EXPECT_TRUE(sel.overrides.empty());
  // One hunk of a.txt (which gained the executable bit): keeps the old flag.
  sel = TROV_OK(record::select(fx.ctx(), wt, s, {a_ids[1]}));
  ASSERT_EQ(sel.overrides.count("a.txt"), 1u);
  // The flag belongs to no single hunk, so recording one of them must not bring the mode change
  // along.
  EXPECT_FALSE(sel.overrides["a.txt"].exec);
  worktree::unlock(fx.root());
}

TEST(WorkHunks, AFileNamedLikeAHunkIdIsAPath) {
  Fixture fx({{"h3f9a12c", "x\n"}});
  start(fx);
  fx.write("h3f9a12c", "y\n");
  std::filesystem::path was = std::filesystem::current_path();
  // The name has the form of a hunk id, but seen from the root it is also an existing file, and
  // the file wins.
  std::filesystem::current_path(fx.root());
  record::RecordArgs args;
  args.paths = {"h3f9a12c"};
  auto out = record::record(fx.ctx(), args);
  // The current folder belongs to the whole process. It is restored before the ASSERT, which would
  // otherwise return early and leave later tests in the fixture's folder.
  std::filesystem::current_path(was);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->report.files.size(), 1u);
}

TEST(WorkHunks, PartOfADeletion) {
  Fixture fx({{"a.txt", ten_lines()}});
  start(fx);
  std::string kept;
  for (int i = 1; i <= 20; ++i)
    if (i != 2 && i != 18) kept += "line " + std::to_string(i) + "\n";
  fx.write("a.txt", kept);
  auto d = TROV_OK(unrecorded(fx.ctx(), {}));
  ASSERT_EQ(d.hunks.size(), 2u);
  record::RecordArgs args;
  args.paths = {d.hunks[1].id};
  auto out = TROV_OK(record::record(fx.ctx(), args));
  auto s = fx.store();
  std::string recorded = *s.get_blob(out.record.changes[0].new_->blob);
  EXPECT_NE(recorded.find("line 2\n"), std::string::npos);
  EXPECT_EQ(recorded.find("line 18\n"), std::string::npos);
}

TEST(WorkDiff, TextFileDiff) {
  // The explicit length keeps the zero byte in the content, and that byte is what makes it binary.
  EXPECT_EQ(text_file_diff("x.bin", Bytes("a\0b", 3), std::nullopt), "Binary file `x.bin` differs\n");
  std::string d = text_file_diff("n.txt", std::nullopt, Bytes("new\n"));
  // rfind with position 0 tests for a prefix. A missing old side still gets the a/ header here,
  // not /dev/null.
  EXPECT_EQ(d.rfind("--- a/n.txt\n+++ b/n.txt\n", 0), 0u) << d;
}

}  // namespace
}  // namespace trov::diff

namespace trov::diff {
namespace {

// Answers from tables; fetches return the blobs it was given.
class TableClient : public client::OfflineClient {
 public:
  TableClient() : OfflineClient("http://127.0.0.1:9") {}
  std::map<std::string, client::TreeDiff> diffs;
  std::map<std::string, client::ChangesetInfo> infos;
  std::map<std::string, json::Value> gets;
  std::vector<client::LogEntry> log_entries;
  std::map<Hash, Bytes> blobs;
  // Request paths in order, so a test can show that a lookup stayed local. Object fetches are not
  // logged here.
  std::vector<std::string> asked;

  client::Result<client::TreeDiff> get_tree_diff(std::string_view path) override {
    asked.emplace_back(path);
    auto it = diffs.find(std::string(path));
    // A path that is not in the table is an error, so the tests also pin the exact request that
    // each revision form produces.
    if (it == diffs.end()) return std::unexpected(client::Error::user("not found"));
    return it->second;
  }
  client::Result<client::ChangesetInfo> get_changeset_info(std::string_view path) override {
    asked.emplace_back(path);
    auto it = infos.find(std::string(path));
    if (it == infos.end()) return std::unexpected(client::Error::user("not found"));
    return it->second;
  }
  client::Result<client::Response> get(std::string_view path) override {
    asked.emplace_back(path);
    auto it = gets.find(std::string(path));
    if (it == gets.end()) return std::unexpected(client::Error::user("not found"));
    return client::Response{200, it->second, {}};
  }
  client::Result<client::LogPage> log(std::string_view path) override {
    asked.emplace_back(path);
    // The path is logged but does not select anything; the entries come back as one page with no
    // next one.
    return client::LogPage{log_entries, std::nullopt};
  }
  client::Result<void> fetch_objects(std::string_view, const std::vector<Hash>& ids,
                                     const client::ObjectSink& take) override {
    std::vector<client::WireObject> out;
    for (const Hash& id : ids)
      if (auto it = blobs.find(id); it != blobs.end()) out.push_back({ObjectKind::Blob, id, it->second});
    return take(std::move(out));
  }
};

// No from text makes an added file, no to text a deleted one. Just the ids are computed, so a test
// must supply the blobs separately.
FileChange change(const std::string& path, std::optional<std::string> from, std::optional<std::string> to) {
  FileChange c;
  c.path = path;
  if (from) c.old = FileRef{hash::blob_id(*from), false, false, std::nullopt};
  if (to) c.new_ = FileRef{hash::blob_id(*to), false, false, std::nullopt};
  return c;
}

TEST(WorkRevisionDiff, FetchesByForm) {
  Fixture fx;
  auto store = fx.store();
  TableClient c;
  c.blobs[hash::blob_id("v1\n")] = "v1\n";
  c.blobs[hash::blob_id("v2\n")] = "v2\n";
  client::TreeDiff d1;
  d1.from = 0;
  d1.to = 1;
  d1.changes = {change("a.txt", "v1\n", "v2\n")};
  // @1 is asked for as the step from 0 to 1. A range with an open end leaves out "to", so the same
  // diff is also stored under the shorter path.
  c.diffs["/projects/demo/diff?from=0&to=1"] = d1;
  c.diffs["/projects/demo/diff?from=0"] = d1;

  auto at1 = TROV_OK(fetch_changes(c, store, "demo", "@1", TROV_OK(revision::parse("@1"))));
  EXPECT_EQ(at1.label, "@1");
  ASSERT_EQ(at1.changes.size(), 1u);
  // The blobs are read from the store without a client, so fetch_changes must have put them there.
  EXPECT_EQ(TROV_OK(load_change_blobs(store, at1.changes)), "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-v1\n+v2\n");

  // A Mainline without a number means the tip. The table has no log entries, so the tip is @0 and
  // there is nothing to show.
  auto tip = TROV_OK(fetch_changes(c, store, "demo", "@", revision::Mainline{}));
  EXPECT_EQ(tip.label, "@0");
  EXPECT_TRUE(tip.changes.empty());

  auto range = TROV_OK(fetch_changes(c, store, "demo", "@0..", revision::MainlineRange{0, std::nullopt}));
  // The request had no end, so the @1 in the label comes from the "to" of the answer.
  EXPECT_EQ(range.label, "@0..@1");

  // A changeset with a local record: its changes as they stand, no request.
  local::LocalChangeset rec;
  rec.id = Uuid::new_v4();
  rec.state = "active";
  rec.changes = {change("a.txt", "v1\n", "v2\n")};
  TROV_OK(local::save_changeset(store, rec));
  std::string s = local::short_id(rec.id);
  // Cleared so that the check below sees just the requests of this one lookup.
  c.asked.clear();
  auto local_cs = TROV_OK(fetch_changes(c, store, "demo", s, TROV_OK(revision::parse(s))));
  EXPECT_EQ(local_cs.label, "`" + s + "`");
  EXPECT_EQ(local_cs.id, rec.id);
  EXPECT_TRUE(c.asked.empty());

  // A version: the server's copy.
  client::ChangesetInfo info;
  info.id = rec.id;
  info.version = 2;
  // The server's version 2 has no changes while the local record of the same id has one, so an
  // empty result proves which of them was used.
  info.changes = std::vector<FileChange>{};
  c.infos["/projects/demo/changesets/" + rec.id.to_string() + "?version=2"] = info;
  auto v2 = TROV_OK(fetch_changes(c, store, "demo", s + "/2", TROV_OK(revision::parse(s + "/2"))));
  EXPECT_EQ(v2.label, "`" + s + "/2`");
  EXPECT_TRUE(v2.changes.empty());

  // An interdiff across a rebase.
  json::Value body = json::Value::object();
  // Versions 1 and 3 sit on different bases, 3 and 5. The pair is reported in rebased, so that a
  // reader can tell that the base moved between them.
  body.set("from_base", uint64_t{3});
  body.set("to_base", uint64_t{5});
  body.set("changes", json::Value::array());
  c.gets["/projects/demo/changesets/" + rec.id.to_string() + "/interdiff?from=1&to=3"] = body;
  auto inter = TROV_OK(fetch_changes(c, store, "demo", s + "/1..3", TROV_OK(revision::parse(s + "/1..3"))));
  EXPECT_EQ(inter.label, "`" + s + "/1..3`");
  ASSERT_TRUE(inter.rebased);
  EXPECT_EQ(*inter.rebased, (std::pair<uint64_t, uint64_t>{3, 5}));
}

TEST(WorkRevisionDiff, MissingBlobsFail) {
  Fixture fx;
  auto store = fx.store();
  // The client has the diff but no blobs, so the added file's content cannot be delivered.
  TableClient c;
  client::TreeDiff d1;
  d1.to = 1;
  d1.changes = {change("a.txt", std::nullopt, "never sent\n")};
  c.diffs["/projects/demo/diff?from=0&to=1"] = d1;
  auto r = fetch_changes(c, store, "demo", "@1", revision::Mainline{1});
  ASSERT_FALSE(r);
  // The failure comes from fetch_changes itself, before anything is rendered. Only the start is
  // compared because the object's id follows it.
  EXPECT_TRUE(r.error().display().starts_with("server did not return 1 object(s), e.g. ")) << r.error().display();
}

}  // namespace
}  // namespace trov::diff
