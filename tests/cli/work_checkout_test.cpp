// The texts of `trov checkout` and `trov worktree`: a checkout with and
// without a view, an adopted folder, the worktree list with a missing entry,
// and a removal.

#include <gtest/gtest.h>

#include "cli/json_value.h"
#include "cli/work/checkout.h"

namespace trov::cli::cmd_work {
namespace {

// Repeats one character eight times, so id_of('a') is aaaaaaaa-1111-4111-8111-111111111111 and its
// short form in the texts is `aaaaaaaa`. The parse result is dereferenced unchecked, so the
// character must be a hex digit.
Uuid id_of(char c) { return *Uuid::parse(std::string(8, c) + "-1111-4111-8111-111111111111"); }

// Text without a newline comes back whole, because find then gives npos and substr takes
// everything.
std::string first_line_of(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(WorkCheckoutText, CheckedOutWithAndWithoutView) {
  checkout::CheckoutReport r;
  r.project = "team/app";
  r.dir = "/w/app";
  r.root = "/w/app";
  r.seq = 5;
  r.files = 12;
  auto whole = print_start_hint(r);
  EXPECT_EQ(whole.markdown,
            "Checked out **team/app** at seq 5 into `/w/app` (12 files).\n"
            "\n**Next:**\n- `cd /w/app`\n"
            "- `trov new \"<title>\"` to start a changeset, edit files, then `trov record`\n"
            "- `trov list` to see changesets in flight\n");
  // Comparing the whole compact object pins the key set as well as the values: the report's root
  // has no key here, and a missing view is an empty list, not null.
  EXPECT_EQ(json_compact(whole.value), "{\"dir\":\"/w/app\",\"files\":12,\"project\":\"team/app\",\"seq\":5,\"view\":[]}");
  // The same report is reused, so the view is the only change. One line is enough here, since the
  // rest of the text was compared above.
  r.view = {"src", "docs"};
  EXPECT_EQ(first_line_of(print_start_hint(r).markdown), "Checked out **team/app** at seq 5 into `/w/app` (12 files, view: src, docs).");
}

TEST(WorkCheckoutText, AdoptedFolder) {
  checkout::CheckoutReport r;
  r.project = "demo";
  r.dir = "/w/demo";
  r.seq = 3;
  r.files = 4;
  r.differs = 2;
  auto out = print_start_hint(r);
  EXPECT_EQ(out.markdown,
            "`/w/demo` is now a trov worktree of **demo** at seq 3 (4 files).\n"
            "2 path(s) differ from the tip and show as unrecorded changes (`trov status`).\n"
            "\n**Next:**\n- `trov new \"<title>\"` to start a changeset\n- `trov status`\n");
  EXPECT_EQ(*out.value.find("differs")->as_u64(), 2u);
  // Zero is still a reported count: the text keeps its line about the tip and only changes the
  // wording.
  r.differs = 0;
  EXPECT_NE(print_start_hint(r).markdown.find("(4 files).\nEvery file matches the tip.\n"), std::string::npos);
}

TEST(WorkCheckoutText, WorktreeListShowsMissingEntries) {
  checkout::WorktreeListing l;
  l.project = "demo";
  checkout::WorktreeListEntry here;
  here.path = "/w/a";
  here.current = true;
  // An engaged state is what separates a worktree that is present from a missing one; the entry
  // for /w/b leaves it unset.
  here.state = worktree::WorktreeState{};
  here.state->base_seq = 4;
  here.state->applied = {id_of('a'), id_of('b')};
  here.state->current = id_of('b');
  checkout::WorktreeListEntry gone;
  gone.path = "/w/b";
  checkout::WorktreeListEntry other;
  other.path = "/w/c";
  other.state = worktree::WorktreeState{};
  other.state->base_seq = 2;
  l.entries = {here, gone, other};
  auto out = render_worktree_list(l, "/data/stores/srv/demo");
  EXPECT_EQ(out.markdown,
            "## Worktrees of demo (sharing `/data/stores/srv/demo`)\n\n"
            "- `/w/a` (here) — seq 4, 2 applied, current `bbbbbbbb`\n"
            "- `/w/b` (missing)\n"
            "- `/w/c` — seq 2, 0 applied\n");
  // Three entries go in and two come out, because the JSON leaves out the one without a state.
  // Index 1 is therefore /w/c, whose current is null as it has no current changeset. The size
  // check must be fatal, since the next line indexes the array.
  ASSERT_EQ(out.value.as_array()->size(), 2u);
  EXPECT_TRUE(out.value.as_array()->at(1).find("current")->is_null());
}

TEST(WorkCheckoutText, Removal) {
  checkout::RemovedWorktree r;
  r.project = "demo";
  r.path = "/w/b";
  r.discarded = {"x.txt", "y.txt"};
  // Each unsynced item pairs an id with a title, which the JSON writes as a two-element array with
  // the full id.
  r.unsynced = {{id_of('a'), "Half done"}};
  auto out = render_worktree_removal(r);
  EXPECT_EQ(out.markdown,
            "Removed the worktree `/w/b` of **demo**.\nDeleted 2 unrecorded edit(s) with it.\n"
            "- `aaaaaaaa` Half done was not synced; its record stays in the local store\n"
            "\n**Next:**\n- `trov worktree list`\n");
  EXPECT_EQ(json_compact(*out.value.find("unsynced")), "[[\"aaaaaaaa-1111-4111-8111-111111111111\",\"Half done\"]]");
  // Clearing the report drops the discarded and unsynced lists, so the missing case starts from
  // empty ones.
  r = {};
  r.project = "demo";
  r.path = "/w/b";
  r.missing = true;
  // 46 is the length of the expected text, so this compares a prefix and leaves the rest of the
  // sentence open.
  EXPECT_EQ(render_worktree_removal(r).markdown.substr(0, 46), "`/w/b` was already gone; demo no longer lists ");
  EXPECT_EQ(*render_worktree_removal(r).value.find("missing")->as_bool(), true);
}

TEST(WorkCheckoutText, LastSegment) {
  EXPECT_EQ(last_segment("team/app"), "app");
  EXPECT_EQ(last_segment("app"), "app");
  // A trailing slash leaves nothing after it, so the result is empty and does not fall back to
  // "team".
  EXPECT_EQ(last_segment("team/"), "");
}

}  // namespace
}  // namespace trov::cli::cmd_work
