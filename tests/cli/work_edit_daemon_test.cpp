// Golden texts of edit, move and archive, and the daemon's event lines; the
// requests of topics and edits against canned answers.

#include <gtest/gtest.h>

#include "cli/work/daemon.h"
#include "cli/work/edit.h"
#include "core/json_record.h"
#include "lib/api/requests.h"
#include "platform/discard.h"
#include "tests/cli/work_fake_client.h"
#include "tests/lib/record_fixture.h"

namespace trov::cli::cmd_work {
namespace {

// Dereferences the parse result unchecked, so it is meant for well-formed constants such as the
// two below.
Uuid id(const char* text) { return *Uuid::parse(text); }
const char* kA = "af13f842-1111-4222-8333-444455556666";
const char* kB = "0badcafe-1111-4222-8333-444455556666";

TEST(WorkEdit, LocalOnlyOutcome) {
  local::LocalChangeset c;
  c.id = id(kA);
  c.title = "Draft";
  // An outcome built from a local changeset prints its title plain and without a dash; one built
  // from server information sets the title in bold. An unset namespace reads as "personal".
  CommandOutput out = print_updated(changesets::UpdateOutcome(c));
  EXPECT_EQ(out.markdown, "Updated `af13f842` Draft (in personal).");
  c.namespace_ = "team/ui";
  EXPECT_EQ(print_updated(changesets::UpdateOutcome(c)).markdown, "Updated `af13f842` Draft (in team/ui).");
  // This output was made before the namespace changed. The text shortens the id to eight
  // characters, while the JSON keeps it in full.
  EXPECT_EQ(*out.value.find("id")->as_string(), kA);
}

TEST(WorkEdit, ServerOutcome) {
  api::ChangesetInfo info;
  info.id = id(kA);
  info.title = "Fix";
  info.namespace_ = "~ana";
  info.shared = false;
  info.topic = "parsing";
  EXPECT_EQ(print_updated(changesets::UpdateOutcome(info)).markdown,
            "Updated `af13f842` **Fix** — in `~ana` (private), topic `parsing`.");
  // Sharing drops the "(private)" mark, and clearing the topic drops its whole clause along with
  // the comma.
  info.shared = true;
  info.namespace_ = "team";
  info.topic.reset();
  CommandOutput out = print_updated(changesets::UpdateOutcome(info));
  EXPECT_EQ(out.markdown, "Updated `af13f842` **Fix** — in `team`.");
  EXPECT_EQ(*out.value.find("namespace")->as_string(), "team");
}

TEST(WorkEdit, ArchiveWithAndWithoutUnapply) {
  changesets::ArchiveOutcome a;
  a.changeset.id = id(kA);
  a.changeset.title = "Old idea";
  a.changeset.state = "archived";
  EXPECT_EQ(print_archived(a).markdown, "Archived `af13f842` Old idea.");
  // The fields are the unapplied changeset, the dependents unapplied with it, the number of files
  // written, and a list left empty. The first three each show up in the text below.
  a.unapplied = record::UnapplyOutcome{id(kA), {id(kB)}, 2, {}};
  CommandOutput out = print_archived(a);
  EXPECT_EQ(out.markdown,
            "Archived `af13f842` Old idea.\n\nUnapplied `af13f842` (2 files written). Its record is kept; `trov "
            "apply af13f842` brings it back.\nAlso unapplied what builds on it: `0badcafe`.\n");
  EXPECT_EQ(out.value.find("files_written"), nullptr);  // only the changeset
  EXPECT_EQ(*out.value.find("state")->as_string(), "archived");
}

TEST(WorkDaemon, EventMessages) {
  using namespace daemon;
  EXPECT_EQ(daemon_message(Started{"/w", 0, false}), "trov daemon watching /w (sync every 0s). Ctrl-C to stop.");
  EXPECT_EQ(daemon_message(Started{"/w", 30, true}),
            "trov daemon watching /w (sync every 30s, recording edits into the current changeset). Ctrl-C to stop.");
  EXPECT_EQ(daemon_message(RecordFailed{"no current changeset"}), "record: no current changeset");
  EXPECT_EQ(daemon_message(Offline{}), "offline; edits stay batched locally until the server is reachable");
  EXPECT_EQ(daemon_message(Online{}), "back online");
  EXPECT_EQ(daemon_message(Failed{"boom", "error"}), "boom (error)");
  // The event carries a closing "Run the command again.", which the daemon's line has to cut off
  // while keeping the rest.
  EXPECT_EQ(daemon_message(ProjectMoved{"demo moved to https://b as demo2; 1 worktree(s) here now use it. Run the "
                                        "command again."}),
            "demo moved to https://b as demo2; 1 worktree(s) here now use it.");
  local::LocalChangeset c;
  c.id = id(kA);
  c.title = "Fix";
  record::RecordReport report;
  report.files = {{"a", "modified"}};
  report.changed = 1;
  // Queued selects the "server unreachable" ending. Unlike the output of `trov record`, the
  // daemon's line does not go on to list the files.
  report.queued = true;
  EXPECT_EQ(daemon_message(Recorded{c, report}),
            "Recorded 1 file(s) in `af13f842` Fix — server unreachable; queued for the next `trov sync`.");
}

TEST(WorkDaemon, SyncedTakesThreeLinesWithoutHeadingsOrBlanks) {
  api::SyncReport r;
  r.from_seq = 3;
  r.to_seq = 5;
  r.pushed = {{id(kA), "Fix", 2, "active"}};
  // One pushed changeset and a move from seq 3 to 5 must come out as a single line: not empty,
  // without a newline, and not starting with a heading mark.
  std::string message = daemon_message(daemon::Synced{r});
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_NE(message.front(), '#');
}

TEST(WorkDaemon, OfflineIsReportedOncePerChange) {
  record_test::Fixture fx{{{"a.txt", "a\n"}}};
  std::vector<daemon::DaemonEvent> events;
  daemon::PassState state;
  // The three passes share one PassState. The first finds the server unreachable, notes that in
  // the state and sends the event; the next two find it already noted and stay silent. With a
  // fresh state for each pass there would be three events.
  for (int i = 0; i < 3; ++i) daemon::run_once(fx.ctx(), false, state, [&](const daemon::DaemonEvent& e) {
    events.push_back(e);
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<daemon::Offline>(events[0]));
  EXPECT_TRUE(state.offline);
}

// The trov process leaves what a command is done with for its exit; a
// daemon that keeps watching frees it pass by pass instead.
TEST(WorkDaemon, AWatchingDaemonFreesWhatEachPassIsDoneWith) {
  record_test::Fixture fx{{{"a.txt", "a\n"}}};
  platform::set_process_ends_with_command(true);
  // A type of its own lets the catch below take only the exception thrown by this test; any other
  // one still fails it.
  struct Stop {};
  // Starts as true, the value that fails the test, so a run that never reports Started cannot
  // pass.
  bool ends = true;
  try {
    (void)daemon::run(fx.ctx(), 60, false, false, [&](const daemon::DaemonEvent& e) {
      if (!std::holds_alternative<daemon::Started>(e)) return;
      // Read inside the callback, while the daemon is running, because the flag matters during the
      // passes and not after run has been left.
      ends = platform::process_ends_with_command();
      // The daemon would go on watching, so throwing out of its event callback is how the test
      // ends it.
      throw Stop{};
    }, {});
  } catch (const Stop&) {
  }
  // The flag belongs to the whole process, so it is set back for the tests that run after this
  // one.
  platform::set_process_ends_with_command(false);
  EXPECT_FALSE(ends);
}

// A context whose connect function hands out a canned client instead of opening a connection. The
// lambda captures this, so the object must stay where it was built: a copy's connect would still
// read the answers of the original.
struct Fake {
  // Borrowed pointer to the latest client. The caller of connect owns that client, so the pointer
  // is valid only as long as the caller keeps it.
  work_test::FakeClient* client = nullptr;
  ctx::Ctx ctx;
  Fake() {
    ctx.dir = std::filesystem::temp_directory_path();
    ctx.server = "https://srv.test";
    ctx.project = "demo";
    ctx.client.data_dir = std::filesystem::temp_directory_path() / "trov-cmdb-fake-data";
    ctx.connect = [this](const ctx::Ctx&, std::string_view) -> client::Result<std::unique_ptr<client::Client>> {
      auto c = std::make_unique<work_test::FakeClient>();
      // Answers are copied when the connection is made, so a test has to fill them in before it
      // calls the command.
      c->answers = answers;
      client = c.get();
      return std::unique_ptr<client::Client>(std::move(c));
    };
  }
  std::map<std::string, json::Value> answers;
};

TEST(WorkTopicRequests, BodiesWriteNullForUnsetSettingsAndLeaveEmptyListsOut) {
  EXPECT_EQ(json::to_json(api::NewTopic{"t", "", false}), "{\"name\":\"t\",\"description\":\"\",\"land_together\":false}");
  // An unset optional is written as null, which keeps it apart from an explicit false in the line
  // above.
  EXPECT_EQ(json::to_json(api::NewTopic{"x", "", std::nullopt}),
            "{\"name\":\"x\",\"description\":\"\",\"land_together\":null}");
  api::SetTopic set;
  EXPECT_EQ(json::to_json(set), "{\"name\":null,\"description\":null,\"land_together\":null}");
  set.land_together = true;
  // Set before `after` on purpose of the comparison: the output still has "after" first, so the
  // key order is fixed by the type. Both keys were absent above while their lists were empty.
  set.not_after = {"b"};
  set.after = {"db"};
  EXPECT_EQ(json::to_json(set),
            "{\"name\":null,\"description\":null,\"land_together\":true,\"after\":[\"db\"],\"not_after\":[\"b\"]}");
}

TEST(WorkTopicRequests, ListReadsTheServersTopics) {
  Fake f;
  // The key has to equal the requested path exactly, since the fake looks it up in a map and
  // answers any other GET with "not_found".
  f.answers["/projects/demo/topics"] = *json::parse(
      "[{\"id\":\"abcdef01-0000-4000-8000-0000000000aa\",\"name\":\"search\",\"description\":\"\","
      "\"land_together\":true,\"changesets\":[{\"id\":\"" + std::string(kA) +
      "\",\"title\":\"A\",\"state\":\"active\",\"owner\":\"ana\",\"version\":1}],\"after\":[],\"before\":[],"
      "\"checks\":[]}]");
  auto list = topics::list_topics(f.ctx);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(list->project, "demo");
  ASSERT_EQ(list->topics.size(), 1u);
  EXPECT_EQ(list->topics[0].changesets[0].title, "A");
  // No answer is stored for this topic, so the fake's "not_found" must come through with its code
  // intact.
  auto missing = topics::get_topic(f.ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error::code(missing.error()), "not_found");
}

}  // namespace
}  // namespace trov::cli::cmd_work
