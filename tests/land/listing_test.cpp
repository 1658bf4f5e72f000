// Listing a project's changesets and finding the landed changesets that
// touched a changeset's paths.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "server/db/namespaces.h"
#include "server/land/apply.h"
#include "server/land/listing.h"
#include "server/land/versions.h"
#include "server/api/error.h"
#include "server/store/records.h"
#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;
using test::edit_file;

// Adds a second member, bob, and two shared namespaces that members may write to. They differ only
// in whether they are listed, so a difference in what bob is shown comes from that flag.
class ListingTest : public test::LandFixture {
 protected:
  void SetUp() override {
    test::LandFixture::SetUp();
    // When the base SetUp has skipped, no store is open and the steps below would fail.
    if (IsSkipped()) return;
    bob = make_member("bob");
    for (auto [ns, listed] : {std::pair{"team", true}, {"quiet", false}})
      ASSERT_TRUE(db.run([&](sql::Conn& c) {
        return db::set_namespace(c, project, ns, listed, {db::Grant{"members", Role::Write}});
      }));
  }

  // Without a namespace the changeset goes to the submitter's personal one. The file's name and
  // content both come from the title, so changesets with different titles touch different paths
  // and do not conflict.
  Uuid submit_in(const std::string& title, std::optional<std::string> ns, const db::Caller& who,
                 std::optional<std::string> topic = std::nullopt) {
    Uuid id = Uuid::new_v4();
    ops::SubmitChangeset s;
    s.title = title;
    s.namespace_ = std::move(ns);
    s.topic = std::move(topic);
    s.changes = {add_file(title + ".txt", blob(title + "\n"))};
    s.draft = false;
    auto r = try_submit(id, s, &who);
    EXPECT_TRUE(r) << title << ": " << r.error().message;
    // Creation times a second apart, so that creation order is submit order.
    std::string at = fmt::format("2026-01-01T00:00:{:02}Z", submitted++);
    // Submitting sets its own creation time, so the row is overwritten afterwards.
    EXPECT_TRUE(db.run([&](sql::Conn& c) {
      return c.execute("UPDATE changesets SET created_at = ?1 WHERE id = ?2", {at, id.to_string()});
    }));
    return id;
  }

  // Returns the result unchecked, so a test can look at a refusal as well.
  db::ApiResult<ops::ChangesetList> list(const db::Caller& who, ops::ChangesetListOptions o) {
    auto a = access(who);
    return db.run([&](sql::Conn& c) { return ops::list_changesets(c, who, a, o); });
  }

  static std::vector<std::string> titles(const ops::ChangesetList& l) {
    std::vector<std::string> out;
    for (const auto& c : l.changesets) out.push_back(c.title);
    return out;
  }

  // The titles of the landed changesets that `who` is shown for each file
  // of a changeset on `base` with these files.
  std::vector<std::vector<std::string>> landed_on_paths(const db::Caller& who, int64_t base,
                                                        std::vector<FileChange> files) {
    // The row is built in memory and not submitted, which lets a test pair a base with files that
    // a real submit would not allow together.
    db::ChangesetRow shown;
    shown.id = Uuid::new_v4();
    shown.project_id = project;
    shown.base_seq = base;
    shown.changes = std::move(files);
    auto acc = access(who);
    auto r = db.run([&](sql::Conn& conn) { return ops::landed_changesets_on_path(conn, who, acc, shown); });
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::vector<std::string>> out;
    if (r)
      for (const auto& list : *r) {
        // The inner list is added before it is filled, so a file with no landed changesets still
        // has an empty one and the lists stay in step with the files.
        out.emplace_back();
        for (const auto& info : list) out.back().push_back(info.title);
      }
    return out;
  }

  db::Caller bob;
  // Becomes the seconds of the next creation time, so one test can submit at most 60 changesets
  // through `submit_in` before the text stops being a valid time.
  int submitted = 0;
};

using Titles = std::vector<std::string>;

// Four changesets stay in flight and one lands. ann, who owns the project, sees all four; bob sees
// the two in the listed namespace, and not the one in `quiet` even though he may write there.
TEST_P(ListingTest, VisibilityStatesTopicMineAndPaging) {
  submit_in("private", std::nullopt, ann);  // ann's personal namespace
  submit_in("shared", "team", ann, "wave");
  submit_in("unlisted", "quiet", ann);
  submit_in("bobs", "team", bob);
  Uuid landed = submit_in("done", "team", ann);
  ASSERT_TRUE(land({landed}));
  auto inflight = *ops::states_from_word("inflight");
  struct Case {
    std::string name;
    bool as_ann;
    ops::ChangesetListOptions options;
    uint64_t total;
    Titles titles;
  };
  // Paging is an offset and a length, and `total` counts the matches before the cut: offset 1 and
  // length 2 over four matches give the second and third, with a total of 4. `.paging` is written
  // before `.states` because designated initializers must follow the order of declaration.
  const Case cases[] = {
      {"owner sees all in flight", true, {.states = inflight}, 4, {"private", "shared", "unlisted", "bobs"}},
      {"member sees listed shared ones", false, {.states = inflight}, 2, {"shared", "bobs"}},
      {"every state", false, {.states = *ops::states_from_word("all")}, 3, {"shared", "bobs", "done"}},
      {"landed only", true, {.states = *ops::states_from_word("landed")}, 1, {"done"}},
      {"mine", false, {.states = inflight, .mine = true}, 1, {"bobs"}},
      {"topic by name", false, {.states = inflight, .topic = "wave"}, 1, {"shared"}},
      {"a page", true, {.paging = std::pair{1, 2}, .states = inflight}, 4, {"shared", "unlisted"}},
      {"a page cut at the end", true, {.paging = std::pair{3, 5}, .states = inflight}, 4, {"bobs"}},
      {"an offset past the end", true, {.paging = std::pair{9, 5}, .states = inflight}, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = list(c.as_ann ? ann : bob, c.options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->total, c.total);
    EXPECT_EQ(titles(*r), c.titles);
  }
  // An unknown word gives no value, so callers must check before they dereference, as the calls
  // above may skip for known words.
  EXPECT_FALSE(ops::states_from_word("sideways"));
}

// A topic that does not exist is an error, not a filter that matches nothing, so a mistyped name
// is noticed. The project has no changesets here, which shows that the topic is looked up even
// when there is nothing to list.
TEST_P(ListingTest, AnUnknownTopicIsNotFoundEvenInAnEmptyProject) {
  auto r = list(ann, {.topic = "nope"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(r.error().error, "not_found");
  EXPECT_EQ(r.error().message, "no topic nope");
}

TEST_P(ListingTest, OnlyTheDetailsAskedForAreLoaded) {
  Uuid a = submit_in("alpha", "team", ann);
  Uuid b = submit_in("beta", "team", ann);
  // An attestation on the first; the two are made to conflict once the
  // index exists (building it starts from no edges).
  codec::AttestationAdded att;
  att.target = codec::VersionRef{a, 1};
  att.kind = "ci";
  att.passed = true;
  att.note = "green";
  att.user_id = ann.user_id;
  att.persona_id = ann.persona_id;
  att.created_at = format_now_rfc3339();
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, att); }));
  // Submitting built the index; it goes missing, as after a journal replay,
  // so that the listing's own build shows.
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return c.execute("DELETE FROM conflict_index", {}); }));

  // The flags say which details the listing must have filled in, and whether the conflict index
  // exists afterwards.
  struct Case {
    std::string name;
    std::optional<std::set<std::string>> fields;
    bool changes;
    bool files, relations, attestations, index_built;
  };
  // The order of the cases matters. The first four must leave the index missing, the fifth asks
  // for relations and builds it, and the last finds it there. Leaving `fields` unset asks for all
  // of them, but `changes` is separate and stays off; turning it on also fills in `files`.
  const Case cases[] = {
      {"id and title", std::set<std::string>{"id", "title"}, false, false, false, false, false},
      {"files", std::set<std::string>{"files"}, false, true, false, false, false},
      {"changes flag", std::set<std::string>{"id"}, true, true, false, false, false},
      {"attestations", std::set<std::string>{"attestations"}, false, false, false, true, false},
      {"relations build the index", std::set<std::string>{"blocked_by"}, false, false, false, false, true},
      {"everything", std::nullopt, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = list(ann, {.fields = c.fields, .changes = c.changes});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(titles(*r), (Titles{"alpha", "beta"}));
    const auto& first = r->changesets[0];
    EXPECT_EQ(first.files, c.files ? Titles{"alpha.txt"} : Titles{});
    // The fifth case expects no relations although it asks for them: the index was only just built
    // and has no edges yet.
    EXPECT_EQ(first.conflicts_with, c.relations ? std::vector<Uuid>{b} : std::vector<Uuid>{});
    // The edge is stored once, as a pair, but it must show on both changesets.
    EXPECT_EQ(r->changesets[1].conflicts_with, c.relations ? std::vector<Uuid>{a} : std::vector<Uuid>{});
    ASSERT_EQ(first.attestations.size(), c.attestations ? 1u : 0u);
    if (c.attestations) {
      // What the record calls `note` is listed as `title`.
      EXPECT_EQ(first.attestations[0].title, "green");
      EXPECT_EQ(first.attestations[0].user, "ann");
    }
    EXPECT_EQ(first.changes.has_value(), c.changes);
    if (c.changes) {
      ASSERT_EQ(first.changes->size(), 1u);
      EXPECT_EQ((*first.changes)[0].path, "alpha.txt");
    }
    // Counted right after the listing, so an index built without need shows in the case that
    // caused it.
    EXPECT_EQ(db.count("conflict_index"), c.index_built ? 1 : 0);
    // Takes effect after the fifth case, when the index exists without edges. The last case then
    // has a relation to find.
    if (c.index_built && db.count("conflict_edges") == 0)
      ASSERT_TRUE(db.run([&](sql::Conn& conn) {
        return conn.execute("INSERT INTO conflict_edges (project_id, a, b, path) VALUES (?1, ?2, ?3, 'x.txt')",
                            {project, a.to_string(), b.to_string()});
      }));
  }
  // The index was built once: the edge added after it survives.
  EXPECT_EQ(db.count("conflict_edges"), 1);
}

TEST_P(ListingTest, AttestationsAreReadAcrossTheChunkBoundary) {
  Uuid a = submit_in("first", "team", ann);
  Uuid b = submit_in("last", "team", ann);
  // One attestation goes to the first changeset and two to the last, so the order within one
  // changeset can be checked too.
  for (const auto& [id, kind] : {std::pair{a, "ci"}, {b, "lint"}, {b, "review"}}) {
    codec::AttestationAdded att;
    att.target = codec::VersionRef{id, 1};
    att.kind = kind;
    att.passed = true;
    att.user_id = ann.user_id;
    att.persona_id = ann.persona_id;
    att.created_at = format_now_rfc3339();
    ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, att); }));
  }
  // 401 ids: the first and the 401st have attestations, so each chunk finds one.
  std::vector<Uuid> ids{a};
  // One real id, 399 that belong to no changeset and one more real id make 401. The unknown ids
  // must add no entries, hence the size of 2 below.
  for (int i = 0; i < 399; ++i) ids.push_back(Uuid::new_v4());
  ids.push_back(b);
  auto r = db.run([&](sql::Conn& c) { return ops::load_attestations(c, ids); });
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  ASSERT_EQ((*r)[a].size(), 1u);
  EXPECT_EQ((*r)[a][0].kind, "ci");
  ASSERT_EQ((*r)[b].size(), 2u);
  EXPECT_EQ((*r)[b][0].kind, "lint");
  EXPECT_EQ((*r)[b][1].kind, "review");
  // Attestations of one changeset come in the order they were recorded, by ascending id.
  EXPECT_LT((*r)[b][0].id, (*r)[b][1].id);
  // No ids is a valid request and gives an empty result, not an error.
  auto none = db.run([&](sql::Conn& c) { return ops::load_attestations(c, {}); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The lands make revisions 1 and 2 on `a.txt` and revision 3 on `b.txt`. A changeset on base b is
// shown the lands after b that touched its paths.
TEST_P(ListingTest, LandedChangesetsOnAChangesetsPaths) {
  Hash v1 = blob("one\n"), v2 = blob("two\n"), v3 = blob("three\n");
  Uuid first = submit({add_file("a.txt", v1)}, 0, "first");
  ASSERT_TRUE(land({first}));
  Uuid second = submit({edit_file("a.txt", v1, v2)}, 1, "second");
  ASSERT_TRUE(land({second}));
  Uuid other = submit({add_file("b.txt", v3)}, 2, "other");
  ASSERT_TRUE(land({other}));
  struct Case {
    std::string name;
    int64_t base;
    std::vector<FileChange> files;
    std::vector<Titles> found;
  };
  // With base 1, the land at revision 1 is already part of the base, so only `second`, at 2, is
  // found. No files give no lists at all, while a file without matches gives one empty list.
  const Case cases[] = {
      {"no files", 0, {}, {}},
      {"everything after base 0", 0, {edit_file("a.txt", v2, v3)}, {{"first", "second"}}},
      {"after base 1 only", 1, {edit_file("a.txt", v2, v3)}, {{"second"}}},
      {"nothing after the last land", 3, {edit_file("a.txt", v2, v3)}, {{}}},
      {"one list per file", 0, {edit_file("a.txt", v2, v3), add_file("c.txt", v3), edit_file("b.txt", v3, v1)},
       {{"first", "second"}, {}, {"other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(landed_on_paths(ann, c.base, c.files), c.found);
  }
  // The landed changesets are in ann's personal namespace: bob sees none.
  EXPECT_EQ(landed_on_paths(bob, 0, {edit_file("a.txt", v2, v3)}), std::vector<Titles>{{}});
}

// When a file shares an op id with changes landed on the same path, those lands are returned and
// the base plays no part. Only without such a match does the lookup fall back to the lands after
// the base.
TEST_P(ListingTest, LandedChangesetsSharingAnOpIdComeBeforeTheBaseRule) {
  Hash v1 = blob("one\n"), v2 = blob("two\n"), v3 = blob("three\n");
  const Hash o1 = hash::blob_id(std::string_view("op 1")), o2 = hash::blob_id(std::string_view("op 2")),
             o3 = hash::blob_id(std::string_view("op 3")), o9 = hash::blob_id(std::string_view("op 9"));
  // Three lands; each landed changeset's content then carries the op ids
  // its client recorded.
  struct Landed {
    const char* title;
    FileChange change;
    std::vector<Hash> ops;
  };
  const Landed landed[] = {{"first", add_file("a.txt", v1), {o1}},
                           {"second", edit_file("a.txt", v1, v2), {o2}},
                           {"other", add_file("b.txt", v3), {o3}}};
  int64_t base = 0;
  for (const auto& l : landed) {
    // `base` goes 0, 1, 2, which is the tip each time, since every pass lands one changeset.
    Uuid id = submit({l.change}, uint64_t(base++), l.title);
    ASSERT_TRUE(land({id}));
    FileChange with_ops = l.change;
    with_ops.ops = l.ops;
    ASSERT_TRUE(db.run([&](sql::Conn& c) -> db::ApiResult<uint64_t> {
      // The changes are stored again with their op ids, and the landed row is pointed at the new
      // content. This is done after the land, so landing itself works on changes without op ids.
      auto h = records::put(c, project, {with_ops}, {});
      if (!h) return std::unexpected(api::from_store_error(h.error()));
      return db::api(c.execute("UPDATE changesets SET content = ?1 WHERE id = ?2",
                               {sql::blob(*h), sql::Value::text(id.to_string())}));
    }));
  }
  // The edit is the same each time, so the cases differ only in the op ids and the base.
  auto a_with = [&](std::vector<Hash> ops) {
    FileChange c = edit_file("a.txt", v2, v3);
    c.ops = std::move(ops);
    return c;
  };
  struct Case {
    std::string name;
    int64_t base;
    std::vector<Hash> ops;
    Titles found;
  };
  // In the first case the base rule alone would give `second`, but o1 belongs to `first`, which
  // wins although it landed at revision 1. In the last, o3 was recorded on `b.txt` and does not
  // count for `a.txt`, so the base rule applies and gives both lands after 0.
  const Case cases[] = {
      {"an op of the first land, though only the second landed after the base", 1, {o1}, {"first"}},
      {"one shared op among others", 0, {o9, o2}, {"second"}},
      {"both by their ops, in landed order, even past the base", 3, {o2, o1}, {"first", "second"}},
      {"no shared op: landed after the base", 1, {o9}, {"second"}},
      {"an op the other land made on another path does not count", 0, {o3}, {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The changeset has a single file, so the expected titles are wrapped in one list.
    EXPECT_EQ(landed_on_paths(ann, c.base, {a_with(c.ops)}), std::vector<Titles>{c.found});
  }
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(ListingTest);

}  // namespace
}  // namespace trov
