// The sync report: its first line for each case, the pushed, landed,
// conflict and note lines, the in-flight sentence and its JSON.

#include <gtest/gtest.h>

#include "cli/json_value.h"
#include "cli/work/sync_report.h"

namespace trov::cli::cmd_work {
namespace {

// Builds SyncReport values by hand and checks the text of render_sync_report and the JSON of
// serialize_sync_report. The text starts with a line on how the worktree moved, goes on with the
// entries for single changesets and files, and ends with a sentence on work in flight unless the
// sync was offline. id_of fills the first group of a UUID with one character, which must be a hex
// digit because the parse result is dereferenced unchecked.
Uuid id_of(char c) { return *Uuid::parse(std::string(8, c) + "-1111-4111-8111-111111111111"); }

TEST(WorkSyncReport, UpToDateWithNothingInFlight) {
  api::SyncReport r;
  // Equal ends mean that nothing moved, which selects the "Up to date" line.
  r.from_seq = r.to_seq = 5;
  EXPECT_EQ(render_sync_report(r), "Up to date at seq 5.\n\n0 visible changeset(s) in flight. See `trov list`.\n");
}

TEST(WorkSyncReport, FirstLines) {
  api::SyncReport moved;
  moved.from_seq = 2;
  moved.to_seq = 6;
  moved.files_updated = 3;
  // The expected text is 42 characters long, so the comparison stops right after "updated" and
  // leaves the rest open.
  EXPECT_EQ(render_sync_report(moved).substr(0, 42), "Moved from seq 2 to seq 6 (3 files updated");
  api::SyncReport back = moved;
  // Takes precedence over from_seq: the line says "@4" although the report still has 2 as its
  // start.
  back.returned_from = 4;
  EXPECT_EQ(render_sync_report(back).rfind(
                "Back from @4 to the tip, seq 6 (3 files updated); changesets set aside there are applied again.\n", 0),
            0u);
}

TEST(WorkSyncReport, OfflineHasNoInFlightSentence) {
  api::SyncReport r;
  // Replaces the first line whatever the sequence numbers are, and drops the closing sentence,
  // since nothing was learnt from the server.
  r.offline = true;
  r.pushed = {{id_of('a'), "Fix", 2, "active"}};
  r.landed = {id_of('b')};
  r.conflicts = {Conflict{"x.txt", "both changed", {}}};
  r.notes = {"`cccccccc` was archived; removed it from this worktree"};
  // The 4 is the server's version and appears as v4 in the line.
  r.conflicted = {{id_of('d'), "Docs", "diverged", {}, {}, 4, {}, {{"merge", "trov resolve dddddddd --merge", "merge"}}}};
  EXPECT_EQ(render_sync_report(r),
            "Server unreachable — nothing synced. Local work is kept and will sync later.\n"
            "- pushed `aaaaaaaa` Fix as v2 (active)\n"
            "- `bbbbbbbb` has landed; removed it from the applied set\n"
            "\n**Conflicts (1):** files now contain conflict markers.\n"
            "- `x.txt`: both changed\n"
            "\nResolve the markers, then `trov record`.\n"
            "- `cccccccc` was archived; removed it from this worktree\n"
            "\n**In conflict (1):** pick one way forward for each.\n"
            "\n- `dddddddd` Docs — diverged: the server has v4, newer than the version you edited\n"
            "  - `trov resolve dddddddd --merge`: merge\n");
}

TEST(WorkSyncReport, ReadyAndConflictingClauses) {
  api::SyncReport r;
  r.from_seq = r.to_seq = 1;
  // The count is given separately and isn't derived from the lists: 5 in flight, of which 2 are
  // ready and 1 conflicts.
  r.in_flight = 5;
  r.ready_clean_on_applied = {id_of('a'), id_of('b')};
  r.conflicting_with_applied = {id_of('c')};
  EXPECT_EQ(render_sync_report(r),
            "Up to date at seq 1.\n\n5 visible changeset(s) in flight; 2 ready ones apply cleanly on top of yours; "
            "these conflict with yours: `cccccccc`. See `trov list --ready`.\n");
  // One ready changeset left switches the clause to the singular, and an empty conflict list drops
  // its clause altogether.
  r.ready_clean_on_applied.pop_back();
  r.conflicting_with_applied.clear();
  EXPECT_EQ(render_sync_report(r),
            "Up to date at seq 1.\n\n5 visible changeset(s) in flight; 1 ready one applies cleanly on top of yours. "
            "See `trov list --ready`.\n");
}

TEST(WorkSyncReport, JsonKeys) {
  api::SyncReport r;
  r.pushed = {{id_of('a'), "Fix", 2, "active"}};
  Json j = api::serialize_sync_report(r);
  std::vector<std::string> keys;
  // Keys are read in sorted order, so the check doesn't depend on the order in which they were
  // added.
  for (auto [k, v] : sorted_members(j)) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"conflicted", "conflicting_with_applied", "conflicts", "diverged",
                                            "files_updated", "from_seq", "in_flight", "landed", "needs_resolving",
                                            "notes", "offline", "purged_objects", "pushed", "ready_clean_on_applied",
                                            "to_seq"}));
  // The list above lacks this key because it is written just when set. `j` was made before this
  // line and doesn't change with it.
  r.returned_from = 3;
  EXPECT_EQ(*api::serialize_sync_report(r).find("returned_from")->as_u64(), 3u);
  EXPECT_EQ(json_compact(*j.find("pushed")),
            "[{\"id\":\"aaaaaaaa-1111-4111-8111-111111111111\",\"state\":\"active\",\"title\":\"Fix\",\"version\":2}]");
}

}  // namespace
}  // namespace trov::cli::cmd_work
