// Golden texts of `trov show`: the three forms and their shared pieces.

#include <gtest/gtest.h>

#include "cli/work/show.h"
#include "core/hash.h"

namespace trov::cli::cmd_work {
namespace {

// Feeds hand-built api values to the rendering functions behind `trov show` and compares the
// Markdown, and in places the JSON, with fixed expectations. No client takes part: small builders
// supply the changes, details and changesets, and each test sets the fields it cares about.
// Several tests render, alter the same value and render again, so later checks rest on earlier
// assignments. Many texts are compared whole, so a change in spacing, wording or section order
// must be repeated here. The id helper dereferences its parse result and needs a well-formed UUID.
Uuid id(const char* text) { return *Uuid::parse(text); }
const char* kA = "af13f842-1111-4222-8333-444455556666";
const char* kB = "0badcafe-1111-4222-8333-444455556666";

FileRef file(const char* content, bool link = false) {
  FileRef f;
  // The blob is the hash of the content, so two files made from the same text count as having
  // equal content.
  f.blob = hash::sha256(std::string_view(content));
  f.link = link;
  return f;
}

// A missing `old` means the path is new, and a missing `now` means it was deleted.
FileChange change(const char* path, std::optional<FileRef> old, std::optional<FileRef> now) {
  FileChange c;
  c.path = path;
  c.old = std::move(old);
  c.new_ = std::move(now);
  return c;
}

TEST(WorkShow, FileChangeLines) {
  FileChange renamed = change("b.txt", std::nullopt, file("x"));
  renamed.renamed_from = "a.txt";
  // With an old side as well, the rename landed on a path that already held a file, which adds
  // "(replacing it)".
  FileChange replacing = change("b.txt", file("y"), file("x"));
  replacing.renamed_from = "a.txt";
  // Same blob as file("x"), differing in the exec flag alone, so the change from one to the other
  // is reported as a mode change.
  FileRef exec = file("x");
  exec.exec = true;
  // A rename is named before anything else, then a missing side decides between added and deleted.
  // With both sides there, equal blobs give "mode" and different ones "modified". The last row has
  // neither side and falls back to "modified".
  struct Case {
    FileChange c;
    std::string line;
  } cases[] = {
      {renamed, "- renamed `a.txt` → `b.txt`\n"},
      {replacing, "- renamed `a.txt` → `b.txt` (replacing it)\n"},
      {change("d", file("x"), std::nullopt), "- deleted `d`\n"},
      {change("n", std::nullopt, file("x")), "- added `n`\n"},
      {change("l", std::nullopt, file("x", true)), "- added `l` (symlink)\n"},
      {change("m", file("x"), exec), "- mode `m`\n"},
      {change("e", file("x"), file("y")), "- modified `e`\n"},
      {change("z", std::nullopt, std::nullopt), "- modified `z`\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_change_line(c.c), c.line);
}

TEST(WorkShow, AttestationSizeBoundaries) {
  // A size of 0 stands for no details and drops the whole parenthesis; an empty title drops the
  // colon.
  EXPECT_EQ(attestation_suffix("", 0), "");
  EXPECT_EQ(attestation_suffix("ok", 0), ": ok");
  // Bytes are used up to 1023, and 1024 is already 1.0 KB.
  EXPECT_EQ(attestation_suffix("ok", 1023), ": ok (details: 1023 bytes, `--details`)");
  EXPECT_EQ(attestation_suffix("ok", 1024), ": ok (details: 1.0 KB, `--details`)");
  // One byte short of a megabyte: 1048575 / 1024 is 1023.999, which rounds to 1024.0 but keeps the
  // KB unit, because the unit is chosen from the byte count and not from the rounded figure.
  EXPECT_EQ(attestation_suffix("", 1048575), " (details: 1024.0 KB, `--details`)");
  EXPECT_EQ(attestation_suffix("ok", 1048576), ": ok (details: 1.0 MB, `--details`)");
}

api::AttestationText details(std::string text) {
  api::AttestationText t;
  t.id = 7;
  t.kind = "ci";
  t.passed = true;
  t.title = "tests";
  t.details = std::move(text);
  // Hashes the member and not the parameter, which has been moved from by now.
  t.details_sha256 = hash::sha256(std::string_view(t.details));
  return t;
}

TEST(WorkShow, DetailsBlockFenceOutrunsTheBackticksInside) {
  // The fence has three backticks unless the text holds a run that long; then it is one longer
  // than the longest run. So no run gives 3, a run of 3 gives 4 and a run of 5 gives 6.
  std::string plain = details_block("ci on v2", details("all 12 passed"));
  EXPECT_EQ(plain, "\n### Details of ci on v2 (#7): passed tests\n\nSHA-256 `" +
                       hash::to_hex(hash::sha256(std::string_view("all 12 passed"))) +
                       "`\n\n```text\nall 12 passed\n```\n");
  std::string three = details_block("ci on v2", details("```\ncode\n```"));
  EXPECT_NE(three.find("\n````text\n```\ncode\n```\n````\n"), std::string::npos);
  // A longer run needs a longer fence still: four backticks would be closed
  // by the run inside.
  std::string five = details_block("ci on v2", details("a `````x````` b"));
  EXPECT_NE(five.find("\n``````text\na `````x````` b\n``````\n"), std::string::npos) << five;
}

// The plainest changeset to start from: no topic, stack, conflicts, attestations, files or
// versions, so a test sees just the sections it fills.
api::ShowChangeset shown_changeset() {
  api::ShowChangeset s;
  api::ChangesetInfo& c = s.changeset;
  c.id = id(kA);
  c.title = "Fix parser";
  c.state = "active";
  c.version = 2;
  c.base_seq = 11;
  c.owner = "ana";
  c.persona = "human";
  c.namespace_ = "team";
  return s;
}

TEST(WorkShow, ChangesetFull) {
  api::ShowChangeset s = shown_changeset();
  api::ChangesetInfo& c = s.changeset;
  c.description = "Handles empty input.";
  c.draft = true;
  // Gives "(private)" after the namespace in the expected text.
  c.shared = false;
  c.namespace_ = "~ana";
  c.topic = "parsing";
  c.topic_description = "All parser work";
  // Shown by its first eight characters, `0badcafe`, as the changeset's own id is in the heading.
  c.after = id(kB);
  c.stack = "parser series";
  c.conflicts = {{"src/p.rs", "changed on the tip", {}}};
  c.changes = std::vector<FileChange>{change("src/p.rs", file("a"), file("b"))};
  api::Attestation a;
  a.kind = "ci";
  a.passed = false;
  a.version = 2;
  a.user = "bot";
  a.persona = "ci";
  // With a note and no title, the note becomes the text after the colon.
  a.note = "3 failures";
  a.details_bytes = 2048;
  c.attestations = {a};
  // This version has neither changes nor a description, and the Versions section leaves it out
  // beside v2. The JSON still has both, as the size of 2 below checks.
  api::VersionInfo v1{1, 10, "~ana", "ana", "human", "2026-12-01T00:00:00Z", {}, ""};
  // The description is built to exercise the clean-up: each text line is indented by two spaces,
  // the blank line stays bare, and the spaces and carriage return after "third" are dropped.
  api::VersionInfo v2{2, 11, "~ana", "ana", "human", "2026-12-02T00:00:00Z",
                      {change("src/p.rs", file("a"), file("b"))}, "first line\n\nthird  \r\nlast\n"};
  s.versions = {v1, v2};
  s.diff = "@@ -1 +1 @@\n-a\n+b\n";
  CommandOutput out = render_show_changeset(s, "");
  EXPECT_EQ(out.markdown,
            "## `af13f842` Fix parser\n\nHandles empty input.\n\n"
            "- id: `af13f842-1111-4222-8333-444455556666`\n"
            "- state: active, draft (`trov ready --mark` once it could land)\n"
            "- version: v2 (anchored to seq 11)\n"
            "- owner: ana (last change by persona `human`)\n"
            "- namespace: `~ana` (private)\n"
            "- topic: `parsing` — All parser work\n"
            "- builds on: `0badcafe` (lands after it)\n"
            "- stack: parser series\n"
            "\n**Conflicts with tip:**\n- `src/p.rs`: changed on the tip\n"
            "\n### Files\n\n- modified `src/p.rs`\n"
            "\n### Attestations\n\n- FAIL **ci** on v2 by bot (ci): 3 failures (details: 2.0 KB, `--details`)\n"
            "\n### Versions\n\n"
            "- v2 on seq 11 by ana (human) at 2026-12-02T00:00:00Z — 1 file(s)\n"
            "  first line\n\n  third\n  last\n"
            "\n```diff\n@@ -1 +1 @@\n-a\n+b\n```\n");
  EXPECT_EQ(*out.value.find("diff")->as_string(), "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(out.value.find("versions")->as_array()->size(), 2u);
  EXPECT_EQ(*out.value.find("id")->as_string(), kA);
}

TEST(WorkShow, ChangesetStateNotesAndEmptyFiles) {
  api::ShowChangeset s = shown_changeset();
  s.changeset.state = "landed";
  s.changeset.landed_seq = 14;
  s.versions = {{1, 10, "team", "ana", "human", "t", {}, ""}};
  std::string text = render_show_changeset(s, "").markdown;
  EXPECT_NE(text.find("- state: landed at seq 14\n"), std::string::npos);
  // A changeset without changes still has its Files heading, with nothing
  // under it; a single empty version is listed.
  EXPECT_NE(text.find("\n### Files\n\n\n### Versions\n\n- v1 on seq 10 by ana (human) at t — 0 file(s)\n"),
            std::string::npos)
      << text;
  s.changeset.state = "archived";
  // Cleared along with the state, so the same changeset can stand for one that never landed.
  s.changeset.landed_seq.reset();
  EXPECT_NE(render_show_changeset(s, "").markdown.find("- state: archived\n"), std::string::npos);
  // The draft flag isn't set, so the state is followed by "ready"; the full changeset above shows
  // "draft" in that place.
  s.changeset.state = "conflicted";
  EXPECT_NE(render_show_changeset(s, "").markdown.find("- state: conflicted, ready\n"), std::string::npos);
  // The second argument is a finished section that is inserted as it stands, after Files and
  // before Versions. An empty string adds nothing.
  EXPECT_NE(render_show_changeset(s, "\n### Tasks\n\n- **#3** Parser — ready\n").markdown.find(
                "\n### Tasks\n\n- **#3** Parser — ready\n\n### Versions"),
            std::string::npos);
}

TEST(WorkShow, RevisionForms) {
  api::ShowRevision r;
  r.project = "demo";
  // Revision 0 is the creation of the project, so the heading names the project and the time
  // instead of who landed it.
  r.entry.seq = 0;
  r.entry.created_at = "2026-12-01T00:00:00Z";
  r.entry.tree = hash::sha256(std::string_view("t"));
  std::string tree = hash::to_hex(r.entry.tree);
  CommandOutput zero = render_show_revision(r);
  EXPECT_EQ(zero.markdown, "\n## @0 — demo created 2026-12-01T00:00:00Z\n\n- tree `" + tree +
                               "`\n\n### Files\n\nNo files changed.\n");
  // An empty list of refs is still written as an array, though the Markdown has no refs line.
  EXPECT_EQ(json_compact(*zero.value.find("refs")), "[]");

  // The same value now becomes an ordinary revision. Its entry names no author or persona, which
  // the heading prints as "? (?)".
  r.entry.seq = 5;
  r.entry.abandoned_by = 7;
  r.entry.changesets = {{id(kA), "Fix parser", "ana", std::nullopt}};
  // A git origin turns the heading into "imported by". The commit id is cut to ten characters,
  // `0123456789`.
  r.entry.git = records::GitOrigin{"0123456789abcdef", "Ana", "Import", "", "https://g/r", ""};
  r.refs = {"release", "tip"};
  api::RevisionAttestation unsigned_one;
  unsigned_one.kind = "ci";
  unsigned_one.passed = true;
  unsigned_one.user = "bot";
  unsigned_one.persona = "ci";
  unsigned_one.title = "green";
  // Each record is a copy of the one before with a field or two changed, so the order of these
  // blocks matters. The four cover no signature, a failed one, one that covers the verdict alone
  // and one that covers the text too.
  api::RevisionAttestation bad = unsigned_one;
  bad.verified = false;
  bad.signed_by = "SHA256:k";
  api::RevisionAttestation verdict = bad;
  verdict.verified = true;
  verdict.covers_text = false;
  api::RevisionAttestation whole = verdict;
  whole.covers_text = true;
  whole.details_bytes = 10;
  r.attestations = {unsigned_one, bad, verdict, whole};
  r.changes = {change("a", std::nullopt, file("x"))};
  r.diff = "D\n";
  CommandOutput out = render_show_revision(r);
  EXPECT_EQ(out.markdown,
            "## @5 — imported by ? (?) at 2026-12-01T00:00:00Z\n\n"
            "**Abandoned:** the mainline was reset past it in @7; what landed here was archived.\n\n"
            "- tree `" + tree + "`\n"
            "- changeset `af13f842` Fix parser (ana)\n"
            "- git `0123456789` Import (Ana)\n- from https://g/r\n"
            "- refs: release, tip\n"
            "\n### Attestations\n\n"
            "- pass **ci** by bot (ci): green\n"
            "- pass **ci** by bot (ci), signature does NOT verify: green\n"
            "- pass **ci** by bot (ci), signed `SHA256:k` (verified: the verdict, not its text): green\n"
            "- pass **ci** by bot (ci), signed `SHA256:k` (verified): green (details: 10 bytes, `--details`)\n"
            "\n### Files\n\n- added `a`\n\n```diff\nD\n```\n");
  EXPECT_EQ(*out.value.find("diff")->as_string(), "D\n");
  EXPECT_EQ(out.value.find("attestations")->as_array()->size(), 4u);
}

TEST(WorkShow, ComparisonForms) {
  api::ShowComparison range;
  // With no id or versions set, the comparison is one of mainline, and `id` and `rebased` are null
  // in the JSON.
  range.label = "@10..@12";
  CommandOutput out = render_show_comparison("@10..@12", range);
  EXPECT_EQ(out.markdown, "## @10..@12\n\nWhat changed in mainline.\n\n### Files\n\nNo files changed.\n");
  EXPECT_EQ(json_compact(out.value), "{\"changes\":[],\"id\":null,\"rebased\":null,\"rev\":\"@10..@12\"}");

  api::ShowComparison versions;
  // The label goes into the heading with its backticks, while the plain form is passed separately
  // as the first argument.
  versions.label = "`af13f842/1..3`";
  versions.id = id(kA);
  versions.title = "Fix parser";
  versions.from = 1;
  versions.to = 3;
  // The two versions stand on different revisions, 10 and 12, so the text warns about changes in
  // between and `rebased` becomes [10,12].
  versions.bases = std::make_pair(uint64_t{10}, uint64_t{12});
  versions.changes = {change("a", file("x"), file("y"))};
  out = render_show_comparison("af13f842/1..3", versions);
  EXPECT_EQ(out.markdown,
            "## `af13f842/1..3` — Fix parser\n\nWhat changed from version 1 to version 3.\n"
            "\nThe versions build on different mainline revisions (@10 and @12), so changes that landed in between "
            "can show up here too.\n"
            "\n### Files\n\n- modified `a`\n");
  EXPECT_EQ(json_compact(*out.value.find("rebased")), "[10,12]");
}

TEST(WorkShow, ProjectionsSection) {
  EXPECT_EQ(projections_section({}), "\n### Projections\n\nNone stored (this server keeps them from schema v38 on).\n");
  // The true is the conflicted flag, and the 14 is the revision whose projection it was left on.
  api::ProjectionInfo p{2, 12, 12, hash::sha256(std::string_view("r")), true, 14, "t"};
  EXPECT_EQ(projections_section({p}), "\n### Projections\n\n- v2 onto @12 at t — record `" +
                                          hash::short_hex(p.record) +
                                          "`, conflicted (left on its projection for @14)\n");
}

}  // namespace
}  // namespace trov::cli::cmd_work
