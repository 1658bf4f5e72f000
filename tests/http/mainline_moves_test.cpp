// Resetting the mainline, undoing lands, and the readiness and queue of a
// changeset, through the real `trov serve` on loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "api/land.h"
#include "api/land_records.h"
#include "server/db_init.h"
#include "server/ops/mainline_moves.h"
#include "server/ops/readiness.h"
#include "tests/http/served_project.h"

namespace trov::test {
namespace {

// Runs against the served project demo. tip() and state_of() read the database directly, so a test
// can compare what the API answers with what was stored.
class MainlineMoves : public ServedProject {
 protected:
  // Two lands: a.txt in @1, docs/b.txt in @2.
  void land_two() {
    // land() returns the new sequence number, so these checks also pin that the numbering starts
    // at 1 and goes up by one.
    a_ = submit("first", {added("a.txt", blobs[0])});
    ASSERT_EQ(land(a_), 1u);
    b_ = submit("second", {added("docs/b.txt", blobs[1])});
    ASSERT_EQ(land(b_), 2u);
  }
  int64_t tip() {
    // -1 is no revision number, so a query that yields nothing cannot pass for a real tip.
    int64_t seq = -1;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      seq = TROV_TRY(db::api(sql::query_row(c, "SELECT MAX(seq) FROM mainline", {}, sql::decode_i64)));
      return {};
    });
    return seq;
  }
  std::string state_of(const Uuid& id) {
    std::string state;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      state = TROV_TRY(db::api(
          sql::query_row(c, "SELECT state FROM changesets WHERE id = ?1", {id.to_string()}, sql::decode_text)));
      return {};
    });
    return state;
  }
  // The token is left out for most calls and given when a test acts as somebody else, such as the
  // developer who must be refused.
  Answer reset(const std::string& body, const std::optional<std::string>& token = {}) {
    return call("POST", "/api/v1/projects/demo/reset", body, "application/json", token);
  }
  Answer unland(const std::string& body) { return call("POST", "/api/v1/projects/demo/unland", body); }
  Answer queue(const Uuid& id, bool queued, const std::optional<std::string>& token = {}) {
    return call("POST", fmt::format("/api/v1/projects/demo/changesets/{}/queue", id.to_string()),
                fmt::format(R"({{"queued":{}}})", queued), "application/json", token);
  }
  api::ReadyInfo ready(const Uuid& id) {
    Answer a = get(fmt::format("/api/v1/projects/demo/changesets/{}/ready", id.to_string()));
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. An answer that does
    // not parse yields a default ReadyInfo, and the test goes on with the failure recorded.
    EXPECT_EQ(a.status, 200) << a.body;
    auto r = json::from_str<api::ReadyInfo>(a.body);
    EXPECT_TRUE(r) << a.body;
    return r ? *r : api::ReadyInfo{};
  }

  // Set by land_two(): a_ is the changeset landed as @1 and b_ the one landed as @2.
  Uuid a_, b_;
};

// A reset takes two calls: a dry run reports the tip and what would be abandoned, then the
// confirmation sends that tip back as expect_tip. Here the target is @1 and the tip @2, so @2 and
// its changeset are what is given up.
TEST_P(MainlineMoves, AResetIsPlannedThenConfirmedAgainstTheTip) {
  land_two();
  const std::string plan = R"({"target":1,"dry_run":true})";
  Answer dry = reset(plan);
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto planned = json::from_str<api::ResetResult>(dry.body);
  ASSERT_TRUE(planned) << dry.body;
  EXPECT_EQ(planned->target, 1u);
  EXPECT_EQ(planned->tip, 2u);
  EXPECT_FALSE(planned->seq);
  // The key is sent as null rather than left out, a difference the parsed optional alone would not
  // show.
  EXPECT_NE(dry.body.find(R"("seq":null)"), std::string::npos) << dry.body;
  ASSERT_EQ(planned->abandoned.size(), 1u);
  EXPECT_EQ(planned->abandoned[0].seq, 2u);
  ASSERT_EQ(planned->changesets.size(), 1u);
  EXPECT_EQ(planned->changesets[0].id, b_);
  // A dry run changes nothing and plans the same again.
  EXPECT_EQ(tip(), 2);
  EXPECT_EQ(state_of(b_), "landed");
  // Comparing the whole body also catches a plan that differs from one run to the next.
  EXPECT_EQ(reset(plan).body, dry.body);

  // A missing tip is a bad request and a stale one a conflict, while a target of the wrong JSON
  // type gets 422. The tip check below confirms that none of these calls moved the mainline.
  expect_post_refusals("/api/v1/projects/demo/reset", {
      {"no tip named", R"({"target":1})", {}, 400,
       error("bad_request", "a reset must name the tip it was planned against (expect_tip)",
             "look first with a dry run (`dry_run: true`), then confirm with that tip")},
      {"a tip that moved", R"({"target":1,"expect_tip":1})", {}, 409,
       error("tip_moved", "the tip moved from @1 to @2 since the reset was planned",
             "look again at what the reset would abandon, then confirm")},
      {"a developer", R"({"target":1,"dry_run":true})", dev, 403, ""},
      {"a target written as a revision", R"({"target":"@1","dry_run":true})", {}, 422, ""},
  });
  Answer developer = reset(R"({"target":1,"dry_run":true})", dev);
  EXPECT_NE(developer.body.find("this needs admin"), std::string::npos) << developer.body;
  EXPECT_EQ(tip(), 2);

  // The reset appends a revision instead of cutting history: with target 1 and tip 2 the result is
  // @3.
  Answer done = reset(R"({"target":1,"expect_tip":2,"reason":"undo the second"})");
  ASSERT_EQ(done.status, 200) << done.body;
  auto result = json::from_str<api::ResetResult>(done.body);
  ASSERT_TRUE(result) << done.body;
  EXPECT_EQ(result->seq, std::optional<uint64_t>(3));
  EXPECT_EQ(tip(), 3);
  // A reset archives the changeset it abandons, whereas undoing a land puts it back to active.
  EXPECT_EQ(state_of(b_), "archived");
  // The new revision holds the target's tree.
  int64_t same = 0;
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    // Joins the two revisions on equal trees, so the count is 1 when @3 holds the same tree as @1
    // and 0 otherwise.
    same = TROV_TRY(db::api(sql::query_row(
        c, "SELECT COUNT(*) FROM mainline a JOIN mainline b ON a.tree = b.tree WHERE a.seq = 1 AND b.seq = 3", {},
        sql::decode_i64)));
    return {};
  });
  EXPECT_EQ(same, 1);
  // The same confirmation again meets the tip it made.
  EXPECT_EQ(reset(R"({"target":1,"expect_tip":2})").status, 409);
}

// Undoes the older of two lands. @2 has to stay, so this is not a reset and reset_to is empty; the
// undo becomes a new revision, @3, on top of both.
TEST_P(MainlineMoves, UndoingLandsPutsTheirChangesetsBackInFlight) {
  land_two();
  Answer dry = unland(R"({"lands":["@1"],"dry_run":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto planned = json::from_str<api::UnlandResult>(dry.body);
  ASSERT_TRUE(planned) << dry.body;
  EXPECT_FALSE(planned->seq);
  EXPECT_FALSE(planned->reset_to);
  EXPECT_EQ(planned->tip, 2u);
  EXPECT_EQ(state_of(a_), "landed");
  EXPECT_EQ(tip(), 2);

  Answer done = unland(R"({"lands":["@1"],"expect_tip":2,"reason":"not yet"})");
  ASSERT_EQ(done.status, 200) << done.body;
  auto result = json::from_str<api::UnlandResult>(done.body);
  ASSERT_TRUE(result) << done.body;
  EXPECT_EQ(result->seq, std::optional<uint64_t>(3));
  EXPECT_FALSE(result->reset_to);
  ASSERT_EQ(result->changesets.size(), 1u);
  EXPECT_EQ(result->changesets[0].id, a_);
  // Only a.txt is affected, as docs/b.txt came with @2.
  EXPECT_EQ(result->files_changed, 1u);
  EXPECT_EQ(state_of(a_), "active");
  EXPECT_EQ(state_of(b_), "landed");

  // A braced list is evaluated in order, and these calls run after @1 was undone, which is why the
  // third meets a land that is already undone. The others cover an empty list, text that is no
  // revision, and a revision that does not exist.
  Answer refusals[] = {
      unland(R"({"lands":[]})"),
      unland(R"({"lands":["@x"],"dry_run":true})"),
      unland(R"({"lands":["@1"],"dry_run":true})"),
      unland(R"({"lands":["@9"],"dry_run":true})"),
  };
  EXPECT_EQ(refusals[0].body, error("bad_request", "name the lands to undo: revisions like @12, or changesets that landed"));
  EXPECT_EQ(refusals[1].status, 400) << refusals[1].body;
  EXPECT_EQ(refusals[2].status, 409) << refusals[2].body;
  EXPECT_NE(refusals[2].body.find(R"("error":"unlanded")"), std::string::npos) << refusals[2].body;
  EXPECT_EQ(refusals[3].status, 404) << refusals[3].body;
  // Written out in full because unland() takes no token.
  Answer developer = call("POST", "/api/v1/projects/demo/unland", R"({"lands":["@1"],"dry_run":true})",
                          "application/json", dev);
  EXPECT_EQ(developer.status, 403) << developer.body;
  EXPECT_NE(developer.body.find("this needs admin"), std::string::npos) << developer.body;
  EXPECT_EQ(tip(), 3);
}

// Lands at the end of the mainline are undone by resetting to the revision before them: for @2
// that is @1, and the reset itself becomes @3. The changeset still ends up active and not
// archived, which sets this apart from a plain reset.
TEST_P(MainlineMoves, UndoingTheNewestLandsIsAReset) {
  land_two();
  Answer done = unland(R"({"lands":["@2"],"expect_tip":2})");
  ASSERT_EQ(done.status, 200) << done.body;
  auto result = json::from_str<api::UnlandResult>(done.body);
  ASSERT_TRUE(result) << done.body;
  EXPECT_EQ(result->reset_to, std::optional<uint64_t>(1));
  EXPECT_EQ(result->seq, std::optional<uint64_t>(3));
  EXPECT_EQ(state_of(b_), "active");
}

TEST_P(MainlineMoves, QueueingADraftThatCanLandLandsItAtOnce) {
  // The last argument submits the changeset as a draft.
  const Uuid id = submit("draft work", {added("a.txt", blobs[0])}, true);
  api::ReadyInfo before = ready(id);
  EXPECT_EQ(before.id, id);
  EXPECT_EQ(before.version, 1u);
  EXPECT_FALSE(before.ready);
  EXPECT_TRUE(before.draft);
  EXPECT_FALSE(before.queued);
  // The one missing item is gone once queueing has cleared the draft mark, so being a draft was
  // all that held the changeset back.
  EXPECT_EQ(before.missing.size(), 1u);

  EXPECT_EQ(queue(id, true, std::string()).body,
            error("unauthorized", "this needs a signed-in user", "run `trov login <url>`"));
  // Queueing clears the draft mark and, with nothing else missing, lands the changeset within the
  // same request.
  Answer q = queue(id, true);
  ASSERT_EQ(q.status, 200) << q.body;
  auto after = json::from_str<api::ReadyInfo>(q.body);
  ASSERT_TRUE(after) << q.body;
  EXPECT_TRUE(after->ready);
  EXPECT_TRUE(after->missing.empty());
  EXPECT_FALSE(after->draft);
  EXPECT_EQ(state_of(id), "landed");
  EXPECT_EQ(tip(), 1);
  // A landed changeset is closed, so even taking it off the queue is refused.
  EXPECT_EQ(queue(id, false).body, error("closed", "changeset is landed"));
}

TEST_P(MainlineMoves, UnqueueingClearsTheMarkAndLeavesTheDraftAlone) {
  const Uuid id = submit("waits", {added("a.txt", blobs[0])}, true);
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    // Nothing in this test attests ci, so the changeset stays queued and cannot land at once as it
    // did in the test above.
    TROV_TRY(db::api(c.execute(R"(UPDATE projects SET rules = '{"required_attestations":["ci"]}' WHERE name = 'demo')")));
    return {};
  });
  // Queueing again is accepted and leaves another event, which is why the list at the end holds
  // the queued entry twice.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(queue(id, true).status, 200);
  api::ReadyInfo queued = ready(id);
  EXPECT_TRUE(queued.queued);
  EXPECT_FALSE(queued.draft);  // queueing marked it ready
  EXPECT_EQ(queued.missing.size(), 1u);
  Answer off = queue(id, false);
  ASSERT_EQ(off.status, 200) << off.body;
  auto info = json::from_str<api::ReadyInfo>(off.body);
  ASSERT_TRUE(info) << off.body;
  EXPECT_FALSE(info->queued);
  // Only the queue mark is taken back; the draft mark that queueing cleared does not return.
  EXPECT_FALSE(info->draft);
  std::vector<std::string> details;
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    // Ordered by id, so that the details can be compared as a sequence: on, on, off.
    details = TROV_TRY(db::api(
        sql::query_all(c, "SELECT detail FROM events WHERE kind = 'queue' ORDER BY id", {}, sql::decode_text)));
    return {};
  });
  const std::string on = fmt::format(R"({{"id":"{}","queued":true}})", id.to_string());
  EXPECT_EQ(details, (std::vector<std::string>{on, on, fmt::format(R"({{"id":"{}","queued":false}})", id.to_string())}));
}

TEST_P(MainlineMoves, TheConfirmationFormsNeedTheProjectsNameTyped) {
  land_two();
  // The forms' operations, on the served database with the landing engine's hooks.
  auto d = server::open_database(data(), pg_ ? std::optional<std::string>(pg_->url()) : std::nullopt);
  ASSERT_TRUE(d) << d.error();
  // The operations are called directly and not through a request, so the test has to supply the
  // signed-in caller itself.
  db::Caller ann = db::testing::person(1, "ann", Role::Admin, true);
  // Returns the form's result or its error. The target defaults to @1; the last case overrides it
  // with @0.
  auto reset_form = [&](const char* confirm, uint64_t expect_tip, uint64_t to = 1) {
    return sql::run_blocking(*d, sql::StopContext::worker(), false, [&](sql::Conn& c) {
      return pages::run_reset_form(c, ann, "demo", {to, expect_tip, "", confirm});
    });
  };
  auto unland_form = [&](const char* lands, const char* confirm, uint64_t expect_tip) {
    return sql::run_blocking(*d, sql::StopContext::worker(), false, [&](sql::Conn& c) {
      return pages::run_unland_form(c, ann, "demo", {lands, expect_tip, "", confirm});
    });
  };

  // The name is compared with its letter case, so Demo does not confirm demo.
  auto wrong_case = reset_form("Demo", 2);
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().status, 400);
  EXPECT_EQ(wrong_case.error().message, "type the project name (demo) to confirm the reset");
  // Commas and blanks alone leave no lands, which gives the same message as an empty list sent to
  // the API.
  auto no_lands = unland_form(" , ,  ", "demo", 2);
  ASSERT_FALSE(no_lands);
  EXPECT_EQ(no_lands.error().message, "name the lands to undo: revisions like @12, or changesets that landed");
  auto wrong_name = unland_form("@1", "demo2", 2);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().message, "type the project name (demo) to confirm");
  EXPECT_EQ(tip(), 2);

  // Both lands, separated by a comma, a lone blank and another comma.
  auto undone = unland_form("@1, ,@2", "  demo ", 2);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(*undone, 3u);
  EXPECT_EQ(state_of(a_), "active");
  EXPECT_EQ(state_of(b_), "active");
  // Undoing the newest lands was a reset to @0, which the form confirms against @3 only.
  auto moved = reset_form("demo", 2, 0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().error, "tip_moved");
}

TEST_P(MainlineMoves, ThePageActionsMarkReadyOrDraftAndLand) {
  const Uuid id = submit("from the page", {added("a.txt", blobs[0])}, true);
  auto d = server::open_database(data(), pg_ ? std::optional<std::string>(pg_->url()) : std::nullopt);
  ASSERT_TRUE(d) << d.error();
  db::Caller ann = db::testing::person(1, "ann", Role::Admin, true);
  // Names the changeset by the first eight characters of its id; the results below still carry the
  // full id.
  auto act = [&](const db::Caller& who, const char* action, std::optional<uint32_t> version = std::nullopt) {
    return sql::run_blocking(*d, sql::StopContext::worker(), false, [&](sql::Conn& c) {
      return pages::changeset_action(c, who, "demo", id.to_string().substr(0, 8), action, "", version);
    });
  };
  // The action name is wrong here as well, so the 401 shows that sign-in is checked before the
  // name. The same name sent by ann then gets the error about the action.
  auto anonymous = act(db::anonymous_caller(), "Ready");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().status, 401);
  auto unknown = act(ann, "Ready");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no changeset action Ready");

  using Done = std::pair<std::string, std::string>;
  // The changeset is a draft already, and marking it as one again succeeds.
  auto draft = act(ann, "draft");
  ASSERT_TRUE(draft) << draft.error().message;
  EXPECT_EQ(*draft, Done(id.to_string(), "cs-draft"));
  EXPECT_TRUE(ready(id).draft);
  auto marked = act(ann, "ready");
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_EQ(marked->second, "cs-ready");
  EXPECT_TRUE(ready(id).ready);
  EXPECT_EQ(state_of(id), "active");  // not queued, so not landed

  // The changeset has only version 1, so landing version 2 must fail and leave it active.
  auto old_version = act(ann, "land", 2);
  ASSERT_FALSE(old_version);
  EXPECT_EQ(state_of(id), "active");
  auto landed = act(ann, "land", 1);
  ASSERT_TRUE(landed) << landed.error().message;
  EXPECT_EQ(*landed, Done(id.to_string(), "cs-landed"));
  EXPECT_EQ(state_of(id), "landed");
}

// Runs the tests above once per back end. Without this line the TEST_P bodies would not run at
// all.
INSTANTIATE_TEST_SUITE_P(Both, MainlineMoves, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
