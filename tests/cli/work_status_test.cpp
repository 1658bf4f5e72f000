// The texts of `trov status`: the applied lines, the unrecorded changes, the
// in-conflict section, the history view and the next steps.

#include <gtest/gtest.h>

#include "cli/work/status.h"

namespace trov::cli::cmd_work {
namespace {

// Compares the text of render_status with full expected output for a clean worktree, one with
// conflicts and one looking at history, and spot-checks status_json. Each test fills a
// WorktreeStatus by hand, and some change it and render again, so the later checks depend on the
// earlier values. id_of repeats one character to fill the first group of a UUID: 'a' is shown as
// `aaaaaaaa`. The character must be a hex digit, since the parse result is dereferenced unchecked.
Uuid id_of(char c) { return *Uuid::parse(std::string(8, c) + "-1111-4111-8111-111111111111"); }

// An empty version leaves the "v" part out of the line, as for a changeset the server doesn't have
// yet.
status::AppliedStatus applied(char c, std::string title, std::optional<uint32_t> version, std::string sync,
                              uint64_t files, bool current) {
  return {id_of(c), std::move(title), "active", version, std::move(sync), files, current};
}

TEST(WorkStatusText, CleanWorktree) {
  status::WorktreeStatus st;
  st.project = "demo";
  st.seq = 4;
  EXPECT_EQ(render_status(st),
            "## demo @ seq 4\n\nNo changesets applied.\n\nNo unrecorded changes.\n"
            "\n**Next:**\n- `trov sync` to pick up the latest tip\n");
  Json j = status_json(st);
  // The two absent values differ in JSON: `current` is there as null, while `history` has no key
  // at all.
  EXPECT_TRUE(j.find("current")->is_null());
  EXPECT_EQ(j.find("history"), nullptr);
}

TEST(WorkStatusText, AppliedUnrecordedAndConflicts) {
  status::WorktreeStatus st;
  st.project = "demo";
  st.seq = 7;
  // The current changeset is named here for the next steps, and flagged again in its entry below
  // for the bold mark in the list.
  st.current = id_of('a');
  st.applied = {applied('a', "Fix parser", 3, "synced", 4, true), applied('b', "Docs", std::nullopt, "not synced", 1, false)};
  st.unrecorded = {{"src/a.rs", "modified"}};
  // No server version is given, and the text prints that as v0.
  status::ConflictedChangeset diverged{id_of('b'), "Docs", "diverged", {}, {}, std::nullopt, {}, {}};
  diverged.options = {{"merge", "trov resolve bbbbbbbb --merge", "merge both"}};
  // The first list holds the files that got conflict markers, the second those that still have
  // them. The line names what is left, here `x`.
  status::ConflictedChangeset marked{id_of('c'), "Other", "markers", {"x", "y"}, {"x"}, std::nullopt, {}, {}};
  // An empty second list means every marker is gone, so the line names both files from the first
  // list and says they are not yet recorded.
  status::ConflictedChangeset resolved{id_of('d'), "Done", "markers", {"x", "y"}, {}, std::nullopt, {}, {}};
  st.conflicted = {diverged, marked, resolved};
  EXPECT_EQ(render_status(st),
            "## demo @ seq 7\n\n"
            "Applied changesets:\n"
            "- **current** `aaaaaaaa` Fix parser — active, v3, synced (4 files)\n"
            "- `bbbbbbbb` Docs — active, not synced (1 files)\n"
            "\n"
            "Unrecorded changes (1):\n- modified `src/a.rs`\n"
            "\n**In conflict (3):** pick one way forward for each.\n"
            "\n- `bbbbbbbb` Docs — diverged: the server has v0, newer than the version you edited\n"
            "  - `trov resolve bbbbbbbb --merge`: merge both\n"
            "\n- `cccccccc` Other — no longer applies cleanly to the tip; conflict markers in `x`\n"
            "\n- `dddddddd` Done — markers resolved in `x`, `y`, not yet recorded\n"
            "\n**Next:**\n"
            "- `trov record` to add these to `aaaaaaaa`\n"
            "- `trov land` to land `aaaaaaaa` when it is ready\n"
            "- `trov sync` to pick up the latest tip\n");

  // A current changeset in conflict gets no land suggestion; without a
  // current one, new edits go into a new changeset.
  st.conflicted.push_back({id_of('a'), "Fix parser", "markers", {"z"}, {"z"}, std::nullopt, {}, {}});
  // The current changeset `aaaaaaaa` is now among the conflicted ones, which is enough to drop the
  // suggestion to land it.
  EXPECT_EQ(render_status(st).find("`trov land`"), std::string::npos);
  st.current.reset();
  EXPECT_NE(render_status(st).find("- `trov new \"<title>\"` to put these in a new changeset\n"), std::string::npos);
}

TEST(WorkStatusText, LookingAtAnOlderRevision) {
  status::WorktreeStatus st;
  st.project = "demo";
  st.seq = 3;
  // Having a history value at all, even an empty one, switches the view: the heading says so, the
  // applied list goes away and the next steps no longer offer to record or land.
  st.history = status::HistoryStatus{};
  EXPECT_EQ(render_status(st),
            "## demo @ seq 3 (history)\n\n"
            "Looking at mainline @3, not the tip. Nothing can be recorded here; `trov sync` returns to the tip.\n"
            "\nNo unrecorded changes.\n"
            "\n**Next:**\n"
            "- build and test it; `trov goto @<n>` to look at another revision (`trov log` lists them)\n"
            "- `trov sync` to return to the tip and your changesets\n");

  // Changesets set aside extend the sentence about `trov sync` and are listed under it.
  st.history->set_aside = {{id_of('e'), "Mine"}};
  // One of the two is taken out and the other still in, which brings up both suggestions: apply
  // `aaaaaaaa` again, or unapply one that is left.
  st.history->landed = {{id_of('a'), "One", "ann", true}, {id_of('b'), "Two", "bob", false}};
  EXPECT_EQ(render_status(st),
            "## demo @ seq 3 (history)\n\n"
            "Looking at mainline @3, not the tip. Nothing can be recorded here; `trov sync` returns to the tip and "
            "puts back the changesets set aside there:\n"
            "- `eeeeeeee` Mine\n"
            "\nLanded in @3:\n"
            "- `aaaaaaaa` One (ann) — **taken out**\n"
            "- `bbbbbbbb` Two (bob)\n"
            "\nNo unrecorded changes.\n"
            "\n**Next:**\n"
            "- build and test it; `trov goto @<n>` to look at another revision (`trov log` lists them)\n"
            "- `trov apply aaaaaaaa` to put the changeset taken out back\n"
            "- `trov unapply <id>` to take one of the changesets that landed in @3 out, to see which one did it\n"
            "- `trov sync` to return to the tip and your changesets\n");
  Json j = status_json(st);
  ASSERT_NE(j.find("history"), nullptr);
  EXPECT_EQ(*j.find("history")->find("landed")->as_array()->front().find("out")->as_bool(), true);
}

TEST(WorkStatusText, UnapplySuggestionNeedsTwoAndOneStillIn) {
  // With one changeset landed there is nothing to tell apart, so taking it out isn't suggested.
  std::vector<status::LandedStatus> one{{id_of('a'), "One", "ann", false}};
  // With both already out, none is left to take out.
  std::vector<status::LandedStatus> both_out{{id_of('a'), "One", "ann", true}, {id_of('b'), "Two", "bob", true}};
  for (const auto& landed : {one, both_out})
    for (const auto& step : history_next_steps(5, landed)) EXPECT_EQ(step.find("trov unapply"), std::string::npos);
  // Empty input gives an empty string, with no heading, so a caller can append the section
  // unconditionally.
  EXPECT_EQ(landed_in_section(5, {}), "");
  EXPECT_EQ(in_conflict_section({}), "");
}

}  // namespace
}  // namespace trov::cli::cmd_work
