// The texts of `trov new` and `trov record`: the Recorded line and its
// endings, the Applied lines of a chain, the conflicts section, and the
// series' topic check against a server of canned answers.

#include <gtest/gtest.h>

#include "cli/work/record.h"
#include "core/json_record.h"
#include "tests/cli/work_fake_client.h"

namespace trov::cli::cmd_work {
namespace {

// The texts show the first eight characters of an id, so id_of('a') reads as `aaaaaaaa`.
Uuid id_of(char c) { return *Uuid::parse(std::string(8, c) + "-1111-4111-8111-111111111111"); }

// The namespace is the only thing that varies, because it decides whether the next steps suggest
// `trov move`: absent and "~ann" do, "team" and the empty string do not.
local::LocalChangeset changeset(std::optional<std::string> ns) {
  local::LocalChangeset c;
  c.id = id_of('a');
  c.title = "Fix parser";
  c.state = "active";
  c.namespace_ = std::move(ns);
  return c;
}

TEST(WorkRecordText, RecordedEndings) {
  record::RecordReport synced;
  synced.files = {{"src/a.rs", "modified"}, {"b.txt", "added"}};
  synced.changed = 2;
  // A version is what makes the first line end in "synced as v3", followed by the state and
  // namespace.
  synced.version = 3;
  EXPECT_EQ(print_recorded(changeset("team"), synced),
            "Recorded 2 file(s) in `aaaaaaaa` Fix parser — synced as v3 (active, team).\n"
            "- modified `src/a.rs`\n"
            "- added `b.txt`\n"
            "\n**Next:**\n"
            "- `trov land` to land it into mainline\n"
            "- `trov attest aaaaaaaa <kind>` to record checks (tests, review)\n");

  record::RecordReport queued;
  // Queued without a version: the line names the next `trov sync` instead. The file list is empty,
  // so no file rows come between it and the next steps.
  queued.queued = true;
  EXPECT_EQ(print_recorded(changeset(std::nullopt), queued),
            "Recorded 0 file(s) in `aaaaaaaa` Fix parser — server unreachable; queued for the next `trov sync`.\n"
            "\n**Next:**\n"
            "- `trov land` to land it into mainline\n"
            "- `trov move aaaaaaaa team` to share it with the project\n"
            "- `trov attest aaaaaaaa <kind>` to record checks (tests, review)\n");

  record::RecordReport warned;
  // Neither a version nor queued, so the first line ends right after the title and the reason
  // follows as a quoted line of its own.
  warned.warning = "recorded locally, but the server rejected it: too big";
  std::string text = print_recorded(changeset("~ann"), warned);
  // The + 1 keeps the newline, which proves that nothing follows the full stop on that line.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Recorded 0 file(s) in `aaaaaaaa` Fix parser.\n");
  EXPECT_NE(text.find("\n> recorded locally, but the server rejected it: too big\n"), std::string::npos);
  EXPECT_NE(text.find("`trov move aaaaaaaa team`"), std::string::npos);
  // Synced without a namespace says personal.
  EXPECT_NE(print_recorded(changeset(std::nullopt), synced).find("(active, personal)"), std::string::npos);
  // An empty namespace is shared: no move suggestion.
  EXPECT_EQ(print_recorded(changeset(""), synced).find("trov move"), std::string::npos);
}

TEST(WorkRecordText, AppliedChainKeepsTheFarthestLine) {
  // Builds a chain in which each outcome owns the one applied before it: top, then middle, then
  // bottom. The printout starts from the far end, so `aaaaaaaa` comes first and `cccccccc` last,
  // and middle gets no line.
  record::ApplyOutcome top;
  top.id = id_of('c');
  top.title = "top";
  top.files_written = 2;
  top.after = std::make_unique<record::ApplyOutcome>();
  top.after->id = id_of('b');
  top.after->title = "middle";
  top.after->files_written = 1;
  top.after->after = std::make_unique<record::ApplyOutcome>();
  top.after->after->id = id_of('a');
  top.after->after->title = "bottom";
  top.after->after->files_written = 4;
  // Conflicts on the top changeset change the advice from `trov switch` to fixing the markers and
  // recording with `-c`. The way to take it out again is offered in both cases.
  top.conflicts = {Conflict{"x.txt", "both changed", {}}};
  EXPECT_EQ(print_applied(top),
            "Applied `aaaaaaaa` bottom (4 files written).\n"
            "Applied `cccccccc` top (2 files written).\n"
            "\n**Conflicts (1):** files now contain conflict markers.\n"
            "- `x.txt`: both changed\n"
            "\nResolve the markers, then `trov record`.\n"
            "\n**Next:**\n"
            "- fix the conflict markers, then `trov record -c cccccccc` to resolve it\n"
            "- `trov unapply cccccccc` to take it out again\n");
  record::ApplyOutcome plain;
  plain.id = id_of('d');
  plain.title = "plain";
  EXPECT_EQ(print_applied(plain),
            "Applied `dddddddd` plain (0 files written).\n\n**Next:**\n"
            "- `trov switch dddddddd` to record edits into it\n- `trov unapply dddddddd` to take it out again\n");
  // No conflicts give an empty string, so the section can be appended without a check.
  EXPECT_EQ(conflicts_section({}), "");
  // A Windows line ending is removed whole, leaving no carriage return at the end.
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line(""), "");
}

// Runs series_check against a table of answers, so each test describes a series by storing its
// changesets and then looks at the text and at the requests made.
class SeriesCheckTest : public ::testing::Test {
 protected:
  // Answers are looked up by path, and a path that was never stored fails as "no such thing". Its
  // `sent` list stays empty when changesets are only read, so it shows what the check tried to
  // change.
  cmd_work_test::CannedServer client;
  // Stores one changeset under the path it is fetched from. `after` is the id it builds on, which
  // is what links a series together. Storing the same id again replaces the earlier answer.
  void put(const Uuid& id, std::optional<Uuid> after, std::optional<std::string> topic, std::string state = "active",
           std::string topic_description = "") {
    api::ChangesetInfo info;
    info.id = id;
    info.after = after;
    info.topic = std::move(topic);
    info.state = std::move(state);
    info.topic_description = std::move(topic_description);
    client.answers["/projects/demo/changesets/" + id.to_string()] = json::to_value(info);
  }
};

TEST_F(SeriesCheckTest, NoTopicAnywhereAsksForOneInLandingOrder) {
  // The check starts at c and follows `after` to b and then a. The commands come out the other way
  // round, a first, because that is the order in which the three land.
  put(id_of('c'), id_of('b'), std::nullopt);
  put(id_of('b'), id_of('a'), std::nullopt);
  put(id_of('a'), std::nullopt, std::nullopt);
  auto r = series_check(client, "demo", id_of('c'));
  EXPECT_TRUE(r.needs_topic);
  // One request covers both: the suggested `trov topic new` already takes a description, so it is
  // not asked for separately.
  EXPECT_FALSE(r.needs_topic_description);
  EXPECT_EQ(r.text,
            "\n**Give this series a topic, with a description**, so its row on the web says what it is, not just "
            "\"Series of 3\": `trov topic new \"<name>\" -d \"<what these changesets do together>\"`, then "
            "`trov edit aaaaaaaa --topic \"<name>\"`, `trov edit bbbbbbbb --topic \"<name>\"`, "
            "`trov edit cccccccc --topic \"<name>\"`. (Next time: `trov new --after <id> --topic \"<name>\"` puts the "
            "series in it.)\n");
  // With no topic to take over, the check only gives advice and changes nothing.
  EXPECT_TRUE(client.sent.empty());
}

TEST_F(SeriesCheckTest, LandedPredecessorAndCyclesEndTheWalk) {
  put(id_of('c'), id_of('b'), std::nullopt);
  // The walk stops at a landed changeset without counting it, so c alone remains: a series of 1,
  // not 2.
  put(id_of('b'), std::nullopt, std::nullopt, "landed");
  EXPECT_NE(series_check(client, "demo", id_of('c')).text.find("\"Series of 1\""), std::string::npos);

  // Replaces the landed b from above, so the walk now gets past it.
  put(id_of('c'), id_of('b'), std::nullopt);
  put(id_of('b'), id_of('a'), std::nullopt);
  // The walk goes c, b, a and then meets b again. Ending there gives 3, where following the link
  // would never finish.
  put(id_of('a'), id_of('b'), std::nullopt);  // a loop back to b
  EXPECT_NE(series_check(client, "demo", id_of('c')).text.find("\"Series of 3\""), std::string::npos);
}

TEST_F(SeriesCheckTest, TakesThePredecessorsTopicAndAsksForADescription) {
  put(id_of('c'), id_of('b'), std::nullopt);
  // Only the predecessor has a topic, and that topic has no description. The first makes the check
  // move c, the second makes it ask for a description.
  put(id_of('b'), std::nullopt, "parser");
  // After the move the server answers with the topic set.
  auto r0 = series_check(client, "demo", id_of('c'));
  ASSERT_EQ(client.sent.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The space after the id marks where the
  // path ends and the body begins.
  EXPECT_EQ(client.sent[0].rfind("PATCH /projects/demo/changesets/" + id_of('c').to_string() + " ", 0), 0u);
  EXPECT_NE(client.sent[0].find("\"topic\":\"parser\""), std::string::npos);
  EXPECT_EQ(r0.text,
            "\nPut it in topic `parser`, with the changesets it builds on.\n"
            "\n**Describe topic `parser`**, so its row on the web says what the series does: `trov topic set "
            "\"parser\" -d \"<what these changesets do together>\"`.\n");
  EXPECT_TRUE(r0.needs_topic_description);
}

TEST_F(SeriesCheckTest, GivenTopicMovesOnlyThoseWithout) {
  // The changeset being checked has its own topic, so that one is used for the series. Its
  // description is not blank, which is why none is asked for.
  put(id_of('c'), id_of('b'), "mine", "active", "  what it does ");
  put(id_of('b'), id_of('a'), std::nullopt);
  // Already in a different topic, so it is left alone. Only b, which has none, is moved, hence the
  // single request.
  put(id_of('a'), std::nullopt, "other");
  auto r = series_check(client, "demo", id_of('c'));
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_NE(client.sent[0].find(id_of('b').to_string()), std::string::npos);
  EXPECT_EQ(r.text, "\nPut `bbbbbbbb` in topic `mine` too: the series is one topic.\n");
  EXPECT_FALSE(r.needs_topic);
  EXPECT_FALSE(r.needs_topic_description);
}

TEST_F(SeriesCheckTest, FailureBecomesTheNote) {
  // A failed lookup is not returned as an error. It becomes a note holding the reason and the
  // commands to run by hand, and needs_topic stays false because nothing was found out about the
  // series.
  auto r = series_check(client, "demo", id_of('c'));  // the server does not know it
  EXPECT_FALSE(r.needs_topic);
  EXPECT_EQ(r.text.rfind("\nCould not check the series' topic (no such thing: ", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("): give it one with `trov edit <id> --topic \"<name>\"` and `trov topic set`.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace trov::cli::cmd_work
