/*
 * Checks what status reports about a worktree: edits not yet recorded, how applied changesets
 * stand with the server, and which commands would settle a conflict; and how a typed id is matched
 * to an applied changeset. Tests build a worktree on disk through Fixture and make changesets with
 * record::new_changeset; some then write states such as a divergence straight into the stored
 * records or the worktree state. Such changes must be saved before status is asked, since it is
 * given a context and not the loaded objects.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/work/new.h"
#include "lib/work/record.h"
#include "lib/work/status.h"
#include "platform/fs.h"
#include "record_fixture.h"

namespace trov::status {
namespace {

using record_test::Fixture;

Uuid start(Fixture& fx, const std::string& title) {
  record::NewOptions o;
  o.title = title;
  // No edits are taken in, so tests can stack changesets without touching files; the last one
  // started is the current one.
  o.empty = true;
  return TROV_OK(record::new_changeset(fx.ctx(), o)).record.id;
}

// A new changeset holding the edits made so far.
void record_edits(Fixture& fx, const std::string& title) {
  record::NewOptions o;
  o.title = title;
  TROV_OK(record::new_changeset(fx.ctx(), o));
}

void edit_record(Fixture& fx, const Uuid& id, const std::function<void(local::LocalChangeset&)>& f) {
  auto s = fx.store();
  // The record is read afresh each time, so edits made by separate calls add up. The id must have
  // a stored record, for the result is dereferenced here.
  auto rec = *fx.record_of(id);
  f(rec);
  TROV_OK(local::save_changeset(s, rec));
}

TEST(WorkStatus, NothingAppliedListsEditsAgainstTheBase) {
  Fixture fx({{"a.txt", "a\n"}, {"run.sh", "x\n"}});
  fx.write("b.txt", "b\n");
  record_test::set_exec(fx.root() / "run.sh", true);
  auto st = TROV_OK(status(fx.ctx()));
  EXPECT_EQ(st.project, "demo");
  EXPECT_EQ(st.seq, 0u);
  EXPECT_FALSE(st.current);
  EXPECT_TRUE(st.applied.empty());
  EXPECT_TRUE(st.conflicted.empty());
  EXPECT_EQ(st.unrecorded, (std::vector<diff::PathChange>{{"b.txt", "added"}, {"run.sh", "mode"}}));
  EXPECT_FALSE(st.history);
}

TEST(WorkStatus, SyncStatesAndMarkers) {
  Fixture fx({{"a.txt", "a\n"}});
  Uuid a = start(fx, "A");
  Uuid b = start(fx, "B");
  Uuid c = start(fx, "C");
  Uuid gone = Uuid::new_v4();
  {
    auto wt = fx.load();
    // Applied but with no record in the store, which gives the `?` title and state below. It comes
    // after C, yet C stays current: place in the list does not decide that.
    wt.state.applied.push_back(gone);
    wt.applied[a] = {FileChange{"x", std::nullopt, std::nullopt, {}, {}}, FileChange{"y", {}, {}, {}, {}},
                     FileChange{"z", {}, {}, {}, {}}};
    TROV_OK(worktree::save(wt));
  }
  // A has both a divergence and a conflict; the divergence wins, in `sync` and in `kind`.
  edit_record(fx, a, [](auto& r) {
    r.diverged = 7;
    r.conflicts = {Conflict{"m.txt", "both", {}}};
  });
  edit_record(fx, b, [](auto& r) {
    r.conflicts = {Conflict{"m.txt", "both", {}}, Conflict{"gone.txt", "x", {}}};
  });
  edit_record(fx, c, [](auto& r) { r.dirty = false; });
  fx.write("m.txt", "<<<<<<< a\n1\n=======\n2\n>>>>>>> b\n");
  auto st = TROV_OK(status(fx.ctx()));
  ASSERT_EQ(st.applied.size(), 4u);
  EXPECT_EQ(st.applied[0].sync, "diverged");
  EXPECT_EQ(st.applied[0].files, 3u);
  EXPECT_EQ(st.applied[1].sync, "needs resolving");
  EXPECT_EQ(st.applied[2].sync, "synced");
  EXPECT_TRUE(st.applied[2].current);
  EXPECT_EQ(st.applied[3].sync, "unknown");
  EXPECT_EQ(st.applied[3].title, "?");
  EXPECT_EQ(st.applied[3].state, "?");
  EXPECT_FALSE(st.applied[3].version);
  // Listed once for each changeset that names it, A and B. gone.txt is not in the tree, so it has
  // no markers to find.
  EXPECT_EQ(st.conflict_markers, (std::vector<std::string>{"m.txt", "m.txt"}));
  ASSERT_EQ(st.conflicted.size(), 2u);
  EXPECT_EQ(st.conflicted[0].kind, "diverged");
  EXPECT_EQ(st.conflicted[0].files, std::vector<std::string>{"m.txt"});
  EXPECT_EQ(st.conflicted[0].server_version, 7u);
  EXPECT_EQ(st.conflicted[1].kind, "markers");
  EXPECT_EQ(st.conflicted[1].unresolved, std::vector<std::string>{"m.txt"});
  std::string sb = local::short_id(b);
  EXPECT_EQ(st.conflicted[1].options[0].command, "trov record -c " + sb);
  EXPECT_EQ(st.conflicted[1].options[0].does,
            "after you edit `m.txt` to remove the conflict markers: records the resolution into `" + sb +
                "` and sends it to the server");
  // Markers removed: gone from the list; the sync state stays.
  fx.write("m.txt", "fixed\n");
  st = TROV_OK(status(fx.ctx()));
  EXPECT_TRUE(st.conflict_markers.empty());
  // Fixing the file alone does not settle it: the conflicts stay in B's record, and the advice now
  // names both paths, gone.txt too.
  EXPECT_EQ(st.applied[1].sync, "needs resolving");
  EXPECT_EQ(st.conflicted[1].options[0].does,
            "records the resolved `m.txt`, `gone.txt` into `" + sb + "` and sends it to the server");
}

TEST(WorkStatus, DependentsAndCurrentResolveCommand) {
  Fixture fx;
  Uuid a = start(fx, "A");
  Uuid b = start(fx, "B");
  Uuid c = start(fx, "C");
  edit_record(fx, c, [&](auto& r) { r.after = b; });
  edit_record(fx, b, [&](auto& r) { r.after = a; });
  edit_record(fx, a, [](auto& r) { r.conflicts = {Conflict{"f", "r", {}}}; });
  edit_record(fx, c, [](auto& r) { r.conflicts = {Conflict{"f", "r", {}}}; });
  auto wt = fx.load();
  auto s = fx.store();
  auto list = TROV_OK(resolve_choices(wt, s));
  ASSERT_EQ(list.size(), 2u);
  // Dependents are followed through the chain: B builds on A and C on B, so taking A out takes
  // both. B has no conflict, so it gets no entry of its own.
  EXPECT_EQ(list[0].dependents, (std::vector<Uuid>{b, c}));
  std::string sa = local::short_id(a);
  EXPECT_EQ(list[0].options[1].does, "takes `" + sa + "` (and " + local::short_id(b) + ", " + local::short_id(c) +
                                         ", which build(s) on it) out of this worktree, keeping it on the server; "
                                         "`trov apply " + sa + "` brings it back");
  EXPECT_EQ(list[1].options[0].command, "trov record");  // C is current
  EXPECT_EQ(list[1].options.size(), 3u);
}

// The edits in a tree of many files, found from the kept composition and
// the index in runs of files, are those the whole way finds: edits at the
// ends of runs, files gone across a run's end, files added between.
TEST(WorkStatus, ManyFilesTheQuickWayFindsWhatTheWholeWayFinds) {
  Fixture fx;
  // Zero-padded numbers make path order the same as number order, so i is also the file's place in
  // the sorted list: 512 is d1/f0512.txt.
  auto name = [](int i) { return fmt::format("d{}/f{:04}.txt", i / 400, i); };
  for (int i = 0; i < 1300; ++i) fx.write(name(i), "v1 " + std::to_string(i) + "\n");
  record_edits(fx, "all");
  ASSERT_TRUE(TROV_OK(status(fx.ctx())).unrecorded.empty());

  std::vector<diff::PathChange> want;
  // With runs of 512 files, 511 and 1023 end a run and 512 starts one.
  for (int i : {0, 511, 512, 1023, 1299}) {
    // A longer text changes the size too, so the edit shows in the file's stat even if the times
    // are equal.
    fx.write(name(i), "v2, longer " + std::to_string(i) + "\n");
    want.push_back({name(i), "modified"});
  }
  for (int i : {505, 506, 507, 508, 509, 510, 1020, 1021, 1022, 1030}) {
    std::filesystem::remove(fx.root() / name(i));
    want.push_back({name(i), "deleted"});
  }
  // These sort before the first file, right after d1/f0512.txt ('.' comes before 'a'), at the end
  // of d3 and after the last file.
  for (const char* added : {"a.txt", "d1/f0512a.txt", "d3/zz.txt", "z.txt"}) {
    fx.write(added, "new\n");
    want.push_back({added, "added"});
  }
  record_test::set_exec(fx.root() / name(700), true);
  want.push_back({name(700), "mode"});
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  EXPECT_EQ(TROV_OK(status(fx.ctx())).unrecorded, want);
  std::filesystem::remove(fx.root() / ".trov" / "expected");  // the whole way
  EXPECT_EQ(TROV_OK(status(fx.ctx())).unrecorded, want);
  EXPECT_EQ(TROV_OK(status(fx.ctx())).unrecorded, want);  // the quick way, kept anew
}

// An index that fails its digest is not used, even where its entries read:
// a stat entry with another blob would make an untouched file look edited.
TEST(WorkStatus, AnIndexThatFailsItsDigestIsNotUsed) {
  Fixture fx;
  fx.write("a.txt", "a\n");
  fx.write("b.txt", "b\n");
  record_edits(fx, "both");
  ASSERT_TRUE(TROV_OK(status(fx.ctx())).unrecorded.empty());
  const std::string index = (fx.root() / ".trov" / "index").string();
  auto bytes = platform::read_file(index);
  ASSERT_TRUE(bytes);
  size_t at = bytes->find("b.txt");
  ASSERT_NE(at, std::string::npos);
  at += 5;
  // Stops the test if the entry's layout is not the one the offsets below count on, rather than
  // flip some other byte.
  ASSERT_EQ(static_cast<uint8_t>((*bytes)[at]) & 0x90, 0x10);  // a stat entry with its own blob
  at += 1 + 16;                                                 // past the flags, size and time
  (*bytes)[at] = static_cast<char>((*bytes)[at] ^ 0x01);
  ASSERT_TRUE(platform::write_file_atomic(index, *bytes));
  // Were the altered index believed, b.txt would be listed as modified, since its stat still
  // matches but the blob does not.
  EXPECT_TRUE(TROV_OK(status(fx.ctx())).unrecorded.empty());
}

TEST(WorkStatus, OutsideAWorktree) {
  Fixture fx;
  ctx::Ctx c = fx.ctx();
  c.dir = fx.root().parent_path();
  auto st = status(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().user_error()->message, "not inside a trov worktree");
}

TEST(WorkTarget, ResolveApplied) {
  Fixture fx;
  Uuid a = start(fx, "A");
  auto s = fx.store();
  // A record that is not applied, sharing no prefix on purpose is not needed:
  // only applied ids count.
  local::LocalChangeset other = *fx.record_of(a);
  // In the store but not in the worktree's applied list.
  other.id = Uuid::new_v4();
  TROV_OK(local::save_changeset(s, other));
  auto wt = fx.load();
  std::string sa = local::short_id(a);
  EXPECT_EQ(TROV_OK(record::resolve_applied(wt, s, sa)), a);
  std::string upper = sa;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(TROV_OK(record::resolve_applied(wt, s, upper)), a);
  auto msg = [&](std::string_view text) {
    auto r = record::resolve_applied(wt, s, text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().user_error()->message;
  };
  EXPECT_EQ(msg("@12"), "@12 is not a changeset");
  EXPECT_EQ(msg("@"), "@ is not a changeset");
  EXPECT_EQ(msg("@10..@12"), "@10..@12 is not a changeset");
  EXPECT_EQ(msg(local::short_id(other.id)), "no applied changeset matches " + local::short_id(other.id));
  // A prefix is text: the store's wildcards match nothing.
  EXPECT_EQ(msg("%"), "no applied changeset matches %");
  // In an SQL LIKE pattern `_` stands for any one character, so a run as long as a short id would
  // match them all if passed through.
  EXPECT_EQ(msg(std::string(sa.size(), '_')), "no applied changeset matches " + std::string(sa.size(), '_'));
  EXPECT_EQ(msg(sa + "/2"), sa + "/2 is version 2, but this worktree has " + sa + " at an unsynced version");
  auto rec = *fx.record_of(a);
  // `wt` is not loaded again, so the version in the next message comes from the stored record.
  rec.server_version = 3;
  TROV_OK(local::save_changeset(s, rec));
  EXPECT_EQ(msg(sa + "/2"), sa + "/2 is version 2, but this worktree has " + sa + " at version 3");
  EXPECT_EQ(TROV_OK(record::resolve_applied(wt, s, sa + "/3")), a);
}

}  // namespace
}  // namespace trov::status
