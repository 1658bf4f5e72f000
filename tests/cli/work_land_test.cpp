// The texts of `trov land`, `trov list` (plain and grouped by fit, with its
// summary) and `trov check`, and their JSON.

#include <gtest/gtest.h>

#include "cli/json_value.h"
#include "cli/work/land.h"

namespace trov::cli::cmd_work {
namespace {

// Repeats the character eight times as the first group of the id. The texts shorten ids to that
// group, so id_of('a') shows up as `aaaaaaaa` and can be told apart at a glance.
Uuid id_of(char c) { return *Uuid::parse(std::string(8, c) + "-1111-4111-8111-111111111111"); }

// An active changeset with two files and no tags, topic or conflicts. Tests override only the
// fields they are about, so the rest of a row reads the same in each golden text.
api::ChangesetInfo info(char c, std::string title) {
  api::ChangesetInfo i;
  i.id = id_of(c);
  i.title = std::move(title);
  i.state = "active";
  i.version = 2;
  i.namespace_ = "team";
  i.owner = "ann";
  i.persona = "human";
  i.files = {"a", "b"};
  return i;
}

TEST(WorkLandText, LandLines) {
  land::LandOutcome o;
  o.result.seq = 12;
  o.result.files_changed = 3;
  o.result.landed = {{id_of('a'), "Fix", "ann", std::nullopt}};
  o.result.tasks_completed = {{7, "Parser bug"}};
  // The outcome has no rebased changesets yet, so the exact text also shows that the line about
  // re-anchoring is left out at zero.
  EXPECT_EQ(render_land(o).markdown,
            "Landed 1 changeset(s) as mainline seq 12 (3 files):\n- `aaaaaaaa` Fix (ann)\n"
            "Completed task **#7** Parser bug.\n");
  // Without a sync report the JSON has no "sync" key at all, rather than a null one.
  EXPECT_EQ(render_land(o).value.find("sync"), nullptr);

  o.result.rebased = 2;
  EXPECT_NE(render_land(o).markdown.find("\nRe-anchored 2 in-flight changeset(s) to the new tip.\n"), std::string::npos);
  // Conflicted ids do not get a line of their own. They extend the re-anchoring sentence, which
  // ended in a full stop in the check above.
  o.result.newly_conflicted = {id_of('b'), id_of('c')};
  o.sync = api::SyncReport{};
  // Equal ends mean that the sync moved nothing, which is printed as being up to date at that seq,
  // here 12.
  o.sync->from_seq = o.sync->to_seq = 12;
  auto out = render_land(o);
  EXPECT_NE(out.markdown.find("to the new tip; now conflicted: `bbbbbbbb`, `cccccccc`.\n"
                              "\n### Sync\n\nUp to date at seq 12.\n"),
            std::string::npos)
      << out.markdown;
  // An assertion that stops the test, followed by a look at the land result, which stays under its
  // own "land" key beside "sync".
  ASSERT_NE(out.value.find("sync"), nullptr);
  EXPECT_EQ(*out.value.find("land")->find("seq")->as_u64(), 12u);
}

TEST(WorkListText, PlainRowsWithTags) {
  changesets::ListResult r;
  r.project = "demo";
  r.current = id_of('a');
  // The current changeset is in the applied list too, but its row says only "current". The
  // "applied" tag goes to the other one, `bbbbbbbb`.
  r.applied = {id_of('a'), id_of('b')};
  auto a = info('a', "Fix");
  a.draft = true;
  a.topic = "parser";
  a.conflicts_with = {id_of('c')};
  auto b = info('b', "Docs");
  b.blocked_by = {id_of('d')};
  auto l = info('e', "Old");
  l.state = "landed";
  // Still flagged as a draft, yet the expected row carries no draft tag because the changeset has
  // landed. With no tags left, the square brackets disappear as well.
  l.draft = true;
  l.landed_seq = 9;
  l.files = {};
  r.changesets = {a, b, l};
  local::LocalChangeset only;
  only.id = id_of('f');
  only.title = "Local";
  // Local changesets are kept out of the count: the heading says 3 and the JSON array holds 3,
  // although four rows are printed.
  r.local_only = {only};
  auto out = render_list(r, "in flight");
  EXPECT_EQ(out.markdown,
            "## Changesets in flight in demo (3)\n\n"
            "- `aaaaaaaa` **Fix** — active v2, in `team`, by ann (human), topic `parser` — 2 file(s) [current; draft; "
            "conflicts with `cccccccc`]\n"
            "- `bbbbbbbb` **Docs** — active v2, in `team`, by ann (human) — 2 file(s) [applied; blocked by `dddddddd`]\n"
            "- `eeeeeeee` **Old** — landed v2, in `team`, by ann (human), landed at seq 9 — 0 file(s)\n"
            "\nLocal only (not on the server yet):\n- `ffffffff` **Local**\n"
            "\n**Next:**\n- `trov show <id>` for details, `trov apply <id>` to try one locally\n");
  ASSERT_TRUE(out.value.as_array());
  EXPECT_EQ(out.value.as_array()->size(), 3u);
  // The "against" key belongs to fit information, which this result does not have.
  EXPECT_EQ(out.value.as_array()->front().find("against"), nullptr);
}

TEST(WorkListText, NothingVisible) {
  changesets::ListResult r;
  r.project = "demo";
  auto out = render_list(r, "in draft");
  EXPECT_EQ(out.markdown,
            "## Changesets in draft in demo (0)\n\nNone visible to you.\n"
            "\n**Next:**\n- `trov show <id>` for details, `trov apply <id>` to try one locally\n");
  // An empty result is still an array in JSON, so a script can loop over it without a special
  // case.
  EXPECT_EQ(json_compact(out.value), "[]");
}

TEST(WorkListText, GroupedByFitWithSummary) {
  changesets::ListResult r;
  r.project = "demo";
  auto clean = info('a', "Clean");
  clean.conflicts_with = {id_of('x')};  // not shown with fit information
  auto conflict = info('b', "Clash");
  auto tip = info('c', "Stale");
  auto mine = info('d', "Mine");
  auto gone = info('e', "Gone");
  r.changesets = {clean, conflict, tip, mine, gone};
  changesets::FitInfo fit;
  fit.label = "the changeset applied here";
  // The set being compared against. Its member is listed under "Applied here" and is not part of
  // the summary's counts.
  fit.set = {id_of('d')};
  // Keyed by changeset id. `eeeeeeee` has no entry on purpose, which puts it under "Not in
  // flight". The heading therefore counts 5, while the summary adds up to 1 + 1 + 1 = 3: one is in
  // the set and one has no fit.
  fit.fits = {{id_of('a'), trov::Fit::clean()},
              {id_of('b'), trov::Fit::conflicts({id_of('d')})},
              {id_of('c'), trov::Fit::tip(id_of('f'))},
              {id_of('d'), trov::Fit::in_set()}};
  // Ids from the set that the server does not list. They come as text, already shortened, and are
  // named in a line below the summary.
  fit.not_in_flight = {"99999999"};
  fit.web = "https://srv.test/projects/demo/changesets?against=applied";
  r.fit = fit;
  auto out = render_list(r, "in flight");
  EXPECT_EQ(out.markdown,
            "## Changesets in flight in demo (5)\n\n"
            "Against the changeset applied here: **1 applies cleanly**, 1 conflicts, 1 needs a rebase onto the tip.\n"
            "\nNot counted, not in flight on the server (landed, or not sent yet): `99999999`.\n"
            "\n### Apply cleanly (1)\n\n"
            "- `aaaaaaaa` **Clean** — active v2, in `team`, by ann (human) — 2 file(s)\n"
            "\n### Conflict (1)\n\n"
            "- `bbbbbbbb` **Clash** — active v2, in `team`, by ann (human) — 2 file(s) — conflicts with `dddddddd`\n"
            "\n### Conflict with the tip (1)\n\n"
            "- `cccccccc` **Stale** — active v2, in `team`, by ann (human) — 2 file(s) — builds on `ffffffff`, which "
            "does\n"
            "\n### Applied here (1)\n\n"
            "- `dddddddd` **Mine** — active v2, in `team`, by ann (human) — 2 file(s)\n"
            "\n### Not in flight\n\n"
            "- `eeeeeeee` **Gone** — active v2, in `team`, by ann (human) — 2 file(s)\n"
            "\n**Next:**\n- `trov show <id>` for details, `trov apply <id>` to try one locally\n"
            "- the same on the web: https://srv.test/projects/demo/changesets?against=applied\n");
  const auto& arr = *out.value.as_array();
  // Index 1 is `bbbbbbbb`. JSON gives the full ids where the text shows eight characters.
  EXPECT_EQ(json_compact(*arr[1].find("against")), "{\"fit\":\"conflicts\",\"with\":[\"dddddddd-1111-4111-8111-111111111111\"]}");
  // For a conflict with the tip, "by" names the changeset that causes it, which is what the text
  // words as "builds on".
  EXPECT_EQ(json_compact(*arr[2].find("against")), "{\"by\":\"ffffffff-1111-4111-8111-111111111111\",\"fit\":\"tip\"}");
  // The changeset without a fit gets no "against" key, so a reader must allow for it to be absent.
  EXPECT_EQ(arr[4].find("against"), nullptr);
}

// The counts decide the verbs: 1 gives "applies", "conflicts" and "needs", as in the test above,
// while 2 and 0 both take the plural. With two ids in the set they are also repeated in brackets
// after the label, which the single id above was not.
TEST(WorkListText, SummaryInflectsOnlyForOne) {
  changesets::ListResult r;
  r.project = "demo";
  changesets::FitInfo fit;
  fit.label = "`aaaaaaaa`, `bbbbbbbb`";
  fit.set = {id_of('a'), id_of('b')};
  for (char c : {'c', 'd'}) {
    r.changesets.push_back(info(c, "x"));
    fit.fits[id_of(c)] = trov::Fit::clean();
  }
  // Assigned after the loop, because the result takes a copy and would miss fits added later.
  r.fit = fit;
  EXPECT_NE(render_list(r, "in flight")
                .markdown.find("Against `aaaaaaaa`, `bbbbbbbb` (`aaaaaaaa`, `bbbbbbbb`): **2 apply cleanly**, 0 conflict, 0 "
                               "need a rebase onto the tip.\n"),
            std::string::npos);
}

TEST(WorkCheckText, CleanAndConflictingRefs) {
  changesets::CheckResult r;
  r.id = id_of('a');
  // Each ref has a name, a seq, whether the changeset applies, and its conflicts. The text names
  // only the paths of the conflicts, not their second field ("x" and "y").
  r.refs = {{"tip", 12, true, {}},
            {"production", 9, false, {Conflict{"a.txt", "x", {}}, Conflict{"b.txt", "y", {}}}}};
  auto out = render_check(r);
  EXPECT_EQ(out.markdown,
            "## Where `aaaaaaaa` applies\n\n- `tip` (seq 12): applies cleanly\n"
            "- `production` (seq 9): **conflicts** in `a.txt`, `b.txt`\n");
  EXPECT_EQ(out.value.as_array()->size(), 2u);
  EXPECT_EQ(*out.value.as_array()->front().find("ref")->as_string(), "tip");
}

}  // namespace
}  // namespace trov::cli::cmd_work
