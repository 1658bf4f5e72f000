// Landing, listing, checking and syncing against a server of canned
// answers, on a worktree at seq 0.

#include <gtest/gtest.h>

#include "core/json_record.h"
#include "lib/work/land.h"
#include "lib/work/list.h"
#include "lib/work/new.h"
#include "lib/work/sync.h"
#include "record_fixture.h"
#include "tests/cli/work_fake_client.h"

namespace trov {
namespace {

using record_test::Fixture;

// The canned server, reachable, with a log at seq 0 and changesets pushed
// as version 1.
class Server : public cmd_work_test::CannedServer {
 public:
  // Counts accepted pushes only: a push refused as diverged returns before the increment, so a
  // test can tell a version that was stored from one that was merely tried.
  uint32_t pushes = 0;
  // Feeds both `log` and `tip`, so the two cannot disagree. At 0 the log is an empty page;
  // otherwise it holds a single entry with this seq.
  uint64_t tip_seq = 0;
  client::Result<client::LogPage> log(std::string_view) override {
    client::LogPage p;
    if (tip_seq) p.entries.push_back(client::LogEntry{.seq = tip_seq});
    return p;
  }
  // Reports nothing as missing whatever ids are asked about, so a push here needs no object
  // uploads.
  client::Result<std::vector<Hash>> missing_objects(std::string_view, const std::vector<Hash>&) override {
    return std::vector<Hash>{};
  }
  client::Result<client::Tip> tip(std::string_view) override { return client::Tip{tip_seq, Hash{}, ""}; }
  client::Result<client::TreeDiff> get_tree_diff(std::string_view) override { return client::TreeDiff{}; }
  // The changesets it was sent, by id, as it holds them.
  std::map<Uuid, client::ChangesetInfo> held;
  client::Result<client::Response> get(std::string_view path) override {
    // Two request shapes are answered from `held`: the batch by ids and the in-flight listing with
    // selected fields. The batch keeps a changeset only if its full id text occurs in the path;
    // the listing returns the whole map. Other paths fall through to the canned answers.
    const std::string batch = "/projects/demo/changesets?changes=true&limit=50&ids=";
    if (path.starts_with(batch) || path == "/projects/demo/changesets?fields=conflicts_with,after,state,draft") {
      json::Value list = json::Value::array();
      for (const auto& [id, info] : held)
        if (!path.starts_with(batch) || path.find(id.to_string()) != std::string_view::npos)
          list.push(*json::parse(json::to_json(info)));
      return client::Response{200, std::move(list), {}};
    }
    return CannedServer::get(path);
  }
  std::optional<Uuid> diverge;  // its pushes are refused as diverged from version 5
  client::Result<client::ChangesetInfo> push_version(std::string_view, const Uuid& id,
                                                     const client::SubmitChangeset& body) override {
    // Checked before the counter and `held` are touched, so a refused push leaves no trace on the
    // server. The `server_version` of 5 in the detail is what the client later stores as the
    // record's `diverged` value.
    if (diverge && *diverge == id) {
      client::UserError u;
      u.code = "diverged";
      u.message = "changeset diverged";
      json::Value detail = json::Value::object();
      detail.set("server_version", uint64_t{5});
      u.detail = std::move(detail);
      return std::unexpected(client::Error(u));
    }
    ++pushes;
    client::ChangesetInfo info;
    info.id = id;
    info.title = body.title;
    info.state = "active";
    // A first push has no parent version, so it becomes 0 + 1 = 1; a push on top of version 1
    // becomes 2.
    info.version = body.parent_version.value_or(0) + 1;
    info.base_seq = body.base_seq;
    info.changes = body.changes;
    // Keyed by id, so a later version replaces the earlier one and lookups see only the newest.
    held[id] = info;
    return info;
  }
};

// Ties a worktree fixture to one fake server. The connect hook captures `this`, so an object of
// this type must stay where it was built: a copy's hook would still read the first one's `online`
// and `server`.
struct Connected {
  Fixture fx;
  // Shared because each connect makes a new client that forwards here. What was pushed or sent
  // therefore outlives the client that did it, and the tests can inspect it afterwards.
  std::shared_ptr<Server> server = std::make_shared<Server>();
  bool online = true;
  Connected() {
    fx.ctx().connect = [this](const ctx::Ctx&, std::string_view url) -> client::Result<std::unique_ptr<client::Client>> {
      // `online` is read at connect time, not when the hook is installed, so a test can flip it
      // between two library calls to go offline and come back.
      if (!online) return std::unique_ptr<client::Client>(std::make_unique<client::OfflineClient>(std::string(url)));
      // Inherits from Server and so carries its own `pushes`, `held` and `answers`, which nobody
      // fills. A method added to Server must be forwarded here too, or clients would get replies
      // from this empty copy instead of the shared server.
      struct Forward : Server {
        std::shared_ptr<Server> to;
        client::Result<client::Response> get(std::string_view p) override { return to->get(p); }
        client::Result<client::Response> send(std::string_view m, std::string_view p, const json::Value* b) override {
          return to->send(m, p, b);
        }
        client::Result<client::LogPage> log(std::string_view p) override { return to->log(p); }
        client::Result<client::Tip> tip(std::string_view p) override { return to->tip(p); }
        client::Result<client::TreeDiff> get_tree_diff(std::string_view p) override { return to->get_tree_diff(p); }
        client::Result<std::vector<Hash>> missing_objects(std::string_view p, const std::vector<Hash>& ids) override {
          return to->missing_objects(p, ids);
        }
        client::Result<client::ChangesetInfo> push_version(std::string_view pr, const Uuid& id,
                                                           const client::SubmitChangeset& b) override {
          return to->push_version(pr, id, b);
        }
      };
      auto f = std::make_unique<Forward>();
      f->to = server;
      return std::unique_ptr<client::Client>(std::move(f));
    };
  }
  // Makes an empty changeset, so no file edits are needed first. Called while `online` is false it
  // leaves the changeset queued, with its first version still to be pushed.
  Uuid start(const std::string& title) {
    record::NewOptions o;
    o.title = title;
    o.empty = true;
    return TROV_OK(record::new_changeset(fx.ctx(), o)).record.id;
  }
};

// Sets just the fields that the filters and the fit tests look at; links such as `after`, `topic`
// and `conflicts_with` are added by the caller where a test needs them.
api::ChangesetInfo info(const Uuid& id, std::string owner, std::string ns, bool draft, std::string state = "active") {
  api::ChangesetInfo i;
  i.id = id;
  i.owner = std::move(owner);
  i.namespace_ = std::move(ns);
  i.draft = draft;
  i.state = std::move(state);
  return i;
}

TEST(WorkLand, PushesThenLandsTheCurrentChangesetAndSyncs) {
  Connected c;
  c.online = false;
  const Uuid id = c.start("ready");  // queued while offline
  c.online = true;
  c.server->fail_sends = false;
  // The land answers with an empty object: the result does not read.
  auto bad = land::land(c.fx.ctx(), {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("missing field `seq`"), std::string::npos) << bad.error().display();
  ASSERT_GE(c.server->sent.size(), 1u);
  EXPECT_EQ(c.server->sent.back(),
            "POST /projects/demo/land {\"changesets\":[\"" + id.to_string() + "\"],\"topic\":null}");
  // The queued version went up before the land request, so it counts as pushed even though the
  // land reply could not be read.
  EXPECT_EQ(c.server->pushes, 1u);

  api::LandResult result;
  result.seq = 1;
  result.landed = {{id, "ready", "ann", std::nullopt}};
  // The key is method and path without the body, so this one answer serves each later land in the
  // test, whatever changesets it names.
  c.server->send_answers["POST /projects/demo/land"] = api::serialize_land_result(result);
  auto landed = TROV_OK(land::land(c.fx.ctx(), {}, std::nullopt));
  EXPECT_EQ(landed.result, result);
  ASSERT_TRUE(landed.sync);  // in a worktree the sync follows
  EXPECT_EQ(c.server->pushes, 1u) << "a synced version is not pushed again";

  // A named version goes into `versions`, the later one of an id kept; a
  // topic alone sends no changesets.
  const std::string sid = local::short_id(id);
  // Short ids are expanded to full ones and repeats stay in the list: three arguments give three
  // entries. `versions` has one key per id, so 1 is written first and then replaced by 2, while
  // the bare id in between adds nothing.
  TROV_OK(land::land(c.fx.ctx(), {sid + "/1", sid, sid + "/2"}, std::nullopt));
  EXPECT_EQ(c.server->sent.back(), "POST /projects/demo/land {\"changesets\":[\"" + id.to_string() + "\",\"" +
                                       id.to_string() + "\",\"" + id.to_string() + "\"],\"topic\":null,\"versions\":{\"" +
                                       id.to_string() + "\":2}}");
  // The first land also passed an empty list, yet sent the current changeset. Giving a topic is
  // what turns that default off.
  TROV_OK(land::land(c.fx.ctx(), {}, std::string("ui")));
  EXPECT_EQ(c.server->sent.back(), "POST /projects/demo/land {\"changesets\":[],\"topic\":\"ui\"}");
}

TEST(WorkLand, RefusesDivergedAndConflictedAndNeedsACurrentOne) {
  Connected c;
  auto none = land::land(c.fx.ctx(), {}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().user_error()->message, "no current changeset");
  const Uuid id = c.start("x");
  auto s = c.fx.store();
  // This is a copy of the stored record, so each change below takes effect only once
  // `save_changeset` writes it back.
  auto rec = *c.fx.record_of(id);
  // Having a value here is what marks the record as diverged; the number is the server's version,
  // as the push test below shows with 5.
  rec.diverged = 4;
  TROV_OK(local::save_changeset(s, rec));
  auto diverged = land::land(c.fx.ctx(), {}, std::nullopt);
  ASSERT_FALSE(diverged);
  EXPECT_EQ(diverged.error().user_error()->message, "`" + local::short_id(id) + "` has diverged from the server");
  rec.conflicts = {Conflict{"a", "b", {}}};  // conflicts are told before divergence
  TROV_OK(local::save_changeset(s, rec));
  // `diverged` is still 4, so both reasons apply and the hint shows which one wins. Naming the id
  // outright also shows that the refusal is not limited to the default choice.
  auto conflicted = land::land(c.fx.ctx(), {id.to_string()}, std::nullopt);
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().user_error()->hint, "fix the markers and `trov record` first");
  // Covers the three refusals together: each came before a land request went out. Pushes go
  // through `push_version` and do not show up in `sent`.
  EXPECT_TRUE(c.server->sent.empty());
}

TEST(WorkLand, APushThatFindsTheChangesetDivergedLandsNothing) {
  Connected c;
  c.online = false;
  const Uuid id = c.start("x");  // queued while offline
  c.online = true;
  // Set only after the changeset was queued, so the conflict is discovered by the push inside
  // `land` and not known from the local record beforehand.
  c.server->diverge = id;
  auto r = land::land(c.fx.ctx(), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "`" + local::short_id(id) + "` has diverged from the server");
  // The 5 travels from the `server_version` detail of the refused push into the local record, so
  // the next command knows of the divergence without asking again.
  EXPECT_EQ(c.fx.record_of(id)->diverged, std::optional<uint32_t>(5));
  EXPECT_TRUE(c.server->sent.empty()) << "no land request";
}

TEST(WorkList, FiltersAndFitsAgainstTheAppliedOnes) {
  Connected c;
  const Uuid mine = c.start("mine");
  const Uuid other = *Uuid::parse("bbbbbbbb-1111-4111-8111-111111111111");
  const Uuid draft = *Uuid::parse("cccccccc-1111-4111-8111-111111111111");
  auto m = info(mine, "ann", "team", false);
  auto o = info(other, "bob", "team/docs", false);
  // This link alone makes `other` clash with `mine`, which is the changeset applied in the
  // worktree.
  o.conflicts_with = {mine};
  auto d = info(draft, "bob", "~bob", true);
  json::Value all = json::Value::array();
  for (const auto& i : {m, o, d}) all.push(json::to_value(i));
  // One fixed answer of three serves the listings below, so narrowing by namespace or draft state
  // has to happen on the client after the fetch.
  c.server->answers["/projects/demo/changesets?state=inflight"] = all;

  auto listed = TROV_OK(changesets::list(c.fx.ctx(), {}));
  ASSERT_EQ(listed.changesets.size(), 3u);
  // With no `against` given, the fit is worked out against what is applied here. `mine` is itself
  // in that set, and `other` names it in `conflicts_with`.
  ASSERT_TRUE(listed.fit);
  EXPECT_EQ(listed.fit->label, "the changeset applied here");
  EXPECT_EQ(listed.fit->fits.at(mine), trov::Fit::in_set());
  EXPECT_EQ(listed.fit->fits.at(other).kind, trov::Fit::Kind::Conflicts);
  EXPECT_EQ(listed.current, mine);
  EXPECT_TRUE(listed.local_only.empty()) << "the server has it";

  c.online = false;
  // Started offline, so it is missing from the canned in-flight answer; that absence is what puts
  // it in `local_only`.
  const Uuid queued = c.start("queued");
  c.online = true;
  auto with_local = TROV_OK(changesets::list(c.fx.ctx(), {}));
  ASSERT_EQ(with_local.local_only.size(), 1u);
  EXPECT_EQ(with_local.local_only[0].id, queued);

  changesets::ListArgs by;
  by.by = "team";
  by.against = "none";
  // `team` matches the namespace itself and those below it: `team` and `team/docs` pass, `~bob`
  // does not, which leaves 2 of 3.
  auto team = TROV_OK(changesets::list(c.fx.ctx(), by));
  EXPECT_EQ(team.changesets.size(), 2u);
  EXPECT_FALSE(team.fit);

  changesets::ListArgs drafts;
  drafts.readiness = changesets::Readiness::DraftsOnly;
  drafts.against = "none";
  auto only = TROV_OK(changesets::list(c.fx.ctx(), drafts));
  ASSERT_EQ(only.changesets.size(), 1u);
  EXPECT_EQ(only.changesets[0].id, draft);

  changesets::ListArgs unusable;
  // Neither a keyword, a `topic:` form nor hex digits that could begin an id, so it is refused
  // with the accepted forms as the hint.
  unusable.against = "zzzz";
  auto bad = changesets::list(c.fx.ctx(), unusable);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().user_error()->hint, "give ids from `trov list`, `topic:<name>`, or `applied`");
}

TEST(WorkList, AgainstLabelsAndLinks) {
  const Uuid a = *Uuid::parse("aaaaaaaa-1111-4111-8111-111111111111");
  const Uuid b = *Uuid::parse("bbbbbbbb-1111-4111-8111-111111111111");
  auto ia = info(a, "ann", "team", false);
  ia.topic = "ui";
  auto ib = info(b, "bob", "team", false);
  ib.after = a;
  std::vector<api::ChangesetInfo> in_flight{ia, ib};
  // Both words are prefixes of the same id, matched without regard to case, so they collapse into
  // one label. The set still has two members because `ib` comes after `ia`.
  auto ids = TROV_OK(changesets::against_report(in_flight, "BBBB,bbb", {}));
  EXPECT_EQ(ids.label, "`bbbbbbbb`");
  EXPECT_EQ(ids.set, (std::vector<Uuid>{a, b})) << "the set takes in what it builds on";
  auto topic = TROV_OK(changesets::against_report(in_flight, "topic:ui", {}));
  EXPECT_EQ(topic.label, "topic `ui`");
  // The applied id is not among the two in flight, so it is reported by its short form and the set
  // stays empty rather than the call failing.
  auto landed = TROV_OK(changesets::against_report(in_flight, "applied", {*Uuid::parse("cccccccc-1111-4111-8111-111111111111")}));
  EXPECT_EQ(landed.not_in_flight, (std::vector<std::string>{"cccccccc"}));
  EXPECT_TRUE(landed.set.empty());

  // Trailing slashes of the server address are dropped, both of them here. A plain project name
  // goes under `/projects/`, while one that contains a slash, as in the next case, is used as the
  // path itself.
  EXPECT_EQ(changesets::against_link("https://srv.test//", "web", {a, b}),
            "https://srv.test/projects/web/changesets?against=aaaaaaaa,bbbbbbbb");
  EXPECT_EQ(changesets::against_link("https://srv.test", "acme.dev/web", {}),
            "https://srv.test/acme.dev/web/changesets?against=");
}

TEST(WorkList, NothingAppliedToCheckAgainst) {
  Connected c;
  c.server->answers["/projects/demo/changesets?state=inflight"] = json::Value::array();
  changesets::ListArgs a;
  // Asking for `applied` by name with nothing applied is an error, not a listing without a fit.
  a.against = "applied";
  auto r = changesets::list(c.fx.ctx(), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "nothing is applied here to check against");
}

TEST(WorkCheck, ReadsTheRefsOfTheCurrentChangeset) {
  Connected c;
  auto none = changesets::check(c.fx.ctx(), std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().user_error()->hint, "name one: `trov check <id>`");
  const Uuid id = c.start("x");
  json::Value refs = json::parse(R"([{"ref":"tip","seq":3,"clean":false,"conflicts":[{"path":"a","reason":"r"}]}])").value();
  // The key must equal the whole request, with the full id and the `ref` query, so this also pins
  // down the path that `check` builds.
  c.server->answers["/projects/demo/changesets/" + id.to_string() + "/check?ref=tip"] = refs;
  // No id is given, so the current changeset is used and its id returned. A ref that is not clean
  // is a normal result with its conflicts, not an error.
  auto r = TROV_OK(changesets::check(c.fx.ctx(), std::nullopt, std::string("tip")));
  EXPECT_EQ(r.id, id);
  ASSERT_EQ(r.refs.size(), 1u);
  EXPECT_FALSE(r.refs[0].clean);
  ASSERT_EQ(r.refs[0].conflicts.size(), 1u);
  EXPECT_EQ(r.refs[0].conflicts[0].path, "a");
}

TEST(WorkSync, OfflineIsAReportAndPendingVersionsGoFirst) {
  Connected c;
  c.online = false;
  const Uuid id = c.start("queued");
  auto offline = TROV_OK(sync::sync_worktree(c.fx.ctx()));
  // Being offline is a successful result with a flag and a note, so callers must look at `offline`
  // and cannot rely on the error path.
  EXPECT_TRUE(offline.offline);
  ASSERT_EQ(offline.notes.size(), 1u);
  EXPECT_EQ(offline.notes[0].rfind("cannot reach ", 0), 0u);
  c.online = true;
  // Moves the server ahead of the worktree, from seq 0 to 2. The tree diff it serves is empty, so
  // the base advances without file changes.
  c.server->tip_seq = 2;
  auto synced = TROV_OK(sync::sync_worktree(c.fx.ctx()));
  EXPECT_FALSE(synced.offline);
  ASSERT_EQ(synced.pushed.size(), 1u);
  EXPECT_EQ(synced.pushed[0].id, id);
  EXPECT_EQ(synced.pushed[0].version, 1u);
  EXPECT_EQ(synced.to_seq, 2u);
  EXPECT_TRUE(synced.notes.empty());
  // The push clears `dirty`, and the new base is read back from the saved worktree state, not just
  // from the report.
  EXPECT_FALSE(c.fx.record_of(id)->dirty);
  EXPECT_EQ(c.fx.load().state.base_seq, 2u);
}

TEST(WorkSync, ADivergedChangesetIsReportedAndTheOthersStillGo) {
  Connected c;
  c.online = false;
  const Uuid first = c.start("first");
  const Uuid second = c.start("second");
  c.online = true;
  c.server->diverge = first;
  auto synced = TROV_OK(sync::sync_worktree(c.fx.ctx()));
  // The refusal of `first` is collected in the report and does not stop the loop over pending
  // changesets, so `second` is still pushed.
  EXPECT_EQ(synced.diverged, std::vector<Uuid>{first});
  ASSERT_EQ(synced.pushed.size(), 1u);
  EXPECT_EQ(synced.pushed[0].id, second);
  EXPECT_EQ(c.fx.record_of(first)->diverged, std::optional<uint32_t>(5));
  // Stays dirty because its version never reached the server; clearing it would hide work that
  // still has to be sent.
  EXPECT_TRUE(c.fx.record_of(first)->dirty);
  // Once diverged it waits for `trov resolve`: the next sync leaves it alone.
  auto again = TROV_OK(sync::sync_worktree(c.fx.ctx()));
  // The server would still refuse `first`, so a new attempt would be listed here again. An empty
  // list shows that no attempt was made.
  EXPECT_TRUE(again.diverged.empty());
  EXPECT_TRUE(again.pushed.empty());
}

}  // namespace
}  // namespace trov
