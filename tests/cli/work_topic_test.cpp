// Golden texts of the topic commands.

#include <gtest/gtest.h>

#include "cli/work/topic.h"

namespace trov::cli::cmd_work {
namespace {

// The parse result is dereferenced unchecked, so pass well-formed ids.
Uuid id(const char* text) { return *Uuid::parse(text); }
// Sorted: kLow < kMid < kHigh.
const char* kLow = "11111111-0000-4000-8000-000000000001";
const char* kMid = "22222222-0000-4000-8000-000000000002";
const char* kHigh = "33333333-0000-4000-8000-000000000003";
// Not given to any changeset of a topic here, so a reference to it counts as pointing outside the
// topic.
const char* kOut = "99999999-0000-4000-8000-000000000009";
const char* kTopic = "abcdef01-0000-4000-8000-0000000000aa";

// Active and owned by ana unless a test overwrites the fields, which the expected lines rely on.
api::ChangesetRef cs(const char* i, const char* title, std::vector<Uuid> conflicts = {}) {
  api::ChangesetRef c;
  c.id = id(i);
  c.title = title;
  c.state = "active";
  c.owner = "ana";
  c.conflicts_with = std::move(conflicts);
  return c;
}

api::TopicInfo topic(std::vector<api::ChangesetRef> changesets) {
  api::TopicInfo t;
  t.id = id(kTopic);
  t.name = "search";
  t.changesets = std::move(changesets);
  return t;
}

// Opening text for a topic without a description whose land_together keeps its default. Tests that
// change either one spell out their own heading.
const std::string kHead =
    "## Topic **search** `abcdef01`\n\nIts changesets land together, in one mainline revision (`trov land "
    "--topic`).\n\n";

TEST(WorkTopic, SingleChangesetHasNoPairSentence) {
  EXPECT_EQ(render_topic(topic({cs(kLow, "One")})), kHead + "- `11111111` **One** — active by ana\n");
}

TEST(WorkTopic, PairsCountOnceAndOnlyFromTheSmallerId) {
  // Both list each other: one pair.
  auto both = topic({cs(kLow, "A", {id(kMid)}), cs(kMid, "B", {id(kLow)})});
  // Two mentions, one pair: the entry on kLow counts because kMid is larger, and the one on kMid
  // is passed over.
  EXPECT_NE(render_topic(both).find("\n**1 pair(s) of them conflict**: they can't land together until one is "
                                    "reworked on top of the other (`trov apply` both, fix, `trov record`).\n"),
            std::string::npos);
  // Only the larger id lists the smaller: not counted.
  auto larger_only = topic({cs(kLow, "A"), cs(kHigh, "C", {id(kLow)})});
  EXPECT_NE(render_topic(larger_only).find("\nNone of them conflict with each other.\n"), std::string::npos);
}

// Fixes the order of the notes on one line: what it builds on, the tip, its conflicts, then what
// holds it back. A conflict inside the topic is bold, while one outside is plain and marked as
// such. Changeset a lists two conflicts but the total says 1 pair, because kOut is not in the
// topic. B does not list a in return, and the pair still counts since a has the smaller id.
TEST(WorkTopic, NotesOfAChangeset) {
  api::ChangesetRef a = cs(kLow, "A", {id(kMid), id(kOut)});
  a.after = id(kOut);
  // The state shows up twice in the line: as the word before the owner and as the note about the
  // tip.
  a.state = "conflicted";
  a.blocked_by = {id(kMid)};
  api::ChangesetRef b = cs(kMid, "B");
  b.after = id(kLow);
  EXPECT_EQ(render_topic(topic({a, b})),
            kHead +
                "- `11111111` **A** — conflicted by ana · builds on `99999999` (not in the topic); conflicts with "
                "the tip; **conflicts with `22222222`**; conflicts with `99999999` (not in the topic); held back by "
                "`22222222`\n"
                "- `22222222` **B** — active by ana · builds on `11111111`\n"
                "\n**1 pair(s) of them conflict**: they can't land together until one is reworked on top of the "
                "other (`trov apply` both, fix, `trov record`).\n");
}

TEST(WorkTopic, EmptyTopicWithDependenciesAndChecks) {
  api::TopicInfo t = topic({});
  t.description = "Faster search.";
  t.land_together = false;
  // The last number is how many changesets are in flight. With zero for both topics the section
  // says that nothing holds this one back.
  t.after = {{id(kLow), "index", 0}, {id(kMid), "schema", 0}};
  t.before = {{id(kHigh), "ui", 2}};
  api::TopicCheck passed;
  passed.kind = "ci";
  passed.passed = true;
  passed.user = "bot";
  passed.persona = "ci";
  // The text says just "signed"; the key itself is not printed.
  passed.signed_by = "SHA256:x";
  passed.changesets = {{id(kLow), 1}, {id(kMid), 2}};
  passed.current = true;
  // Leaves current, signed_by and changesets at their defaults, which gives the outdated note, no
  // "signed" and a count of 0.
  api::TopicCheck failed;
  failed.kind = "review";
  failed.title = "needs work";
  failed.user = "bo";
  failed.persona = "human";
  t.checks = {passed, failed};
  EXPECT_EQ(render_topic(t),
            "## Topic **search** `abcdef01`\n\nFaster search.\n\nIts changesets can land one at a time.\n\n"
            "No changesets in flight. Add one with `trov new \"<title>\" --topic <topic>` or `trov edit <id> --topic "
            "<topic>`.\n"
            "\n### Lands after\n\nThey have all landed, so nothing holds it back.\n"
            "- `11111111` **index** — nothing in flight\n- `22222222` **schema** — nothing in flight\n"
            "\n### Lands before\n\nThese topics wait for this one.\n\n- `33333333` **ui** — 2 in flight\n"
            "\n### Checks on the topic\n\n"
            "- passed **ci** by bot (ci), signed, 2 changeset(s)\n"
            "- failed **review** by bo (human), 0 changeset(s), **outdated**: the topic changed since — needs "
            "work\n");
  // One topic with work in flight is enough to change the sentence for the whole section, though
  // index still has none.
  t.after[1].in_flight = 3;
  EXPECT_NE(render_topic(t).find("Its changesets wait until these topics' changesets have landed.\n"),
            std::string::npos);
}

TEST(WorkTopic, ListAndStarted) {
  EXPECT_EQ(render_topic_list("demo", {}),
            "## Topics in demo\n\nNo topics. Start one with `trov topic new <name>`, or `trov new \"<title>\" "
            "--topic <name>`.\n");
  api::TopicInfo a = topic({cs(kLow, "A"), cs(kMid, "B")});
  // The list names both topics, although db has nothing in flight.
  a.after = {{id(kHigh), "index", 1}, {id(kOut), "db", 0}};
  // Keeps the id that topic() sets, so both rows of the list show the same short id.
  api::TopicInfo b = topic({});
  b.name = "alone";
  b.land_together = false;
  EXPECT_EQ(render_topic_list("demo", {a, b}),
            "## Topics in demo\n\n- `abcdef01` **search** — 2 changeset(s), lands together, after **index**, "
            "**db**\n- `abcdef01` **alone** — 0 changeset(s)\n");
  std::string started = render_topic_started(b);
  // Cuts at the first heading, which begins the rendered topic. The line before it gives the full
  // id, whereas the suggested commands further down use the short one.
  EXPECT_EQ(started.substr(0, started.find("## ")),
            "Started topic **alone** with id `abcdef01-0000-4000-8000-0000000000aa`.\n\n");
  EXPECT_NE(started.find("Its changesets can land one at a time."), std::string::npos);
  EXPECT_NE(started.find("\n**Next:**\n- `trov new \"<title>\" --topic abcdef01` to start a changeset in it\n- "
                         "`trov land --topic abcdef01` once they are all ready\n"),
            std::string::npos);
}

}  // namespace
}  // namespace trov::cli::cmd_work
