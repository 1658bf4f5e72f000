// Golden texts of `trov log` and `trov blame`.

#include <gtest/gtest.h>

#include "cli/work/log.h"
#include "core/hash.h"

namespace trov::cli::cmd_work {
namespace {

Uuid id(const char* text) { return *Uuid::parse(text); }
const char* kA = "af13f842-1111-4222-8333-444455556666";
const char* kB = "0badcafe-1111-4222-8333-444455556666";

// Seq 0 is the project's creation, so it gets no user, persona or file count. Any other seq is an
// ordinary landing by ana with two files. The tree hash is the same for all entries.
client::LogEntry entry(uint64_t seq) {
  client::LogEntry e;
  e.seq = seq;
  e.tree = hash::sha256(std::string_view("tree"));
  e.created_at = "2026-12-07T10:00:00Z";
  if (seq > 0) {
    e.user = "ana";
    e.persona = "human";
    e.files_changed = 2;
  }
  return e;
}

// Fills a page newest first, counting down from first_seq. The seq is unsigned, so first_seq must
// be at least count - 1 or it wraps around: page_of(19, 20, ...) runs from 19 down to exactly 0,
// the creation.
history::LogPage page_of(uint64_t first_seq, size_t count, std::optional<uint64_t> total) {
  history::LogPage p;
  p.project = "demo";
  p.total = total;
  for (size_t i = 0; i < count; ++i) p.entries.push_back(entry(first_seq - i));
  return p;
}

// Returns the last line with its newline. The text must end in a newline and be longer than that.
// For "a\nb\n" end is 3, the search from 2 finds the newline at 1, and the result is "b\n". If
// there is no earlier newline, npos + 1 wraps to 0 and the whole text comes back.
std::string last_line(const std::string& text) {
  size_t end = text.size() - 1;
  size_t start = text.rfind('\n', end - 1);
  return text.substr(start + 1);
}

TEST(WorkLog, OnlyTheCreationShowsOneLineAndTheRange) {
  history::LogPage p = page_of(0, 1, 1);
  EXPECT_EQ(render_log(p, 30, {}),
            "## Mainline of demo\n\n- **@0** — project created 2026-12-07T10:00:00Z\n\n1–1 of 1\n");
}

TEST(WorkLog, EntryLineWithChangesetsAndGitOrigin) {
  history::LogPage p;
  p.project = "demo";
  client::LogEntry e = entry(7);
  e.changesets.push_back({id(kA), "Fix parser", "ana", std::nullopt});
  // Having a git origin turns "landed by" into "imported by". The commit hash is cut to ten
  // characters, so the last six of this one are not shown.
  e.git = records::GitOrigin{"0123456789abcdef", "Ana <a@x>", "Import it", "", "https://git.example/r", "main"};
  p.entries.push_back(e);
  // Computed from the entry's own hash, so the expected text need not contain a digest.
  std::string short_tree = hash::short_hex(e.tree);
  EXPECT_EQ(render_log(p, 30, {}),
            "## Mainline of demo\n\n- **@7** — 2 file(s), imported by ana (human) at 2026-12-07T10:00:00Z — tree `" +
                short_tree +
                "`\n  - `af13f842` Fix parser (ana)\n  - git `0123456789` Import it (Ana <a@x>)\n"
                "    from https://git.example/r into `main`\n");
}

TEST(WorkLog, MarksAndKinds) {
  // Each event is recorded at both ends: @5 names @9 as its undoing and @9 lists 5, while @6 names
  // @8, the reset to @4 that abandoned it.
  client::LogEntry undone = entry(5);
  undone.unlanded_by = 9;
  client::LogEntry abandoned = entry(6);
  abandoned.abandoned_by = 8;
  client::LogEntry undo = entry(9);
  undo.unlands = {5};
  client::LogEntry reset = entry(8);
  reset.reset_to = 4;
  EXPECT_EQ(revision_kind(undo), "undid @5");
  EXPECT_EQ(revision_kind(reset), "reset to @4");
  // With none of the marks set, a revision counts as landed.
  EXPECT_EQ(revision_kind(entry(3)), "landed");
  history::LogPage p;
  p.project = "demo";
  // The later revisions 9 and 8 are not on this page, so the marks have to come from the fields of
  // the old entries themselves.
  p.entries = {undone, abandoned};
  std::string text = render_log(p, 30, {});
  EXPECT_NE(text.find("- **@5** ~~undone~~ (in @9, back in flight) — 2 file(s), landed by"), std::string::npos);
  EXPECT_NE(text.find("- **@6** ~~abandoned~~ (reset in @8) — 2 file(s), landed by"), std::string::npos);
}

TEST(WorkLog, HeadingNamesTheFiltersInOrder) {
  history::LogPage p = page_of(3, 1, std::nullopt);
  p.path = "src/a b.rs";
  // The search text contains quotes to show that the heading escapes them inside its own pair.
  LogShown shown{"say \"hi\"", "ana", "3d", "2026-12-07", 0};
  std::string text = render_log(p, 30, shown);
  // Cuts at the first blank line, which leaves the heading alone.
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "## Mainline of demo touching `src/a b.rs`, matching \"say \\\"hi\\\"\", by ana, since 3d, before "
            "2026-12-07");
}

TEST(WorkLog, EmptyPages) {
  history::LogPage empty = page_of(0, 0, std::nullopt);
  // "Nothing yet" is kept for an unfiltered first page. On a later page, or with a filter, an
  // empty result does not mean an empty project, so the wording changes.
  EXPECT_EQ(render_log(empty, 30, {}), "## Mainline of demo\n\nNothing yet.\n");
  EXPECT_EQ(render_log(empty, 30, LogShown{.page = 2}), "## Mainline of demo\n\nNo revisions match.\n");
  EXPECT_EQ(render_log(empty, 30, LogShown{.by = "ana"}), "## Mainline of demo by ana\n\nNo revisions match.\n");
}

TEST(WorkLog, RangeLineAndTheHintToTheNextPage) {
  // The range is worked out from the page number, the limit of 20 and the rows present. Page 3
  // starts at 2 * 20 + 1 = 41 and with 5 rows ends at 45, which equals the total, so there is no
  // hint. Page 0 is treated as page 1.
  struct Case {
    uint64_t page;
    size_t count;
    uint64_t first_seq;
    std::string last;
  } cases[] = {
      {0, 20, 45, "1–20 of 45; older ones with `--page 2`\n"},
      {1, 20, 45, "1–20 of 45; older ones with `--page 2`\n"},
      {2, 20, 25, "21–40 of 45; older ones with `--page 3`\n"},
      {3, 5, 5, "41–45 of 45\n"},
  };
  for (const auto& c : cases) {
    history::LogPage p = page_of(c.first_seq, c.count, 45);
    EXPECT_EQ(last_line(render_log(p, 20, LogShown{.page = c.page})), c.last) << "page " << c.page;
  }
}

TEST(WorkLog, WithoutTotalAFullPageHintsTheNextPage) {
  history::LogPage p = page_of(60, 20, std::nullopt);
  // With no total to compare with, a full page is the only sign that there may be more: 20 rows at
  // a limit of 20.
  EXPECT_EQ(last_line(render_log(p, 20, {})), "Older ones with `--page 2`.\n");
  // The hint names the page after the one shown, not always the second.
  p = page_of(40, 20, std::nullopt);
  EXPECT_EQ(last_line(render_log(p, 20, LogShown{.page = 2})), "Older ones with `--page 3`.\n");
  // A page that ends at the creation has nothing older.
  p = page_of(19, 20, std::nullopt);
  EXPECT_EQ(render_log(p, 20, {}).find("Older ones"), std::string::npos);
  // Nor has a page that is not full.
  p = page_of(60, 19, std::nullopt);
  EXPECT_EQ(render_log(p, 20, {}).find("Older ones"), std::string::npos);
}

TEST(WorkLog, EntryJsonKeys) {
  client::LogEntry e = entry(4);
  Json v = log_entry_json(e);
  // "git" is present as null when there is no origin, but "unlands" is missing while its list is
  // empty.
  EXPECT_EQ(json_compact(v),
            "{\"changesets\":[],\"created_at\":\"2026-12-07T10:00:00Z\",\"files_changed\":2,\"git\":null,"
            "\"persona\":\"human\",\"seq\":4,\"tree\":\"" +
                hash::to_hex(e.tree) + "\",\"user\":\"ana\"}");
  e.unlands = {2};
  // A missing user is written as null, so the key can be relied on.
  e.user.reset();
  v = log_entry_json(e);
  EXPECT_TRUE(v.find("user")->is_null());
  EXPECT_EQ(json_compact(*v.find("unlands")), "[2]");
}

// An empty user and an absent title or id stand for a line with no known origin, and each is shown
// as "-".
client::BlameLine line(uint64_t n, uint64_t seq, std::string user, std::optional<std::string> title,
                       std::optional<Uuid> cs, std::string text) {
  client::BlameLine l;
  l.line = n;
  l.seq = seq;
  l.user = std::move(user);
  l.changeset = std::move(title);
  l.changeset_id = cs;
  l.text = std::move(text);
  return l;
}

TEST(WorkBlame, ColumnsTruncationAndHint) {
  history::BlameResult b;
  b.path = "src/main.rs";
  b.lines.push_back(line(9, 12, "ana", "Fix the parser", id(kA), "fn main() {"));
  b.lines.push_back(line(10, 3, "", std::nullopt, std::nullopt, "}"));
  // Overlong cells are cut with the ellipsis counted in the width: 11 characters plus one make 12
  // for the user, and 31 plus one make 32 for the title. The empty text leaves the row ending in a
  // bar and a space.
  b.lines.push_back(line(11, 120, "bartholomew-long", std::string(40, 't'), id(kB), ""));
  EXPECT_EQ(render_blame(b),
            "## Blame for `src/main.rs`\n\n```\n"
            " 9 @12  af13f842 ana          Fix the parser                   | fn main() {\n"
            "10 @3   -        -            -                                | }\n"
            "11 @120 0badcafe bartholomew… " +
                std::string(31, 't') +
                "… | \n"
                "```\n\n**Next:**\n- `trov show af13f842` (a changeset id or `@N` from a line) to see the change\n");
}

TEST(WorkBlame, FirstLineWithoutChangesetNamesItsRevision) {
  history::BlameResult b;
  b.path = "a";
  // No changeset id is available for the example command, so it falls back to the revision, `@4`.
  b.lines.push_back(line(1, 4, "", std::nullopt, std::nullopt, "x"));
  std::string text = render_blame(b);
  EXPECT_NE(text.find("- `trov show @4` (a changeset id"), std::string::npos);
}

TEST(WorkBlame, CutsByCharactersNotBytes) {
  history::BlameResult b;
  b.path = "a";
  // Each of these letters takes two bytes in UTF-8, so a cut after 11 bytes would split one in
  // half. The other columns shrink to a single "-" because widths follow the content.
  b.lines.push_back(line(1, 1, "åååååååååååååå", std::nullopt, std::nullopt, "x"));
  std::string text = render_blame(b);
  EXPECT_NE(text.find("1 @1 - ååååååååååå… - | x\n"), std::string::npos) << text;
}

// The example command takes its argument from the first line, so without lines there is nothing to
// suggest.
TEST(WorkBlame, EmptyFileHasEmptyBlockAndNoNextSteps) {
  history::BlameResult b;
  b.path = "empty.txt";
  EXPECT_EQ(render_blame(b), "## Blame for `empty.txt`\n\n```\n```\n");
}

}  // namespace
}  // namespace trov::cli::cmd_work
