// Listing, reading, updating, archiving and attesting changesets through the
// real `trov serve` on loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "api/changeset.h"
#include "api/changeset_records.h"
#include "core/json_record.h"
#include "core/signed_text.h"
#include "core/sshsig.h"
#include "server/api/attest.h"
#include "tests/http/served_demo.h"
#include "tests/ssh_keygen.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;

// Two changesets whose ids share the prefix "abcd".
const std::string A = "abcd1234-0000-4000-8000-000000000001";
const std::string B = "abcd5678-0000-4000-8000-000000000002";
// Tests append a query, or a slash and an id, straight to this, so it has to end without a slash.
const std::string CS = "/api/v1/projects/demo/changesets";

// One refused request and the answer it must get. The tables fill it by position, so a new field
// belongs at the end with a default, or each entry shifts.
struct Refusal {
  const char* name;
  std::string method, path;
  // An entry written {} sends no body at all, which is not the same as the text "{}", an empty
  // JSON object that a PATCH accepts.
  std::optional<std::string> body;
  int status;
  std::string answer;  // the whole JSON body, or the start of a plain-text one
  // False compares only the start of the body. With an empty answer, as for the malformed
  // signature, any body matches and the status alone is checked.
  bool json = true;
};

// Fixture that starts each test from the same two changesets, A at version 2 and B at version 1,
// and holds the helpers that turn HTTP answers back into records. Versions, blobs and counts
// expected by the tests follow from what SetUp submits, so a change there reaches nearly all of
// them.
class ChangesetRoutes : public ServedDemo {
 protected:
  // Sends the cases in order to the one running server with the same token, where nullopt means an
  // anonymous caller. The checks do not stop at a failure, so one wrong answer still lets the rest
  // run, and the trace names the case it came from.
  void expect_refusals(const std::vector<Refusal>& cases, const std::optional<std::string>& token) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      Answer a = call_as(token, c.method, c.path, c.body);
      EXPECT_EQ(a.status, c.status) << a.body;
      if (c.json) {
        EXPECT_EQ(a.body, c.answer);
      } else {
        // Searching backwards from position 0 can match only at index 0, so this is a starts-with
        // test; any other body gives npos.
        EXPECT_EQ(a.body.rfind(c.answer, 0), 0u) << a.body;
      }
    }
  }

  // Runs a statement whose result is not needed and turns a database error into the ApiResult that
  // with_db callbacks and prepare return.
  static db::ApiResult<void> exec(sql::Conn& c, std::string_view statement, sql::Params params = {}) {
    if (auto r = c.execute(statement, std::move(params)); !r) return std::unexpected(db::internal(r.error()));
    return {};
  }

  void SetUp() override {
    ServedDemo::SetUp();
    // A skip or a fatal failure inside the base SetUp ends only that function, so it has to be
    // asked for here before anything is submitted to a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // A: two versions, the second changes docs/b.txt again; B: one file.
    submit(A, "two files", {added("a.txt", blobs[0]), added("docs/b.txt", blobs[1])});
    submit(A, "two files", {added("a.txt", blobs[0]), added("docs/b.txt", blobs[2])}, 1);
    submit(B, "other", {added("c.txt", blobs[0])});
  }

  // Stores a changeset under an id the test picks, so prefixes such as "abcd1234" are known
  // beforehand. It hides the base class's submit of the same name. The ASSERT returns from this
  // helper only; when it fails within SetUp, later submits still run but GoogleTest leaves out the
  // test body.
  void submit(const std::string& id, const std::string& title, std::vector<FileChange> changes,
              std::optional<uint32_t> parent = std::nullopt) {
    api::SubmitChangeset s;
    s.title = title;
    s.changes = std::move(changes);
    s.parent_version = parent;
    // Starting as ready rather than as a draft lets the update test turn the mark on and off again
    // and find exactly one draft and one ready event.
    s.draft = false;
    Answer put = call("PUT", CS + "/" + id, json::to_json(s));
    ASSERT_EQ(put.status, 200) << put.body;
  }

  // Reads one changeset record. ASSERT cannot be used in a function that returns a value, so
  // failures are recorded with EXPECT and an empty record is handed back for the caller to go on
  // with.
  api::ChangesetInfo info(const std::string& path) {
    Answer a = call("GET", path);
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = json::from_str<api::ChangesetInfo>(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : api::ChangesetInfo{};
  }

  // The ids and keys of a listing's objects, checking that each object's
  // keys come in ascending order.
  struct Listed {
    // Taken from the x-total-count header and not from the array, because the two differ under
    // paging: "?limit=1&page=2" gives a total of 2 with one id.
    uint64_t total = 0;
    std::vector<std::string> ids;
    std::vector<std::vector<std::string>> keys;
  };
  // Fetches a listing and keeps only what the tests compare. A failed request or a body that is no
  // array is recorded as a failure and gives back no ids, so callers that index the result should
  // expect entries.
  Listed list(const std::string& query) {
    Answer a = call("GET", CS + query);
    Listed out;
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    if (a.status != 200) return out;
    out.total = std::stoull(header_of(a.response, "x-total-count").value_or("0"));
    auto v = json::parse(a.body);
    EXPECT_TRUE(v && v->is_array()) << a.body;
    if (!v || !v->is_array()) return out;
    for (const json::Value& o : *v->as_array()) {
      std::vector<std::string> keys;
      for (const json::Member& m : *o.as_object()) keys.push_back(m.key);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << a.body;
      // Relies on an id in each object whatever fields were picked; the "?fields=" check shows
      // that id stays when nothing else does.
      out.ids.push_back(*o.find("id")->as_string());
      out.keys.push_back(std::move(keys));
    }
    return out;
  }
};

TEST_P(ChangesetRoutes, ReadingOneChangesetByIdPrefixAndVersion) {
  Answer full = call("GET", CS + "/" + A);
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.content_type, "application/json");
  // A unique prefix, in any letter case, answers the same record.
  EXPECT_EQ(call("GET", CS + "/abcd1234").body, full.body);
  // Comparing whole bodies shows that a prefix leads to the very same record, including the full
  // id, and not just to a similar one.
  EXPECT_EQ(call("GET", CS + "/ABCD1234").body, full.body);

  auto now = *json::from_str<api::ChangesetInfo>(full.body);
  // SetUp submitted A twice, so a read that names no version answers the second.
  EXPECT_EQ(now.version, 2u);
  EXPECT_EQ(now.files, (std::vector<std::string>{"a.txt", "docs/b.txt"}));
  ASSERT_TRUE(now.changes);
  // Changes stand in the same order as the files, so index 1 is docs/b.txt, here with the blob of
  // version 2.
  EXPECT_EQ((*now.changes)[1].new_->blob, blobs[2]);
  ASSERT_TRUE(now.version_hash);
  EXPECT_TRUE(now.conflicts_with.empty());
  EXPECT_EQ(now.namespace_, "~ann");
  EXPECT_FALSE(now.shared);

  // An earlier version: its own number, base, changes and hash; the rest as now.
  auto first = info(CS + "/abcd1234?version=1");
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.title, "two files");
  ASSERT_TRUE(first.changes);
  // The same file as above, but still with the blob that version 1 gave it.
  EXPECT_EQ((*first.changes)[1].new_->blob, blobs[1]);
  ASSERT_TRUE(first.version_hash);
  EXPECT_NE(*first.version_hash, *now.version_hash);

  // The refusals show how an id is read. "ABC" comes back as "abc", so it is lowercased before it
  // is judged, and three characters are too few, while the four of "abcd" are looked up and match
  // both A and B. A version of -1 already fails when the query is parsed, which answers in plain
  // text instead of JSON.
  expect_refusals(
                  {
                      {"a version past the last", "GET", CS + "/" + A + "?version=3", {}, 404,
                       error("not_found", "changeset has no version 3")},
                      {"an ambiguous prefix", "GET", CS + "/abcd", {}, 400,
                       error("bad_request", "changeset id abcd is ambiguous (2 matches)", "use more characters of the id")},
                      {"too short for an id", "GET", CS + "/ABC", {}, 400,
                       error("bad_request", "\"abc\" is not a changeset id", "ids look like 3f2a9c1e (from `trov list`)")},
                      {"no such changeset", "GET", CS + "/ffff0000", {}, 404,
                       error("not_found", "no changeset ffff0000 in demo", "list changesets with `trov list`")},
                      {"a version that is no number", "GET", CS + "/" + A + "?version=-1", {}, 400,
                       "Failed to deserialize query string", false},
                      {"an unknown project", "GET", "/api/v1/projects/nope/changesets/" + A, {}, 404,
                       error("not_found", "no project named \"nope\"", "list your projects with `trov project list`")},
                  },
                  admin);
}

TEST_P(ChangesetRoutes, ListingFiltersPagesAndFields) {
  Listed all = list("");
  EXPECT_EQ(all.total, 2u);
  EXPECT_EQ(all.ids, (std::vector<std::string>{A, B}));
  EXPECT_EQ(list("?limt=1").ids.size(), 2u);  // an unknown key is ignored: no paging

  // Paging is lenient. A limit of 0 acts as 1 and a page of 0 as the first page, so both answer
  // only A. Page 2 without a limit is empty because both changesets fit on the default page. The
  // largest 64-bit page number must also come out empty instead of wrapping round to an early
  // page. The total stays 2 throughout, since it counts matches before paging.
  struct Case {
    const char* query;
    uint64_t total;
    std::vector<std::string> ids;
  } cases[] = {
      {"?limit=1&page=2", 2, {B}},
      {"?limit=0", 2, {A}},
      {"?page=2", 2, {}},
      {"?page=0&limit=1", 2, {A}},
      {"?limit=1&page=18446744073709551615", 2, {}},
      {"?state=all", 2, {A, B}},
      {"?state=landed", 0, {}},
      {"?mine=true", 2, {A, B}},
      {"?ids=abcd5678,,ffff0000", 2, {B}},
      {"?ids=abcd5678,abcd5678&state=nonsense", 2, {B, B}},
      {"?ids=abcd1234,abcd5678&limit=1&page=2", 2, {B}},
  };
  // With ids the total counts the ids named, found or not: "abcd5678,,ffff0000" gives 2 but lists
  // only B, the blank part being dropped. An id named twice is listed twice, the state filter is
  // not even checked, and paging runs over the ids in the order given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Listed l = list(c.query);
    EXPECT_EQ(l.total, c.total);
    EXPECT_EQ(l.ids, c.ids);
  }

  // The client reads the listing's sorted objects as the records it reads
  // one changeset as.
  Answer by_ids = call("GET", CS + "?ids=" + A + "&changes=true");
  auto read_back = json::from_str<std::vector<api::ChangesetInfo>>(by_ids.body);
  ASSERT_TRUE(read_back) << by_ids.body;
  api::ChangesetInfo one = info(CS + "/" + A);
  // The single read carries the version hash and the listing does not, so it is cleared here; all
  // other fields must then be equal.
  one.version_hash.reset();
  EXPECT_EQ(read_back->at(0), one);

  // The encoded space before "state" is trimmed and the unknown field is ignored. The id is added
  // though nobody asked for it, and the keys come sorted, not in the order of the query.
  Listed picked = list("?fields=title,%20state,nosuchfield");
  ASSERT_EQ(picked.keys.size(), 2u);
  EXPECT_EQ(picked.keys[0], (std::vector<std::string>{"id", "state", "title"}));
  EXPECT_EQ(list("?fields=").keys[0], (std::vector<std::string>{"id"}));
  // `changes` only when asked for, in both ways of listing.
  auto has_changes = [&](const std::string& q) {
    // at(0) throws on an empty listing, which GoogleTest reports as a failure, so a listing
    // without entries cannot pass for one without changes.
    auto keys = list(q).keys.at(0);
    return std::find(keys.begin(), keys.end(), "changes") != keys.end();
  };
  EXPECT_FALSE(has_changes(""));
  EXPECT_TRUE(has_changes("?changes=true"));
  EXPECT_TRUE(has_changes("?ids=abcd1234&changes=true"));

  // State names are matched by exact case, unlike id prefixes. One ambiguous id refuses the whole
  // listing, while an id that matches nothing is merely left out, as in the table above.
  expect_refusals(
                  {
                      {"a state in the wrong case", "GET", CS + "?state=Landed", {}, 400,
                       error("bad_request", "unknown changeset state \"Landed\"")},
                      {"an unknown topic", "GET", CS + "?topic=nope", {}, 404, error("not_found", "no topic nope")},
                      {"an ambiguous id", "GET", CS + "?ids=abcd1234,abcd", {}, 400,
                       error("bad_request", "changeset id abcd is ambiguous (2 matches)", "use more characters of the id")},
                      {"a limit that is no number", "GET", CS + "?limit=abc", {}, 400,
                       "Failed to deserialize query string", false},
                  },
                  admin);
}

TEST_P(ChangesetRoutes, VersionsProjectionsAndInterdiff) {
  Answer versions = call("GET", CS + "/abcd1234/versions");
  ASSERT_EQ(versions.status, 200) << versions.body;
  auto listed = json::from_str<std::vector<api::VersionInfo>>(versions.body);
  ASSERT_TRUE(listed) << versions.body;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].version, 1u);
  EXPECT_EQ((*listed)[0].user, "ann");
  // The list runs from the oldest version, so index 1 is version 2, and its second change is
  // docs/b.txt with the later blob.
  EXPECT_EQ((*listed)[1].changes.at(1).new_->blob, blobs[2]);

  Answer projections = call("GET", CS + "/abcd1234/projections");
  ASSERT_EQ(projections.status, 200) << projections.body;
  // Only the shape is checked here; an empty array would pass as well.
  EXPECT_TRUE(json::from_str<std::vector<api::ProjectionInfo>>(projections.body)) << projections.body;

  // Asks for the difference between two versions of A and gives back an empty one on failure, so
  // that the checks after it can still run.
  auto interdiff = [&](const std::string& query) {
    Answer a = call("GET", CS + "/abcd1234/interdiff" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    auto d = json::from_str<api::Interdiff>(a.body);
    EXPECT_TRUE(d) << a.body;
    return d ? *d : api::Interdiff{};
  };
  api::Interdiff forward = interdiff("?from=1&to=2&extra=1");
  EXPECT_EQ(forward.id.to_string(), A);
  EXPECT_EQ(forward.from, 1u);
  EXPECT_EQ(forward.to, 2u);
  // Both versions give a.txt the same blob, so it drops out and docs/b.txt is left. The old side
  // is taken from the version in `from`, the new side from the one in `to`.
  ASSERT_EQ(forward.changes.size(), 1u);
  EXPECT_EQ(forward.changes[0].path, "docs/b.txt");
  EXPECT_EQ(forward.changes[0].old->blob, blobs[1]);
  EXPECT_EQ(forward.changes[0].new_->blob, blobs[2]);
  // Going from 2 to 1 is allowed and swaps the sides, so blobs[2] is now the old one. Equal
  // versions also answer 200, with no changes.
  api::Interdiff backward = interdiff("?from=2&to=1");
  ASSERT_EQ(backward.changes.size(), 1u);
  EXPECT_EQ(backward.changes[0].old->blob, blobs[2]);
  EXPECT_TRUE(interdiff("?from=1&to=1").changes.empty());

  // Not part of the table below because two pieces of the text are checked: how it starts and
  // which field it finds missing.
  Answer missing = call("GET", CS + "/abcd1234/interdiff");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body.rfind("Failed to deserialize query string", 0), 0u) << missing.body;
  EXPECT_NE(missing.body.find("missing field `from`"), std::string::npos) << missing.body;
  // Neither 8 nor 9 exists, and the message naming 8 is what shows the order of the lookups. With
  // from=1 the first lookup succeeds and the message names 9.
  expect_refusals(
                  {
                      {"to past the last version", "GET", CS + "/abcd1234/interdiff?from=1&to=9", {}, 404,
                       error("not_found", "changeset has no version 9 you can see")},
                      {"from is looked up first", "GET", CS + "/abcd1234/interdiff?from=8&to=9", {}, 404,
                       error("not_found", "changeset has no version 8 you can see")},
                      {"versions of an unknown changeset", "GET", CS + "/ffff0000/versions", {}, 404,
                       error("not_found", "no changeset ffff0000 in demo", "list changesets with `trov list`")},
                  },
                  admin);
}

TEST_P(ChangesetRoutes, UpdatingTitleTopicDraftAndStack) {
  auto before = info(CS + "/" + A);
  Answer empty = call("PATCH", CS + "/abcd1234", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A PATCH with no fields succeeds but must not count as a change, so the update time stays as it
  // was.
  EXPECT_EQ(json::from_str<api::ChangesetInfo>(empty.body)->updated_at, before.updated_at);

  // The title keeps its outer spaces, whereas the stack label further down is trimmed to "series
  // one". Blank text also differs by field: a blank title is refused, a blank topic takes the
  // changeset out of its topic.
  Answer renamed = call("PATCH", CS + "/abcd1234", R"({"title":"  spaced  ","description":"why","topic":"release"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  auto r = *json::from_str<api::ChangesetInfo>(renamed.body);
  EXPECT_EQ(r.title, "  spaced  ");
  EXPECT_EQ(r.description, "why");
  EXPECT_EQ(r.topic, "release");  // created on first use
  EXPECT_TRUE(r.topic_id);

  // Sends one PATCH that must succeed and returns the record from its answer. The calls below run
  // in a fixed order, because the events read at the end are compared in the order they were
  // written.
  auto patched = [&](const std::string& body) {
    Answer a = call("PATCH", CS + "/abcd1234", body);
    EXPECT_EQ(a.status, 200) << body << ": " << a.body;
    return json::from_str<api::ChangesetInfo>(a.body).value_or(api::ChangesetInfo{});
  };
  EXPECT_FALSE(patched(R"({"topic":" "})").topic);
  EXPECT_TRUE(patched(R"({"draft":true})").draft);
  EXPECT_FALSE(patched(R"({"draft":false})").draft);
  // B builds on nothing and nothing builds on A, so each labels only itself.
  EXPECT_EQ(patched(R"({"stack":"  series one "})").stack, "series one");
  EXPECT_EQ(info(CS + "/" + B).stack, "");

  expect_refusals(
                  {
                      {"a blank title", "PATCH", CS + "/abcd1234", R"({"title":"   "})", 400,
                       error("bad_request", "title cannot be empty")},
                      {"a body that does not fit", "PATCH", CS + "/abcd1234", R"({"draft":"yes"})", 422,
                       "Failed to deserialize the JSON body into the target type: ", false},
                  },
                  admin);
  // One event per change made; the empty body and the refusals wrote none.
  std::vector<std::pair<std::string, std::string>> events;
  // Reads the events straight from the database in the order they were written. The version events
  // are filtered out, so that submitting the changesets does not mix with the updates under test.
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    auto rows = sql::query_all(
        c,
        "SELECT kind, detail FROM events WHERE kind LIKE 'changeset.%' AND kind <> 'changeset.version' ORDER BY id",
        {}, [](const sql::Row& row) -> sql::DbResult<std::pair<std::string, std::string>> {
          return std::pair{TROV_TRY(row.get_string(0)), TROV_TRY(row.get_string(1))};
        });
    if (!rows) return std::unexpected(db::internal(rows.error()));
    events = std::move(*rows);
    return {};
  });
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.first);
  // The first update is the PATCH with title, description and topic, three fields but one event.
  // The second is the cleared topic. Turning the draft mark on and off gives draft and then ready,
  // and the label gives stack.
  EXPECT_EQ(kinds, (std::vector<std::string>{"changeset.update", "changeset.update", "changeset.draft",
                                             "changeset.ready", "changeset.stack"}));
  // Has to stop the test on a wrong count, since the next checks index entries 0 and 4.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].second, fmt::format(R"({{"id":"{}"}})", A));
  EXPECT_EQ(events[4].second, fmt::format(R"({{"changesets":["{}"],"description":"series one","id":"{}"}})", A, A));

  // The owner's read-scoped token lacks the code ability.
  expect_refusals(
                  {{"a read-scoped token", "PATCH", CS + "/abcd1234", R"({"title":"x"})", 403,
                    error("forbidden", "changeset belongs to ann")}},
                  ann_read);
}

TEST_P(ChangesetRoutes, ArchivingAndWhatClosedChangesetsRefuse) {
  expect_refusals(
                  {{"the owner through a read-scoped token", "POST", CS + "/abcd1234/archive", {}, 403,
                    error("forbidden", "only the owner or a project admin can archive a changeset")}},
                  ann_read);
  // An anonymous caller is refused by the private project first.
  expect_refusals(
                  {{"anonymous", "POST", CS + "/abcd1234/archive", {}, 404,
                    error("not_found", "no project named \"demo\"", "list your projects with `trov project list`")}},
                  std::nullopt);

  // Archiving is idempotent: a second call answers 200 as well. From here on A is missing from the
  // plain listing and found only when its state is asked for.
  Answer archived = call("POST", CS + "/abcd1234/archive");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(json::from_str<api::ChangesetInfo>(archived.body)->state, "archived");
  EXPECT_EQ(call("POST", CS + "/abcd1234/archive").status, 200);  // archived again
  EXPECT_EQ(list("?state=archived").ids, (std::vector<std::string>{A}));
  EXPECT_EQ(list("").ids, (std::vector<std::string>{B}));

  // Landing B directly gives the test its second kind of closed changeset, next to the archived A.
  Answer landed = call("POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", B));
  ASSERT_EQ(landed.status, 200) << landed.body;

  // The first case pairs a title, which an archived changeset still accepts, with a stack label,
  // which it does not. The title check after the table proves that the body is refused as a whole
  // and not applied in part. Archiving a landed changeset has its own error code, "landed", while
  // the other refusals say "closed".
  expect_refusals(
                  {
                      {"a stack label on an archived changeset", "PATCH", CS + "/abcd1234",
                       R"({"title":"never","stack":"s"})", 409, error("closed", "changeset is archived")},
                      {"a draft mark on an archived changeset", "PATCH", CS + "/abcd1234", R"({"draft":true})", 409,
                       error("closed", "changeset is archived")},
                      {"archiving a landed changeset", "POST", CS + "/abcd5678/archive", {}, 409,
                       error("landed", "landed changesets cannot be archived")},
                      {"attesting a landed changeset", "POST", CS + "/abcd5678/attestations",
                       R"({"kind":"ci","passed":true})", 409, error("closed", "changeset is landed")},
                  },
                  admin);
  // The refused body wrote nothing; the mark it already has and the title
  // may still be set.
  EXPECT_EQ(info(CS + "/" + A).title, "two files");
  Answer same_mark = call("PATCH", CS + "/abcd1234", R"({"draft":false,"title":"kept"})");
  ASSERT_EQ(same_mark.status, 200) << same_mark.body;
  EXPECT_EQ(json::from_str<api::ChangesetInfo>(same_mark.body)->title, "kept");
}

TEST_P(ChangesetRoutes, ChangesPauseWhileTheProjectMovesAndReadsGoOn) {
  // The move is set up as a bare database row, so no second server takes part. The running server
  // has to notice it on the next request.
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    return exec(c, "INSERT INTO project_moves (project_id, state, server, project, user_id, created_at) "
                             "SELECT id, 'moving', 'https://next.example', 'demo', 1, 't' FROM projects WHERE name = "
                   "'demo'");
  });
  EXPECT_EQ(call("GET", CS + "/abcd1234").status, 200);
  EXPECT_EQ(call("GET", CS + "/abcd1234/versions").status, 200);
  // The optionals are spelled out because a braced list in a range-for needs elements of one type,
  // and the two tuples would otherwise differ.
  for (auto [method, path, body] : {std::tuple{"PATCH", CS + "/abcd1234", std::optional<std::string>(R"({"title":"t"})")},
                                    std::tuple{"POST", CS + "/abcd1234/archive", std::optional<std::string>()}}) {
    Answer a = call(method, path, body);
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_NE(a.body.find(R"("error":"project_moving")"), std::string::npos) << a.body;
  }
  // Still active, so the refused archive left no trace.
  EXPECT_EQ(info(CS + "/" + A).state, "active");
}

// Bob is a developer of demo; members may write in `team` and read `docs`.
class SharedChangesetRoutes : public ChangesetRoutes {
 protected:
  // Adds bob with a full token, a write role in the project, and the two namespaces with their
  // grants to members. The namespace test depends on `team` being writable and `docs` only
  // readable for him.
  db::ApiResult<void> prepare(sql::Conn& c, int64_t project) override {
    int64_t bob_id = TROV_TRY(db::create_user(c, "bob", false));
    bob = TROV_TRY(db::api(db::insert_full_token(c, bob_id, "bob's")));
    TROV_TRY(exec(c, "INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'write')", {project, bob_id}));
    for (auto [ns, access] : {std::pair{"team", "write"}, std::pair{"docs", "read"}}) {
      // The namespace may exist already, which is fine and left alone. The grant below is
      // overwritten instead, so the access is the one listed here whatever was set before.
      TROV_TRY(exec(c, "INSERT INTO namespaces (project_id, name, listed, created_at) VALUES (?1, ?2, 1, 't') "
                    "ON CONFLICT DO NOTHING",
                    {project, std::string(ns)}));
      TROV_TRY(exec(c,
                    "INSERT INTO namespace_grants (project_id, namespace, principal, access) VALUES (?1, ?2, "
                    "'members', ?3) ON CONFLICT (project_id, namespace, principal) DO UPDATE SET access = "
                    "excluded.access",
                    {project, std::string(ns), std::string(access)}));
    }
    return {};
  }
  // Lists the version numbers a given caller can see, in the order answered. An unreadable body
  // yields an empty list, which matches none of the expected ones.
  std::vector<uint32_t> version_numbers(const std::optional<std::string>& token) {
    Answer a = call_as(token, "GET", CS + "/abcd1234/versions");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<uint32_t> out;
    // value_or returns the vector by value, and the range-for keeps that temporary alive for the
    // whole loop.
    for (const auto& v : json::from_str<std::vector<api::VersionInfo>>(a.body).value_or(std::vector<api::VersionInfo>{})) out.push_back(v.version);
    return out;
  }
  // The token that prepare creates, passed to call_as to act as bob.
  std::string bob;
};

TEST_P(SharedChangesetRoutes, VersionsInAHiddenNamespaceStayHiddenFromOthers) {
  // Only the current version moves to team; version 1 stays in ~ann.
  Answer moved = call("PATCH", CS + "/abcd1234", R"({"namespace":"team"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::from_str<api::ChangesetInfo>(moved.body)->namespace_, "team");

  EXPECT_EQ(version_numbers(admin), (std::vector<uint32_t>{1, 2}));
  // Version 1 is left out of the list for bob without any error, while the owner still gets both.
  EXPECT_EQ(version_numbers(bob), (std::vector<uint32_t>{2}));
  EXPECT_EQ(call("GET", CS + "/abcd1234?version=1").status, 200);
  EXPECT_EQ(call_as(bob, "GET", CS + "/abcd1234?version=2").status, 200);
  // B stays in ~ann: hidden from bob, so "abcd" is no longer ambiguous to him.
  Answer by_prefix = call_as(bob, "GET", CS + "/abcd");
  ASSERT_EQ(by_prefix.status, 200) << by_prefix.body;
  EXPECT_EQ(json::from_str<api::ChangesetInfo>(by_prefix.body)->id.to_string(), A);
  Answer listed = call_as(bob, "GET", CS + "?ids=abcd5678,abcd1234");
  // Two ids were named, so the total is 2 even though B is hidden from bob and only A is in the
  // body. The plain listing below counts just what he can see and says 1.
  EXPECT_EQ(header_of(listed.response, "x-total-count"), "2");
  EXPECT_EQ(json::from_str<std::vector<api::ChangesetInfo>>(listed.body)->size(), 1u);
  EXPECT_EQ(header_of(call_as(bob, "GET", CS).response, "x-total-count"), "1");

  // A writer of the namespace may retitle, and name the namespace it is in.
  EXPECT_EQ(call_as(bob, "PATCH", CS + "/abcd1234", R"({"title":"retitled","namespace":"team"})").status, 200);
  // What bob cannot see is answered 404, in the words used for things that do not exist, so the
  // answer does not give away a hidden version or changeset. What he can see but may not do is
  // answered 403.
  expect_refusals({
                      {"an earlier version in a hidden namespace", "GET", CS + "/abcd1234?version=1", {}, 404,
                       error("not_found", "changeset has no version 1 you can see")},
                      {"an interdiff from a hidden version", "GET", CS + "/abcd1234/interdiff?from=1&to=2", {}, 404,
                       error("not_found", "changeset has no version 1 you can see")},
                      {"a changeset in another's personal namespace", "GET", CS + "/abcd5678", {}, 404,
                       error("not_found", "no changeset abcd5678 in demo", "list changesets with `trov list`")},
                      {"a move by someone else", "PATCH", CS + "/abcd1234", R"({"namespace":"docs"})", 403,
                       error("forbidden", "only the owner can move a changeset to another namespace")},
                      {"an archive by someone else", "POST", CS + "/abcd1234/archive", {}, 403,
                       error("forbidden", "only the owner or a project admin can archive a changeset")},
                  },
                  bob);
  // Where members only read, bob may not change it at all.
  ASSERT_EQ(call("PATCH", CS + "/abcd1234", R"({"namespace":"docs","history":true})").status, 200);
  // With "history" set, the earlier versions moved along with the current one, so version 1 has
  // become visible to bob too.
  EXPECT_EQ(version_numbers(bob), (std::vector<uint32_t>{1, 2}));
  expect_refusals({{"a reader of the namespace", "PATCH", CS + "/abcd1234", R"({"title":"x"})", 403,
                    error("forbidden", "changeset belongs to ann")}},
                  bob);
}

// Runs only the tests written for this class. Those of ChangesetRoutes are not repeated with bob's
// setup, although the fixture derives from it.
INSTANTIATE_TEST_SUITE_P(Both, SharedChangesetRoutes,
                         ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

// ---------------------------------------------------------------- attestations

TEST_P(ChangesetRoutes, AttestationsAreAddedAndReadBack) {
  Answer added = call("POST", CS + "/abcd1234/attestations", R"({"kind":"ci","passed":true,"note":"green","details":"log"})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto after = *json::from_str<api::ChangesetInfo>(added.body);
  ASSERT_EQ(after.attestations.size(), 1u);
  // A reference into `after`, which therefore has to stay unchanged while the id is used in the
  // paths below.
  const api::Attestation& a = after.attestations[0];
  EXPECT_EQ(a.kind, "ci");
  EXPECT_EQ(a.title, "green");
  EXPECT_EQ(a.version, 2u);  // the current version when none is named
  EXPECT_EQ(a.user, "ann");
  EXPECT_FALSE(a.signed_by);
  EXPECT_TRUE(after.version_hash);
  // The read of one changeset lists it too.
  EXPECT_EQ(info(CS + "/" + A).attestations, after.attestations);

  const std::string one = fmt::format("{}/abcd1234/attestations/{}", CS, a.id);
  Answer text = call("GET", one);
  ASSERT_EQ(text.status, 200) << text.body;
  auto t = *json::from_str<api::AttestationText>(text.body);
  EXPECT_EQ(t.id, a.id);
  EXPECT_EQ(t.details, "log");
  EXPECT_EQ(t.details_sha256, hash::sha256(std::string_view("log")));
  // A leading plus sign is read as part of the number, so both spellings reach the same
  // attestation.
  EXPECT_EQ(call("GET", fmt::format("{}/abcd1234/attestations/+{}", CS, a.id)).body, text.body);
  // Reading needs no sign-in where the project is readable: not here.
  EXPECT_EQ(call_as(std::nullopt, "GET", one).status, 404);

  // An id of -5 is a valid number that matches nothing and gives 404, while "five" cannot be read
  // at all and gives 400. Version 0 and version 3 are both refused, with different messages,
  // because 0 is the empty start and 3 was never submitted.
  expect_refusals(
      {
          {"another changeset's attestation", "GET", fmt::format("{}/abcd5678/attestations/{}", CS, a.id), {}, 404,
           error("not_found", fmt::format("no attestation {} on that changeset", a.id))},
          {"a negative id", "GET", CS + "/abcd1234/attestations/-5", {}, 404,
           error("not_found", "no attestation -5 on that changeset")},
          {"an id that is no number", "GET", CS + "/abcd1234/attestations/five", {}, 400, "Invalid URL: ", false},
          {"a verdict given as text", "POST", CS + "/abcd1234/attestations", R"({"kind":"ci","passed":"yes"})", 422,
           "Failed to deserialize the JSON body into the target type: ", false},
          {"version 0", "POST", CS + "/abcd1234/attestations", R"({"kind":"ci","passed":true,"version":0})", 400,
           error("bad_request", "version 0 is the empty start of the changeset; there is nothing to attest")},
          {"a version past the last", "POST", CS + "/abcd1234/attestations",
           R"({"kind":"ci","passed":false,"version":3})", 400, error("bad_request", "changeset has no version 3")},
          {"a bad kind", "POST", CS + "/abcd1234/attestations", R"({"kind":"-ci","passed":true})", 400,
           error("bad_request",
                 "invalid attestation name \"-ci\": use 1-64 letters, digits, '-', '_' or '.', starting with a letter "
                 "or digit")},
          {"a signature that is no signature", "POST", CS + "/abcd1234/attestations",
           R"({"kind":"ci","passed":true,"signature":"hello"})", 400, "", false},
      },
      admin);
  // Here the missing sign-in is reported before the private project is looked at, so the answer is
  // 401; an anonymous archive of the same project is answered 404.
  expect_refusals(
                  {{"anonymous", "POST", CS + "/abcd1234/attestations", R"({"kind":"ci","passed":true})", 401,
                    error("unauthorized", "this needs a signed-in user", "run `trov login <url>`")}},
                  std::nullopt);
  // Still the one from the start of the test, so none of the refused requests stored anything.
  EXPECT_EQ(info(CS + "/" + A).attestations.size(), 1u);
}

TEST_P(ChangesetRoutes, AnAttestationThatMakesAQueuedChangesetReadyLandsIt) {
  // demo becomes public and needs a passing ci check to land; B waits in the queue.
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    TROV_TRY(exec(c, R"(UPDATE projects SET rules = '{"required_attestations":["ci"],"public":true}' WHERE name = 'demo')"));
    // B is queued by writing its columns, with ann and her persona "human" found through the join.
    // This puts it in the queue without its required check, so the attestations that follow decide
    // whether it lands.
    return exec(c,
                "UPDATE changesets SET queued = 1, queued_by = u.id, queued_persona = p.id, queued_at = "
                "'2026-01-01T00:00:00Z' FROM users u JOIN personas p ON p.user_id = u.id AND p.name = 'human' "
                "WHERE u.name = 'ann' AND changesets.id = ?1",
                {B});
  });
  // A failing check is recorded but does not satisfy the rule, so B stays active.
  Answer failed = call("POST", CS + "/abcd5678/attestations", R"({"kind":"ci","passed":false})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(json::from_str<api::ChangesetInfo>(failed.body)->state, "active");

  Answer passed = call("POST", CS + "/abcd5678/attestations", R"({"kind":"ci","passed":true})");
  ASSERT_EQ(passed.status, 200) << passed.body;
  auto landed = *json::from_str<api::ChangesetInfo>(passed.body);
  // Landing happens within the attestation request itself: its answer already shows the new state
  // and sequence number 1. The failed check from before stays on record, which makes two
  // attestations, and does not hold the changeset back.
  EXPECT_EQ(landed.state, "landed");
  EXPECT_EQ(landed.landed_seq, 1u);
  ASSERT_EQ(landed.attestations.size(), 2u);

  // Anyone may read attestations in a public project's public namespace;
  // changing needs a user.
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    TROV_TRY(exec(c, "INSERT INTO namespaces (project_id, name, listed, created_at) SELECT id, 'open', 1, 't' FROM "
                     "projects WHERE name = 'demo'"));
    return exec(c, "INSERT INTO namespace_grants (project_id, namespace, principal, access) SELECT id, 'open', "
                   "'public', 'read' FROM projects WHERE name = 'demo'");
  });
  // The history moves as well, so both versions of A now sit in the namespace that the public may
  // read.
  ASSERT_EQ(call("PATCH", CS + "/abcd1234", R"({"namespace":"open","history":true})").status, 200);
  Answer attested = call("POST", CS + "/abcd1234/attestations", R"({"kind":"ci","passed":true,"details":"ok"})");
  ASSERT_EQ(attested.status, 200) << attested.body;
  int64_t n = json::from_str<api::ChangesetInfo>(attested.body)->attestations.at(0).id;
  Answer text = call_as(std::nullopt, "GET", fmt::format("{}/abcd1234/attestations/{}", CS, n));
  EXPECT_EQ(text.status, 200) << text.body;
  // The project is now visible to anyone, so an anonymous caller is no longer told that it does
  // not exist. The archive asks for a sign-in with 401, while the update is refused with 403 even
  // though its body changes nothing.
  expect_refusals({{"an anonymous archive", "POST", CS + "/abcd1234/archive", {}, 401,
                    error("unauthorized", "this needs a signed-in user", "run `trov login <url>`")},
                   {"an anonymous update", "PATCH", CS + "/abcd1234", "{}", 403,
                    error("forbidden", "changeset belongs to ann")}},
                  std::nullopt);
}

TEST_P(ChangesetRoutes, SignedAttestationsNeedARegisteredKey) {
  std::string keygen = find_ssh_keygen();
  if (keygen.empty()) GTEST_SKIP() << "ssh-keygen is not installed; SSH signatures cannot be made here";
  // Runs a shell command without showing its output and is true only when the command exits with
  // 0.
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  // Makes an ed25519 key pair in the test's directory. The empty passphrase keeps ssh-keygen from
  // asking for one. The returned path is the private key; the public half lies beside it with
  // ".pub" added.
  auto make_key = [&](const std::string& name) {
    fs::path key = dir_.path() / name;
    EXPECT_TRUE(run(keygen + " -q -t ed25519 -N '' -C ann@trov -f " + key.string()));
    return key;
  };
  // Gives each message a file of its own, because ssh-keygen writes the signature next to it under
  // the same name plus ".sig".
  int signed_count = 0;
  auto sign = [&](const fs::path& key, const std::string& message, std::string_view ns) {
    fs::path msg = dir_.path() / fmt::format("message{}", ++signed_count);
    // The temporary stream closes at the end of this statement, so the message is fully on disk
    // before ssh-keygen reads it. Binary mode keeps the bytes exactly as they are to be signed.
    std::ofstream(msg, std::ios::binary) << message;
    EXPECT_TRUE(run(keygen + " -Y sign -q -f " + key.string() + " -n " + std::string(ns) + " " + msg.string() +
                    " </dev/null"));
    return read_text(msg.string() + ".sig");
  };
  fs::path registered = make_key("registered"), stranger = make_key("stranger");
  std::string public_line = read_text(registered.string() + ".pub");
  std::string fingerprint;
  with_db([&](sql::Conn& c) -> db::ApiResult<void> {
    // The fingerprint comes from parsing the public key that was just made, so it can be stored
    // with the key and later compared with signed_by. The second key is never stored and serves as
    // the unknown signer.
    auto key = object::parse_openssh_public_key(public_line);
    if (!key) return std::unexpected(db::internal(sql::DbError::other(key.error().display())));
    fingerprint = key->fingerprint();
    return exec(c, "INSERT INTO signing_keys (user_id, persona, public_key, fingerprint, algorithm, label, "
                             "created_at, revoked) SELECT id, NULL, ?1, ?2, 'ssh-ed25519', 'laptop', 't', 0 FROM users WHERE name = 'ann'",
                {public_line, fingerprint});
  });

  // The hash of A's current version goes into the signed text, which ties a signature to that
  // content.
  Hash content = *info(CS + "/" + A).version_hash;
  // Title, verdict and details have to repeat the values used for the signed text below. No
  // version is named, so the current one, 2, applies. The signature spans several lines and goes
  // through to_json, which adds the quotes and escapes, so its placeholder stands bare.
  auto body = [&](const std::string& signature) {
    return fmt::format(R"({{"kind":"ci","passed":true,"title":"green","details":"log","signature":{}}})",
                       json::to_json(signature));
  };
  auto texts = api::attestation_texts("demo", *Uuid::parse(A), 2, content, "ci", true, "green", "log");

  // The v3 text and the older v1 text are both accepted.
  for (const std::string& text : {texts[0], texts[2]}) {
    Answer signed_ = call("POST", CS + "/abcd1234/attestations", body(sign(registered, text, ATTESTATION_NAMESPACE)));
    ASSERT_EQ(signed_.status, 200) << signed_.body;
    EXPECT_EQ(json::from_str<api::ChangesetInfo>(signed_.body)->attestations.back().signed_by, fingerprint);
  }

  // The signatures are made while this table is built, before the first request. Each differs from
  // an accepted one in a single point: the key, the signing namespace, or the verdict, where the
  // signed text says failed but the body says passed.
  struct Case {
    const char* name;
    std::string signature;
    std::string message_start;
  } cases[] = {
      {"an unregistered key", sign(stranger, texts[0], ATTESTATION_NAMESPACE), "signature rejected: key SHA256:"},
      {"another namespace", sign(registered, texts[0], "trov-tag"),
       "signature rejected: namespace is trov-tag, expected trov-attestation"},
      {"another verdict", sign(registered, api::attestation_texts("demo", *Uuid::parse(A), 2, content, "ci", false,
                                                                  "green", "log")[0],
                               ATTESTATION_NAMESPACE),
       "signature rejected: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("POST", CS + "/abcd1234/attestations", body(c.signature));
    EXPECT_EQ(a.status, 400) << a.body;
    auto e = json::parse(a.body);
    ASSERT_TRUE(e) << a.body;
    // Only the start is compared, because the text goes on with details such as the fingerprint of
    // a key made fresh on each run.
    EXPECT_EQ(e->find("message")->as_string()->rfind(c.message_start, 0), 0u) << a.body;
  }
  // These are the two accepted signatures; the three rejected ones added nothing.
  EXPECT_EQ(info(CS + "/" + A).attestations.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Both, ChangesetRoutes,
                         ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
