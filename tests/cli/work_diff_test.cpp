// The texts of `trov diff`: the fenced diff, the hunk next steps only for
// two or more hunks, and the empty cases.

#include <gtest/gtest.h>

#include "cli/json_value.h"
#include "cli/work/diff.h"

namespace trov::cli::cmd_work {
namespace {

// The four numbers are old start, old lines, new start and new lines, matching `@@ -1,2 +1,3 @@`
// in the diff below and the JSON keys checked at the end of the first test.
diff::PathHunk hunk(std::string id) { return {"a.txt", std::move(id), 1, 2, 1, 3, false}; }

TEST(WorkDiffText, HunkStepsOnlyForSeveralHunks) {
  diff::UnrecordedDiff d;
  d.files = {{"a.txt", "modified"}};
  d.hunks = {hunk("h1234567")};
  // This text stays the same for both renderings. It has one `@@` line even when two hunks are
  // listed, so the next steps must follow from the hunk list, not from the text.
  d.diff = "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,3 @@ h1234567\n x\n+y\n";
  auto one = render_unrecorded_diff(d);
  EXPECT_EQ(one.markdown, "```diff\n" + d.diff + "```\n");
  d.hunks.push_back(hunk("h89abcde"));
  auto two = render_unrecorded_diff(d);
  EXPECT_EQ(two.markdown, "```diff\n" + d.diff +
                              "```\n\n**Next:**\n"
                              "- `trov record h1234567 ...` to record only some hunks (each id follows its `@@`)\n"
                              "- `trov record -c <id> <hunk>...` to record them into another applied changeset\n");
  EXPECT_EQ(json_compact(two.value.find("hunks")->as_array()->front()),
            "{\"id\":\"h1234567\",\"new_lines\":3,\"new_start\":1,\"old_lines\":2,\"old_start\":1,\"path\":\"a.txt\","
            "\"whole_file\":false}");
}

TEST(WorkDiffText, EmptyDiffs) {
  // With nothing to show there is no code fence and no final newline, while the JSON keeps all
  // three keys with empty values.
  auto none = render_unrecorded_diff({});
  EXPECT_EQ(none.markdown, "No unrecorded changes.");
  EXPECT_EQ(json_compact(none.value), "{\"diff\":\"\",\"files\":[],\"hunks\":[]}");

  diff::RevisionDiff r;
  // The label carries its own backticks and goes into the text as it stands; the second argument
  // of the renderer is what ends up under "rev".
  r.label = "`af13f842/2`";
  r.id = *Uuid::parse("af13f842-1111-4111-8111-111111111111");
  auto out = render_revision_diff(r, "af13f842/2");
  EXPECT_EQ(out.markdown, "No changes in `af13f842/2`.");
  EXPECT_EQ(*out.value.find("rev")->as_string(), "af13f842/2");
  EXPECT_EQ(*out.value.find("id")->as_string(), "af13f842-1111-4111-8111-111111111111");

  // No id is set here, so the JSON has a null id. The label "@7" and the requested "@" differ,
  // which shows that "rev" echoes the request.
  diff::RevisionDiff tip;
  tip.label = "@7";
  tip.diff = "x\n";
  auto t = render_revision_diff(tip, "@");
  EXPECT_EQ(t.markdown, "```diff\nx\n```\n");
  EXPECT_EQ(*t.value.find("rev")->as_string(), "@");
  EXPECT_TRUE(t.value.find("id")->is_null());
}

}  // namespace
}  // namespace trov::cli::cmd_work
