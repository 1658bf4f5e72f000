// Golden texts of apply, unapply and switch, of putting back and taking out
// landed changesets, of goto and of resolve.

#include <gtest/gtest.h>

#include "cli/work/apply.h"
#include "cli/work/goto.h"

namespace trov::cli::cmd_work {
namespace {

// Pins the exact text and JSON that the work commands print, using results built by hand, so no
// worktree, server or process is involved. Each test fills an outcome, passes it to one renderer
// and compares the string, which fixes the wording, the order and the blank lines. The three
// sample ids differ in their first eight characters, so the expected strings show where a short id
// is printed and where the whole one is.
Uuid id(const char* text) { return *Uuid::parse(text); }
// These must be well-formed UUIDs, since id() dereferences the parse result directly.
const char* kA = "af13f842-1111-4222-8333-444455556666";
const char* kB = "0badcafe-1111-4222-8333-444455556666";
const char* kC = "c0ffee00-1111-4222-8333-444455556666";

// The reason is the same for every conflict here; the third field stays empty, as the expected
// outputs show only path and reason.
Conflict conflict(std::string path) { return Conflict{std::move(path), "both changed", {}}; }

TEST(WorkApply, UnapplyAloneIsOneLine) {
  // With no dependents and no conflicts, both optional parts are dropped and one line is left.
  record::UnapplyOutcome r{id(kA), {}, 3, {}};
  EXPECT_EQ(print_unapplied(r),
            "Unapplied `af13f842` (3 files written). Its record is kept; `trov apply af13f842` brings it back.\n");
}

TEST(WorkApply, UnapplyWithDependentsAndConflicts) {
  // The second field lists the dependents that were unapplied along with kA; the conflict adds a
  // counted block and the closing advice to resolve the markers.
  record::UnapplyOutcome r{id(kA), {id(kB), id(kC)}, 2, {conflict("src/a.rs")}};
  EXPECT_EQ(print_unapplied(r),
            "Unapplied `af13f842` (2 files written). Its record is kept; `trov apply af13f842` brings it back.\n"
            "Also unapplied what builds on it: `0badcafe`, `c0ffee00`.\n"
            "\n**Conflicts (1):** files now contain conflict markers.\n- `src/a.rs`: both changed\n"
            "\nResolve the markers, then `trov record`.\n");
}

TEST(WorkApply, JsonCarriesTheWholeId) {
  // The text output shortens ids to eight characters, but the JSON must keep all of it.
  Json v = applied_json(id(kA), 2, {conflict("x")});
  EXPECT_EQ(json_compact(v),
            "{\"conflicts\":[{\"path\":\"x\",\"reason\":\"both changed\"}],\"files_written\":2,"
            "\"id\":\"af13f842-1111-4222-8333-444455556666\"}");
}

TEST(WorkApply, PutBackWithNothingLeftOut) {
  // The fourth field holds what was put back along with kA, the fifth what is still out. With the
  // fifth empty, the line saying that every changeset is in appears.
  go_to::ToggleReport r{12, id(kA), "Fix parser", {id(kB)}, {}, 4, {}};
  EXPECT_EQ(print_landed_toggle(r, go_to::Toggle::PutBack),
            "Put `af13f842` Fix parser back into @12 (4 files written).\n"
            "Also put back what it builds on: `0badcafe`.\n"
            "Every changeset that landed in @12 is in.\n"
            "\n**Next:**\n- build and test it\n- `trov unapply af13f842` to take it out again\n"
            "- `trov sync` to return to the tip and your changesets\n");
}

TEST(WorkApply, TakeOutListsWhatIsOutAndConflictsWithoutTheClosingLine) {
  // The fifth field lists everything that is out of the revision, the one just taken out included,
  // and its line replaces the closing one. The next step turns around too, from unapply to apply.
  go_to::ToggleReport r{12, id(kA), "Fix parser", {}, {id(kA), id(kC)}, 1, {conflict("a"), conflict("b")}};
  EXPECT_EQ(print_landed_toggle(r, go_to::Toggle::TakeOut),
            "Took `af13f842` Fix parser out of @12 (1 files written).\n"
            "Taken out of @12: `af13f842`, `c0ffee00`.\n"
            "\n**Conflicts (2):** files now contain conflict markers.\n- `a`: both changed\n- `b`: both changed\n"
            "\n**Next:**\n- build and test it\n- `trov apply af13f842` to put it back\n"
            "- `trov sync` to return to the tip and your changesets\n");
  Json v = landed_toggle_json(r);
  EXPECT_EQ(json_compact(*v.find("out")),
            "[\"af13f842-1111-4222-8333-444455556666\",\"c0ffee00-1111-4222-8333-444455556666\"]");
  EXPECT_EQ(*v.find("seq")->as_u64(), 12u);
}

TEST(WorkApply, SwitchHasNoTrailingLineBreak) {
  local::LocalChangeset c;
  c.id = id(kA);
  c.title = "Fix parser";
  // The caller gets this text without a final line break, unlike the other texts in these tests.
  EXPECT_EQ(print_switched(c), "Current changeset is now `af13f842` Fix parser.");
}

// Builds a report of a move from the tip to seq. Passing the same number twice gives the case of
// standing on the tip; the user, the landed changesets and the set-aside list stay empty for the
// tests to fill.
go_to::GotoReport goto_report(uint64_t seq, uint64_t tip) {
  go_to::GotoReport r;
  r.project = "demo";
  r.from_seq = tip;
  r.seq = seq;
  r.tip_seq = tip;
  r.entry.seq = seq;
  r.entry.created_at = "2026-12-07T10:00:00Z";
  r.files_written = 3;
  return r;
}

TEST(WorkGoto, OlderRevisionWithSetAsideAndSeveralLanded) {
  go_to::GotoReport r = goto_report(12, 20);
  r.entry.user = "ana";
  // Landed changesets add the "Landed in" block and the `trov unapply <id>` step; the tip test
  // below has none and prints neither.
  r.entry.changesets = {{id(kA), "Fix parser", "ana", std::nullopt}, {id(kB), "Speed up", "bo", std::nullopt}};
  r.set_aside = {{id(kC), "My work"}};
  // Only the date part of the timestamp is shown: 2026-12-07T10:00:00Z becomes 2026-12-07.
  EXPECT_EQ(render_goto(r),
            "Looking at @12 (the tip is @20), landed by ana, 2026-12-07. 3 files written.\n"
            "\nSet aside until `trov sync` returns to the tip:\n- `c0ffee00` My work\n"
            "\nLanded in @12:\n- `af13f842` Fix parser (ana)\n- `0badcafe` Speed up (bo)\n"
            "\n**Next:**\n- build and test it; `trov goto @<n>` to look at another revision (`trov log` lists them)\n"
            "- `trov unapply <id>` to take one of the changesets that landed in @12 out, to see which one did it\n"
            "- `trov sync` to return to the tip and your changesets\n");
}

TEST(WorkGoto, TheTipWithoutUserOrSetAside) {
  go_to::GotoReport r = goto_report(20, 20);
  // A value that is already a bare date is printed as it is. With no user set, the "by" part is
  // left out.
  r.entry.created_at = "2026-12-08";
  EXPECT_EQ(render_goto(r),
            "Looking at @20 (the tip), landed 2026-12-08. 3 files written.\n"
            "\n**Next:**\n- build and test it; `trov goto @<n>` to look at another revision (`trov log` lists them)\n"
            "- `trov sync` to return to the tip and your changesets\n");
}

TEST(WorkGoto, JsonPairsTheSetAside) {
  go_to::GotoReport r = goto_report(2, 5);
  r.set_aside = {{id(kC), "My work"}};
  Json v = goto_json(r);
  // Each set-aside changeset becomes a two-element array of full id and title, not an object with
  // keys.
  EXPECT_EQ(json_compact(*v.find("set_aside")), "[[\"c0ffee00-1111-4222-8333-444455556666\",\"My work\"]]");
  // For the remaining keys only their presence is checked, not their values.
  for (const char* key : {"project", "from_seq", "seq", "tip_seq", "entry", "files_written", "conflicts"})
    EXPECT_NE(v.find(key), nullptr) << key;
}

TEST(WorkResolve, ExactlyOneChoice) {
  // Six of the eight flag combinations: each flag alone succeeds; none, one pair and all three are
  // refused.
  struct Case {
    bool mine, theirs, merge;
    bool ok;
  } cases[] = {
      {true, false, false, true}, {false, true, false, true},  {false, false, true, true},
      {false, false, false, false}, {true, true, false, false}, {true, true, true, false},
  };
  for (const auto& c : cases) {
    auto r = resolve_choice(c.mine, c.theirs, c.merge);
    // This has to be an ASSERT, because the lines below read the error, which exists only when the
    // result has no value.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_NE(r.error().user_error(), nullptr);
      EXPECT_EQ(r.error().user_error()->message, "choose one of --merge, --mine or --theirs");
      EXPECT_EQ(r.error().user_error()->hint,
                "--merge combines both versions; --mine overwrites the server's version with yours; --theirs "
                "discards your unsynced edits");
    }
  }
  EXPECT_EQ(*resolve_choice(false, true, false), land::ResolveChoice::Theirs);
}

// Sets only the id and title; the expected texts below use no other field of the changeset.
local::LocalChangeset changeset() {
  local::LocalChangeset c;
  c.id = id(kA);
  c.title = "Fix parser";
  return c;
}

TEST(WorkResolve, MineWithAndWithoutVersion) {
  CommandOutput out = render_resolved(land::ResolveMine{changeset(), 4});
  EXPECT_EQ(out.markdown, "Pushed your version of `af13f842` over the server's (now v4).");
  EXPECT_EQ(*out.value.find("version")->as_u64(), 4u);
  // Without a version the text falls back to v0, while the JSON says null, so only the JSON tells
  // a missing version from a real 0.
  out = render_resolved(land::ResolveMine{changeset(), std::nullopt});
  EXPECT_EQ(out.markdown, "Pushed your version of `af13f842` over the server's (now v0).");
  EXPECT_TRUE(out.value.find("version")->is_null());
}

TEST(WorkResolve, MergedAndTheirsLeadTheSyncReport) {
  // An empty sync report is enough: the checks below compare only how the text starts, and the
  // report's own text follows after a blank line.
  api::SyncReport sync;
  CommandOutput clean = render_resolved(land::ResolveMerged{changeset(), 3, {}, sync});
  EXPECT_EQ(clean.markdown.rfind("Merged your edits to `af13f842` with the server's v3.\nNo conflicts.\n\n", 0), 0u);
  // One conflict replaces the "No conflicts." line with the same block that unapply prints.
  CommandOutput conflicted = render_resolved(land::ResolveMerged{changeset(), 3, {conflict("a")}, sync});
  EXPECT_EQ(conflicted.markdown.rfind("Merged your edits to `af13f842` with the server's v3.\n"
                                      "\n**Conflicts (1):** files now contain conflict markers.\n- `a`: both changed\n"
                                      "\nResolve the markers, then `trov record`.\n\n",
                                      0),
            0u);
  // The JSON keeps the sync report under a key of its own.
  EXPECT_NE(conflicted.value.find("sync"), nullptr);
  CommandOutput theirs = render_resolved(land::ResolveTheirs{changeset(), sync});
  EXPECT_EQ(theirs.markdown.rfind("Took the server's version of `af13f842`.\n\n", 0), 0u);
  EXPECT_EQ(json_compact(*theirs.value.find("id")), "\"af13f842-1111-4222-8333-444455556666\"");
}

}  // namespace
}  // namespace trov::cli::cmd_work
