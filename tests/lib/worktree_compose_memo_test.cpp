#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>

#include "core/changeset.h"
#include "core/graph.h"
#include "lib/oplog.h"
#include "lib/work/apply.h"
#include "lib/work/goto.h"
#include "lib/work/diff.h"
#include "lib/work/new.h"
#include "lib/work/record.h"
#include "lib/work/status.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/compose.h"
#include "lib/worktree/compose_memo.h"
#include "lib/worktree/expected.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/scan.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "tests/lib/work_apply_fixture.h"

namespace trov::worktree {
namespace {

using work_test::WorkFixture;

// Reads through to a local store, counting them.
class CountingReads : public Store {
 public:
  explicit CountingReads(const local::LocalStore& s) : s_(s) {}
  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override {
    ++reads;
    return s_.get_raw(id);
  }
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override { return s_.put(kind, bytes); }
  CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const override {
    return s_.put_with_id(kind, id, bytes);
  }
  CoreResult<Bytes> get_blob(const Hash& id) const override {
    ++reads;
    return s_.get_blob(id);
  }
  CoreResult<std::shared_ptr<const Change>> get_change(const Hash& id) const override {
    ++reads;
    return s_.get_change(id);
  }
  CoreResult<Graph> get_graph(const Hash& id) const override {
    ++reads;
    return s_.get_graph(id);
  }
  mutable int reads = 0;

 private:
  const local::LocalStore& s_;
};

client::LogEntry entry_at(uint64_t seq) {
  client::LogEntry e;
  e.seq = seq;
  e.tree = object::hash_object(ObjectKind::Tree, fmt::format("tree {}", seq));
  e.user = "ann";
  return e;
}

// A worktree at the tip @5 with two changesets from the server that edit
// the same line of a.txt, and one of its own that renames a file, sets an
// executable bit and adds a link and a binary file. @3 had another a.txt.
struct Worktrees : WorkFixture {
  Uuid one, two, mine;
  Worktrees()
      : WorkFixture(5, {{"a.txt", "one\ntwo\nthree\n"},
                        {"b.sh", "echo b\n"},
                        {"old.txt", "a\nb\nc\nd\ne\nf\ng\nh\n"}}) {
    server.tip = client::Tip{5, {}, "2026-12-19T00:00:00Z"};
    server.log[5] = entry_at(5);
    server.log[3] = entry_at(3);
    client::TreeDiff back;
    back.from = 5;
    back.to = 3;
    FileChange a;
    a.path = "a.txt";
    a.new_ = server.blob("one\nTWO AT 3\nthree\n");
    back.changes = {a};
    server.diffs["/projects/demo/diff?from=5&to=3&view="] = back;
    server.diffs["/projects/demo/diff?from=3&to=5&view="] = client::TreeDiff{3, 5, {}, {}};
    one = add_changeset("one", 5, {{"a.txt", "one\n2\nthree\n"}}, {{"a.txt", "one\ntwo\nthree\n"}}).id;
    two = add_changeset("two", 5, {{"a.txt", "one\nzwei\nthree\n"}}, {{"a.txt", "one\ntwo\nthree\n"}}).id;
  }
};

// The composition without the memo: the rebase called directly.
Composed fresh(const Worktree& wt, const Store& store) {
  RebaseOntoEntries plain = [](const Store& s, FileMap& files, const std::vector<FileChange>& changes,
                               const MergeLabels& labels) {
    return changeset::rebase_onto_entries(s, files, changes, labels);
  };
  auto out = apply_changesets(wt, store, std::nullopt, plain);
  EXPECT_TRUE(out) << out.error().display();
  return out ? std::move(*out) : Composed{};
}

// The kept composition (read from disk as the next command would) is the
// one composing from scratch gives; the memo is then saved as a command
// leaves it.
Composed expect_fresh(WorkFixture& f, const std::string& after) {
  SCOPED_TRACE("after " + after);
  // The binary copy of applied.json that the command left describes the
  // file as it is now, and holds what the JSON says.
  const auto applied_path = trov_dir(f.root) / "applied.json";
  if (std::filesystem::exists(applied_path)) {
    const std::string bytes = worktree_test::get(applied_path);
    auto json = read_applied_from_bytes(bytes);
    EXPECT_TRUE(json);
    auto cached = read_applied_cache(f.root, applied_json_key(f.root).value());
    EXPECT_TRUE(cached);
    if (cached && json) {
      EXPECT_EQ(cached->applied, *json);
    }
  }
  Worktree wt = f.load();
  auto store = f.store();
  auto kept = apply_changesets(wt, store);
  EXPECT_TRUE(kept) << kept.error().display();
  if (!kept) return {};
  Composed plain = fresh(wt, store);
  EXPECT_EQ(kept->files, plain.files);
  EXPECT_EQ(kept->conflicts, plain.conflicts);
  EXPECT_TRUE(save(wt));
  return std::move(*kept);
}

// Edits of every kind on the fixture's files: a rename, an executable bit,
// a link, a binary file.
void edit_every_kind(WorkFixture& f) {
  std::filesystem::rename(f.root / "old.txt", f.root / "new.txt");
  std::filesystem::permissions(f.root / "b.sh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  std::filesystem::create_symlink("a.txt", f.root / "link");
  f.write("image.bin", std::string("\x89PNG\0\0\x01\x02", 8));
}

#define OK(expr)                                            \
  do {                                                      \
    auto r_ = (expr);                                       \
    ASSERT_TRUE(r_) << #expr << ": " << r_.error().display(); \
  } while (0)

TEST(ComposeMemo, KeptStateFollowsEveryCommandThatChangesTheApplied) {
  Worktrees f;
  OK(record::apply_changeset(f.ctx, f.one.to_string()));
  expect_fresh(f, "apply");

  // An own changeset: a rename, an executable bit, a link, a binary file.
  edit_every_kind(f);
  record::NewOptions o;
  o.title = "mine";
  auto started = record::new_changeset(f.ctx, o);
  ASSERT_TRUE(started) << started.error().display();
  f.mine = started->record.id;
  Composed c = expect_fresh(f, "new");
  EXPECT_TRUE(c.files.contains("new.txt"));
  EXPECT_TRUE(c.files.at("b.sh").exec);
  EXPECT_TRUE(c.files.at("link").link);

  // Two changesets on the same line: a conflict, kept like the rest.
  OK(record::apply_changeset(f.ctx, f.two.to_string()));
  c = expect_fresh(f, "apply of a conflicting changeset");
  EXPECT_FALSE(c.conflicts.empty());

  OK(record::switch_changeset(f.ctx, f.one.to_string()));
  expect_fresh(f, "switch");

  OK(oplog::record_undo_point(f.ctx, "trov unapply"));
  OK(record::unapply_changeset(f.ctx, f.two.to_string()));
  c = expect_fresh(f, "unapply");
  EXPECT_TRUE(c.conflicts.empty());
  OK(oplog::undo(f.ctx));
  c = expect_fresh(f, "undo");
  EXPECT_FALSE(c.conflicts.empty());
  OK(oplog::redo(f.ctx));
  c = expect_fresh(f, "redo");
  EXPECT_TRUE(c.conflicts.empty());

  OK(go_to::go_to(f.ctx, "@3"));
  c = expect_fresh(f, "goto");
  EXPECT_EQ(f.load().state.base_seq, 3u);
  OK(go_to::go_to(f.ctx, "@"));
  expect_fresh(f, "goto back");
}

TEST(ComposeMemo, AnUnchangedWorktreeComposesWithoutReadingAnObject) {
  Worktrees f;
  f.write("c.txt", "see\n");
  f.write("b.sh", "echo bee\n");
  record::NewOptions o;
  o.title = "mine";
  ASSERT_TRUE(record::new_changeset(f.ctx, o));
  OK(record::apply_changeset(f.ctx, f.one.to_string()));
  expect_fresh(f, "warming");

  Worktree wt = f.load();
  auto store = f.store();
  CountingReads counting(store);
  auto kept = apply_changesets(wt, counting);
  ASSERT_TRUE(kept);
  EXPECT_EQ(counting.reads, 0);

  // Without the file the same composition reads what it replays.
  std::filesystem::remove(trov_dir(f.root) / "composed");
  Worktree cold = f.load();
  CountingReads counting_cold(store);
  auto again = apply_changesets(cold, counting_cold);
  ASSERT_TRUE(again);
  EXPECT_GT(counting_cold.reads, 0);
  EXPECT_EQ(again->files, kept->files);
}

TEST(ComposeMemo, NothingLeftToReplayLeavesTheKeptFileUnread) {
  Worktrees f;
  f.write("c.txt", "see\n");
  record::NewOptions o;
  o.title = "mine";
  ASSERT_TRUE(record::new_changeset(f.ctx, o));
  expect_fresh(f, "warming");
  ASSERT_TRUE(std::filesystem::exists(trov_dir(f.root) / "composed"));

  // Leaving out the only changeset with changes composes the base alone.
  Worktree wt = f.load();
  auto store = f.store();
  std::optional<Uuid> only;
  for (const auto& [id, changes] : wt.applied)
    if (!changes.empty()) only = id;
  ASSERT_TRUE(only);
  auto out = apply_changesets(wt, store, only);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->files, wt.base);
  EXPECT_FALSE(wt.compose_memo);
}

TEST(ComposeMemo, StatusAndDiffSayTheSameWithTheKeptStateAsWithout) {
  Worktrees f;
  OK(record::apply_changeset(f.ctx, f.one.to_string()));
  OK(record::apply_changeset(f.ctx, f.two.to_string()));  // a conflict in a.txt
  // Unrecorded: a rename, an executable bit, a link, a binary file, an edit.
  edit_every_kind(f);
  f.write("a.txt", "one\nedited\nthree\n");

  auto cold = [&] {
    std::filesystem::remove(trov_dir(f.root) / "composed");
    std::filesystem::remove(trov_dir(f.root) / "expected");
  };
  cold();
  auto st_cold = status::status(f.ctx);
  ASSERT_TRUE(st_cold) << st_cold.error().display();
  cold();
  auto diff_cold = diff::unrecorded(f.ctx, {});
  ASSERT_TRUE(diff_cold) << diff_cold.error().display();
  ASSERT_TRUE(std::filesystem::exists(trov_dir(f.root) / "composed"));
  // The next status and diff take the quick way.
  auto state = read_state(f.root);
  ASSERT_TRUE(state);
  auto quick = quick_unrecorded(f.root, *state);
  ASSERT_TRUE(quick && *quick);
  auto st_kept = status::status(f.ctx);
  auto diff_kept = diff::unrecorded(f.ctx, {});
  ASSERT_TRUE(st_kept && diff_kept);
  EXPECT_EQ(st_kept->unrecorded, st_cold->unrecorded);
  EXPECT_EQ(st_kept->conflict_markers, st_cold->conflict_markers);
  EXPECT_EQ(diff_kept->files, diff_cold->files);
  EXPECT_EQ(diff_kept->hunks, diff_cold->hunks);
  EXPECT_EQ(diff_kept->diff, diff_cold->diff);
  EXPECT_FALSE(diff_kept->hunks.empty());
}

TEST(ComposeMemo, FileReadsBackAndADamagedOneReadsEmpty) {
  WorkFixture f(5, {{"a.txt", "x\n"}});
  ComposeMemo memo;
  FileChange c{"a.txt", std::nullopt, FileRef{hash::blob_id("x\n"), true, false, hash::blob_id("g")}, std::nullopt, {}};
  MergeLabels labels{"changeset", "base", "other changesets"};
  RebaseResult r;
  r.changes.push_back(c);
  r.conflicts.push_back(Conflict{"a.txt", "both changed", {hash::blob_id("t")}});
  memo.keep(c, std::nullopt, labels, r);
  const Hash whole_key = hash::blob_id("everything");
  FileMap files{{"a.txt", *c.new_}, {"b", FileRef{hash::blob_id("b"), false, true, std::nullopt}}};
  memo.keep_whole(ComposeMemo::Whole{whole_key, files, r.conflicts, {}});
  auto file = trov_dir(f.root) / "composed";
  ASSERT_TRUE(memo.write_if_changed(file, 1));

  auto back = ComposeMemo::read(file);
  ASSERT_EQ(back->size(), 1u);
  const RebaseResult* found = back->find(c, std::nullopt, labels);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->changes.at(0).new_, c.new_);
  EXPECT_EQ(found->conflicts, r.conflicts);
  // Another entry under the change, or other labels: nothing kept.
  EXPECT_EQ(back->find(c, FileRef{hash::blob_id("y\n"), false, false, std::nullopt}, labels), nullptr);
  EXPECT_EQ(back->find(c, std::nullopt, MergeLabels{"ours", "base", "theirs"}), nullptr);
  const ComposeMemo::Whole* whole = back->whole(whole_key);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->files, files);
  EXPECT_EQ(whole->conflicts, r.conflicts);
  EXPECT_EQ(back->whole(hash::blob_id("something else")), nullptr);
  // A whole composition naming an object no store holds is not used.
  ComposeMemo made;
  made.keep_whole(ComposeMemo::Whole{whole_key, files, {}, {hash::blob_id("merged, since collected")}});
  EXPECT_EQ(made.whole(whole_key), nullptr);

  Bytes bytes = back->encode();
  bytes[bytes.size() / 2] ^= 1;
  EXPECT_FALSE(ComposeMemo::decode(bytes));
  EXPECT_FALSE(ComposeMemo::decode(BytesView(bytes).substr(0, 10)));
}

// The key that ties applied.cache to applied.json is the file's: the same
// while it stands, another once it is replaced (with the same bytes, as a
// restore would) or written in place; a copy tied to another is not read,
// and one whose key alone was set after it was sealed is.
TEST(AppliedCache, TheCopyIsTiedToTheFileAsItStands) {
  worktree_test::TempDir tmp;
  const auto root = tmp.path();
  std::filesystem::create_directories(root / ".trov");
  const auto json = root / ".trov" / "applied.json";
  worktree_test::put(json, "{}");
  const Hash first = applied_json_key(root).value();
  EXPECT_EQ(applied_json_key(root), first);
  EXPECT_EQ(applied_json_key(platform::MappedFile::open(json.string()).value().identity()), first);
  AppliedChanges applied;
  Bytes bytes = encode_applied_cache(Hash{}, applied_digest(applied), applied);
  set_applied_cache_key(bytes, first);
  ASSERT_TRUE(platform::write_file_atomic(applied_cache_path(root).string(), bytes));
  EXPECT_TRUE(read_applied_cache(root, first));
  ASSERT_TRUE(platform::write_file_atomic((root / ".trov" / "other").string(), "{}"));
  std::filesystem::rename(root / ".trov" / "other", json);
  const Hash replaced = applied_json_key(root).value();
  EXPECT_NE(replaced, first);
  EXPECT_FALSE(read_applied_cache(root, replaced));
  { std::ofstream(json, std::ios::app) << " "; }
  EXPECT_NE(applied_json_key(root).value(), replaced);
  std::filesystem::remove(json);
  EXPECT_FALSE(applied_json_key(root));
}

// A long list of changes is read in parts on several threads: it reads back
// whole and in order, and a fault in any part fails the whole read.
TEST(AppliedCache, ALongListReadsBackWholeAndAFaultInAnyPartFailsIt) {
  const Uuid big = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  const Uuid small = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  AppliedChanges applied;
  std::vector<FileChange>& list = applied[big];
  for (int i = 0; i < 40000; ++i) {
    const std::string path = fmt::format("dir{}/file{:06}.c", i % 7, i);
    FileChange c{path, std::nullopt, FileRef{hash::blob_id(path), i % 3 == 0, i % 11 == 0, std::nullopt}, std::nullopt,
                 {}};
    if (i % 5 == 0) c.old = FileRef{hash::blob_id("old" + path), false, false, hash::blob_id("g" + path)};
    if (i % 13 == 0) c.renamed_from = "from/" + path;
    for (int k = 0; k < i % 4; ++k) c.ops.push_back(hash::blob_id(fmt::format("op{}-{}", i, k)));
    list.push_back(std::move(c));
  }
  applied[small] = {list.front()};
  const Hash sum = hash::blob_id("applied.json");
  const Bytes bytes = encode_applied_cache(sum, applied_digest(applied), applied);
  // The seal of a copy: of all before it but the key.
  auto seal = [](Bytes& b) {
    const Bytes unkeyed = b.substr(0, 8) + b.substr(8 + 32);
    const Hash h = hash::sha256(unkeyed);
    b.append(reinterpret_cast<const char*>(h.bytes.data()), 32);
  };
  // Laid out set after set as the file's head says, whatever runs it was
  // written in.
  Bytes plain("TROVAPC6");
  append_hash(plain, sum);
  append_hash(plain, applied_digest(applied));
  append_u32(plain, static_cast<uint32_t>(applied.size()));
  for (const auto& [id, changes] : applied) {
    plain.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    append_u32(plain, static_cast<uint32_t>(changes.size()));
    for (const FileChange& c : changes) append_change(plain, c);
  }
  seal(plain);
  EXPECT_TRUE(bytes == plain);
  auto back = decode_applied_cache(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->applied, applied);
  EXPECT_EQ(back->key, sum);

  // Sealed again after the damage, so that only the reading can find it.
  auto damaged = [&](size_t at, char to) {
    Bytes b = bytes.substr(0, bytes.size() - 32);
    b[at] = to;
    seal(b);
    return b;
  };
  // A path of the last part that is no UTF-8, and a length in the middle
  // that runs past the end.
  const std::string last = list.back().path;
  const size_t last_at = bytes.rfind(last);
  ASSERT_NE(last_at, std::string::npos);
  EXPECT_FALSE(decode_applied_cache(damaged(last_at + 2, '\xff')));
  const std::string middle = list[list.size() / 2].path;
  const size_t middle_at = bytes.find(middle);
  ASSERT_NE(middle_at, std::string::npos);
  EXPECT_FALSE(decode_applied_cache(damaged(middle_at - 1, '\x7f')));
}

// The unrecorded edits as the whole way finds them: a scan and the
// composition from scratch.
ChangeList whole_way(WorkFixture& f) {
  Worktree wt = f.load();
  auto store = f.store();
  auto current = scan(wt);
  EXPECT_TRUE(current) << current.error().display();
  Composed composed = fresh(wt, store);
  return current ? diff_file_maps(composed.files, *current) : ChangeList{};
}

std::optional<ChangeList> quick_way(WorkFixture& f) {
  auto state = read_state(f.root);
  EXPECT_TRUE(state);
  auto q = quick_unrecorded(f.root, *state);
  EXPECT_TRUE(q) << q.error().display();
  if (!q || !*q) return std::nullopt;
  ChangeList out;
  for (const Unrecorded& u : (*q)->changes) out.emplace_back(u.path, u.kind);
  return out;
}

// A command leaves the kept composition in use only while it is still right;
// a status keeps it, and the quick way then serves and agrees.
void expect_quick_right(WorkFixture& f, const std::string& after, bool kept_by_command = false) {
  SCOPED_TRACE("after " + after);
  const ChangeList truth = whole_way(f);
  auto before = quick_way(f);
  if (before) {
    EXPECT_EQ(*before, truth) << "a kept composition used after it changed";
  }
  // A command that composed what is now applied keeps it itself.
  if (kept_by_command) {
    EXPECT_TRUE(before);
  }
  auto st = status::status(f.ctx);
  ASSERT_TRUE(st) << st.error().display();
  auto q = quick_way(f);
  if (f.load().state.history) {
    EXPECT_FALSE(q);  // looking at history: always the whole way
    return;
  }
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, truth);
  auto again = status::status(f.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unrecorded, st->unrecorded);
  EXPECT_EQ(again->applied.size(), st->applied.size());
  for (size_t i = 0; i < st->applied.size() && i < again->applied.size(); ++i)
    EXPECT_EQ(again->applied[i].files, st->applied[i].files);
}

// The applied set's digest, a long list's blocks hashed apart: taken in two
// steps it is the same as whole, and it follows any change of a change, of
// where a list ends or of which changeset holds it.
TEST(AppliedDigest, LongListsDigestTheSameInStepsAndFollowEveryChange) {
  const Uuid a = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid b = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  const Uuid c = *Uuid::parse("00000000-0000-4000-8000-000000000003");
  std::vector<FileChange> list;
  for (int i = 0; i < 9000; ++i) {
    const std::string path = fmt::format("d{}/f{:05}", i % 5, i);
    list.push_back(
        {path, std::nullopt, FileRef{hash::blob_id(path), i % 2 == 0, false, std::nullopt}, std::nullopt, {}});
  }
  AppliedChanges applied{{a, {list.front()}}, {b, list}, {c, {list.back()}}};
  const Hash whole = applied_digest(applied);
  EXPECT_EQ(applied_digest_with(applied_digest_around(applied, b), list), whole);
  // Around a changeset the set lacks, put in its place among the others.
  AppliedChanges without_b{{a, applied[a]}, {c, applied[c]}};
  EXPECT_EQ(applied_digest_with(applied_digest_around(without_b, b), list), whole);
  EXPECT_EQ(applied_digest(applied), whole);  // the same however it is run

  std::vector<AppliedChanges> others;
  for (size_t at : {size_t{0}, size_t{2047}, size_t{2048}, size_t{8999}}) {
    AppliedChanges changed = applied;
    changed[b][at].new_->exec = !changed[b][at].new_->exec;
    others.push_back(std::move(changed));
  }
  {
    AppliedChanges shorter = applied;
    shorter[b].pop_back();
    others.push_back(std::move(shorter));
  }
  {
    // The same changes in the same order, one more of them in `a`.
    AppliedChanges moved = applied;
    moved[a].push_back(moved[b].front());
    moved[b].erase(moved[b].begin());
    others.push_back(std::move(moved));
  }
  for (size_t k = 0; k < others.size(); ++k) EXPECT_NE(applied_digest(others[k]), whole) << k;
}

TEST(ExpectedFiles, QuickStatusFollowsEveryCommandThatChangesTheApplied) {
  Worktrees f;
  f.write("loose.txt", "never recorded\n");
  expect_quick_right(f, "nothing yet");
  OK(record::apply_changeset(f.ctx, f.one.to_string()));
  expect_quick_right(f, "apply", true);

  edit_every_kind(f);
  record::NewOptions o;
  o.title = "mine";
  ASSERT_TRUE(record::new_changeset(f.ctx, o));
  f.write("loose.txt", "never recorded, edited\n");
  expect_quick_right(f, "new");

  OK(record::apply_changeset(f.ctx, f.two.to_string()));
  expect_quick_right(f, "apply of a conflicting changeset");
  OK(record::switch_changeset(f.ctx, f.one.to_string()));
  expect_quick_right(f, "switch", true);
  OK(oplog::record_undo_point(f.ctx, "trov unapply"));
  OK(record::unapply_changeset(f.ctx, f.two.to_string()));
  expect_quick_right(f, "unapply", true);
  OK(oplog::undo(f.ctx));
  expect_quick_right(f, "undo");
  OK(oplog::redo(f.ctx));
  expect_quick_right(f, "redo");
  // Edits between two statuses, files of the composition among them.
  f.write("a.txt", "edited\n");
  std::filesystem::permissions(f.root / "b.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::remove);
  std::filesystem::remove(f.root / "image.bin");
  const ChangeList truth = whole_way(f);
  EXPECT_EQ(quick_way(f), truth);
  EXPECT_GE(truth.size(), 3u);
  expect_quick_right(f, "edits");

  OK(go_to::go_to(f.ctx, "@3"));
  expect_quick_right(f, "goto");
  OK(go_to::go_to(f.ctx, "@"));
  expect_quick_right(f, "goto back");
}

TEST(ExpectedFiles, TrackedFilesWhereTheWalkDoesNotGo) {
  WorkFixture f(5, {{".gitignore", "build/\n"}, {"build/out.txt", "x\n"}, {"a.txt", "a\n"}});
  f.write("build/other.txt", "ignored, untracked\n");
  expect_quick_right(f, "checkout");
  f.write("build/out.txt", "edited\n");
  ASSERT_TRUE(quick_way(f));
  EXPECT_EQ(quick_way(f), (ChangeList{{"build/out.txt", "modified"}}));
  std::filesystem::remove(f.root / "build/out.txt");
  EXPECT_EQ(quick_way(f), (ChangeList{{"build/out.txt", "deleted"}}));
  EXPECT_EQ(quick_way(f), whole_way(f));
}

TEST(ExpectedFiles, ManyChangedFilesOrADamagedFileTakeTheWholeWay) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) files[fmt::format("f{:03}.txt", i)] = fmt::format("file {}\n", i);
  WorkFixture f(5, files);
  expect_quick_right(f, "checkout");
  // More files to hash than the quick way takes on: the whole way hashes
  // them once and keeps their stats.
  for (int i = 0; i < 300; ++i) f.write(fmt::format("f{:03}.txt", i), fmt::format("file {} edited\n", i));
  EXPECT_FALSE(quick_way(f));
  expect_quick_right(f, "300 edits");
  EXPECT_EQ(quick_way(f)->size(), 300u);

  // applied.json written again: the same set (in the same bytes, or laid
  // out otherwise by a hand edit) is still the same applied set; another
  // set (an older client's) is not.
  const auto applied = trov_dir(f.root) / "applied.json";
  const std::string json = worktree_test::get(applied);
  std::filesystem::remove(applied);
  worktree_test::put(applied, json);
  EXPECT_TRUE(quick_way(f));
  worktree_test::put(applied, json + " ");
  EXPECT_TRUE(quick_way(f));
  worktree_test::put(applied, R"({"00000000-0000-4000-8000-000000000009":[]})");
  EXPECT_FALSE(quick_way(f));
  worktree_test::put(applied, json);

  const auto file = trov_dir(f.root) / "expected";
  std::string bytes = worktree_test::get(file);
  bytes[bytes.size() / 2] ^= 1;
  worktree_test::put(file, bytes);
  EXPECT_FALSE(quick_way(f));
  Bytes good = encode_expected(hash::blob_id("k"), hash::blob_id("d"), FileIdentity{1, 2, 3, 4, 5}, {},
                               FileMap{{"a", FileRef{hash::blob_id("a"), true, false, {}}}}, {"a", "b"});
  auto back = decode_expected(good);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_TRUE(back->entries[0].ref && back->entries[0].ref->exec && back->entries[0].tracked);
  EXPECT_TRUE(!back->entries[1].ref && back->entries[1].tracked);
  EXPECT_EQ(back->applied_file, (FileIdentity{1, 2, 3, 4, 5}));
  EXPECT_FALSE(decode_expected(good.substr(0, good.size() - 1)));
  expect_quick_right(f, "a damaged file");
}

TEST(ExpectedFiles, ManyFilesAgreeWithTheWholeWayAtEveryRunSeam) {
  // Files are gone through in runs of 512: changes on both sides of the
  // seams, and at the very start and end.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1100; ++i) files[fmt::format("f{:04}.txt", i)] = fmt::format("file {}\n", i);
  WorkFixture f(5, files);
  expect_quick_right(f, "checkout");
  for (const char* gone : {"f0000.txt", "f0511.txt", "f0512.txt", "f0513.txt", "f1099.txt"})
    std::filesystem::remove(f.root / gone);
  f.write("f0512.txt.new", "added\n");
  f.write("f1023.txt", "edited\n");
  f.write("f1024.txt", "edited\n");
  std::filesystem::permissions(f.root / "f1025.txt", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const ChangeList truth = whole_way(f);
  EXPECT_EQ(truth.size(), 9u);
  EXPECT_EQ(quick_way(f), truth);
  expect_quick_right(f, "changes at the seams");
}

TEST(ExpectedFiles, AnAppliedFileWrittenAgainIsKnownByItsNewStatOnceItsBytesAgree) {
  WorkFixture f(5, {{"a.txt", "a\n"}});
  expect_quick_right(f, "checkout");
  const auto applied = trov_dir(f.root) / "applied.json";
  const auto file = trov_dir(f.root) / "expected";
  auto kept_stat = [&]() -> std::optional<FileIdentity> {
    auto kept = decode_expected(worktree_test::get(file));
    return kept ? kept->applied_file : std::nullopt;
  };
  auto stat_now = [&]() -> std::optional<FileIdentity> {
    auto st = platform::stat_path(applied.string());
    if (!st) return std::nullopt;
    return FileIdentity{st->dev, st->ino, st->size, st->mtime_ns, st->ctime_ns};
  };
  ASSERT_TRUE(stat_now());
  EXPECT_EQ(kept_stat(), stat_now());
  // The same bytes in a new file (as a copied worktree has): checked once,
  // then known by the new file's stat.
  const std::string json = worktree_test::get(applied);
  std::filesystem::remove(applied);
  worktree_test::put(applied, json);
  ASSERT_NE(kept_stat(), stat_now());
  EXPECT_TRUE(quick_way(f));
  EXPECT_EQ(kept_stat(), stat_now());
  EXPECT_TRUE(quick_way(f));
  // Another applied set: not served, and the kept stat stays.
  const auto before = kept_stat();
  std::filesystem::remove(applied);
  worktree_test::put(applied, R"({"00000000-0000-4000-8000-000000000009":[]})");
  EXPECT_FALSE(quick_way(f));
  EXPECT_EQ(kept_stat(), before);
}

// A long composition given as pairs is drafted in runs on several threads:
// the same bytes as drafted from its map, tracked paths that are not
// composed lying on either side of the seams between the runs.
TEST(ExpectedFiles, ALongDraftIsTheSameInRunsAsWhole) {
  FileMap base, composed;
  std::vector<FileChange> changes;
  for (int i = 0; i < 20000; ++i) {
    const std::string path = fmt::format("d{}/f{:06}", i % 3, i);
    const FileRef ref{hash::blob_id(path), i % 7 == 0, false, std::nullopt};
    if (i % 5 == 0) base[path] = ref;
    composed[path] = ref;
  }
  for (const auto& [path, ref] : composed)
    if (!base.contains(path)) changes.push_back({path, std::nullopt, ref, std::nullopt, {}});
  // Added by a change, not composed: just before some files at seams, and
  // past the last file.
  std::vector<std::string> seams;
  size_t k = 0;
  for (const auto& [path, ref] : composed)
    if (k++ % 4096 == 0 && k > 1) seams.push_back(path);
  for (const std::string& seam : seams) {
    std::string before = seam;
    before.back() = static_cast<char>(before.back() - 1);
    changes.push_back({before + "z", std::nullopt, FileRef{hash::blob_id(before), false, false, std::nullopt},
                       std::nullopt, {}});
  }
  changes.push_back(
      {"zz-last", std::nullopt, FileRef{hash::blob_id("last"), false, false, std::nullopt}, std::nullopt, {}});
  std::sort(changes.begin(), changes.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  ASSERT_GE(seams.size(), 4u);
  std::vector<std::pair<std::string_view, FileRef>> pairs(composed.begin(), composed.end());
  const std::vector<std::pair<Uuid, uint32_t>> counts{{Uuid{}, static_cast<uint32_t>(changes.size())}};
  const ExpectedDraft whole = draft_expected(base, counts, {&changes}, composed);
  const ExpectedDraft in_runs = draft_expected(base, counts, {&changes}, pairs);
  EXPECT_EQ(whole.counts, in_runs.counts);
  EXPECT_TRUE(whole.entries == in_runs.entries);
  EXPECT_GT(whole.entries.size(), composed.size() * 40);
}

TEST(ExpectedFiles, OrderIsCheckedAcrossTheRunsCheckedApart) {
  FileMap composed;
  for (int i = 0; i < 9000; ++i) composed[fmt::format("p{:05}", i)] = FileRef{hash::blob_id("x"), false, false, {}};
  const Bytes good = encode_expected(hash::blob_id("k"), hash::blob_id("d"), std::nullopt, {}, composed, {});
  ASSERT_TRUE(decode_expected(good));
  // The first path of the second run of 4096 made the same as the one
  // before it, and sealed again.
  Bytes bad = good;
  const size_t at = bad.find("p04096");
  ASSERT_NE(at, Bytes::npos);
  bad.replace(at, 6, "p04095");
  bad.resize(bad.size() - 32);
  seal(bad);
  EXPECT_FALSE(decode_expected(bad));
}

TEST(ExpectedFiles, ARecordIntoTheOnlyAppliedChangesetKeepsItsComposition) {
  WorkFixture f(5, {{"a.txt", "a\n"}, {"b.sh", "echo b\n"}, {"old.txt", "a\nb\nc\nd\ne\nf\ng\nh\n"},
                    {"gone.txt", "g\n"}});
  expect_quick_right(f, "checkout");
  edit_every_kind(f);
  std::filesystem::remove(f.root / "gone.txt");
  record::NewOptions o;
  o.title = "mine";
  ASSERT_TRUE(record::new_changeset(f.ctx, o));
  f.write("a.txt", "edited after\n");
  // No status in between: the record kept what the next one needs.
  auto q = quick_way(f);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, whole_way(f));
  EXPECT_EQ(*q, (ChangeList{{"a.txt", "modified"}}));

  record::RecordArgs args;
  auto recorded = record::record(f.ctx, args);
  ASSERT_TRUE(recorded) << recorded.error().display();
  f.write("loose.txt", "new\n");
  q = quick_way(f);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, whole_way(f));
  EXPECT_EQ(*q, (ChangeList{{"loose.txt", "added"}}));
}

}  // namespace
}  // namespace trov::worktree
