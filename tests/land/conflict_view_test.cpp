// The conflict view over stored edges: direct conflicts, conflicts inherited
// through a series and charged to the changeset below, changesets held up by
// a conflicted one below them, and what a viewer may see.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "server/db/namespaces.h"
#include "server/land/conflicts.h"
#include "server/land/listing.h"
#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;
using Names = std::map<std::string, std::vector<std::string>>;

// Holds five changesets that each add a different file, so their contents do not collide. The
// tests write series links, states and edges directly with SQL, which lets them set up shapes such
// as cycles.
class ConflictViewTest : public test::LandFixture {
 protected:
  void SetUp() override {
    test::LandFixture::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the submits
    // would run on a fixture that was not set up.
    if (IsSkipped()) return;
    bob = make_member("bob");
    for (const char* n : {"b", "d", "e", "x", "y"}) ids[n] = submit({add_file(std::string(n) + ".txt", blob(n))});
  }

  // A failed assertion here returns from this helper, not from the test that called it.
  void exec(const std::string& sql, sql::Params params = {}) {
    auto r = db.run([&](sql::Conn& c) { return c.execute(sql, params); });
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  std::string name_of(const Uuid& id) const {
    for (const auto& [n, u] : ids)
      if (u == id) return n;
    // An id outside the five is shown as its text, so an unexpected changeset appears in the
    // failure output.
    return id.to_string();
  }

  // Translates ids to names so results can be compared with the tables. List order is kept, so
  // order is checked too, but a key with an empty list disappears because entries are made in the
  // inner loop.
  Names names(const std::map<Uuid, std::vector<Uuid>>& m) const {
    Names out;
    for (const auto& [k, v] : m)
      for (const Uuid& id : v) out[name_of(k)].push_back(name_of(id));
    return out;
  }

  // Without a caller this reads the project's whole view, with no viewer filter. With one, it
  // loads that caller's namespace access first and asks for the maps limited to what the caller
  // may see.
  db::ApiResult<conflicts::ConflictView> view(const db::Caller* as = nullptr) {
    auto a = access(as ? *as : ann);
    return db.run([&](sql::Conn& c) -> db::ApiResult<conflicts::ConflictView> {
      if (!as) return conflicts::conflict_view(c, project, nullptr);
      auto na = TROV_TRY(db::api(db::load_namespace_access(c, a, *as)));
      return conflicts::conflict_maps(c, project, na, *as);
    });
  }

  std::map<std::string, Uuid> ids;
  db::Caller bob;
};

TEST_P(ConflictViewTest, InheritedConflictsAreChargedBelowAndConflictedBasesBlock) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> after;  // changeset, the one it comes after
    std::vector<std::string> conflicted, landed;
    std::vector<std::tuple<std::string, std::string, std::string>> edges;
    Names conflicts_with, blocked_by;
  };
  // In "inherited from below", d comes after x and both meet b on path p. The d-b edge is
  // explained by x, so the conflict is charged to x and d is listed as blocked by x. Adding a d-b
  // edge on q, which x lacks, gives d a conflict of its own beside the block. In the case with no
  // edges, e sits on d, which sits on conflicted x, and e names x as its blocker rather than d.
  const std::vector<Case> cases = {
      {"nothing in the index", {}, {}, {}, {}, {}, {}},
      {"inherited from below", {{"d", "x"}}, {}, {}, {{"x", "b", "p"}, {"d", "b", "p"}},
       {{"b", {"x"}}, {"x", {"b"}}}, {{"d", {"x"}}}},
      {"inherited, and a path of its own",
       {{"d", "x"}},
       {},
       {},
       {{"x", "b", "p"}, {"d", "b", "p"}, {"d", "b", "q"}},
       {{"b", {"d", "x"}}, {"d", {"b"}}, {"x", {"b"}}},
       {{"d", {"x"}}}},
      {"inherited on both sides",
       {{"d", "x"}, {"e", "y"}},
       {},
       {},
       {{"x", "y", "p"}, {"d", "e", "p"}},
       {{"x", {"y"}}, {"y", {"x"}}},
       {{"d", {"x"}}, {"e", {"y"}}}},
      {"on a conflicted base, no edge at all", {{"d", "x"}, {"e", "d"}}, {"x"}, {}, {}, {},
       {{"d", {"x"}}, {"e", {"x"}}}},
      {"a cycle never lists itself", {{"d", "x"}, {"x", "d"}}, {"d", "x"}, {}, {}, {}, {{"d", {"x"}}, {"x", {"d"}}}},
      {"a landed base ends the chain and its edges are passed over",
       {{"d", "x"}},
       {},
       {"x"},
       {{"x", "b", "p"}, {"d", "b", "p"}},
       {{"b", {"d"}}, {"d", {"b"}}},
       {}},
  };
  // Creation order b, d, e, x, y except that d and x were made at once.
  const std::map<std::string, std::string> made = {{"b", "2026-01-01T00:00:01Z"}, {"d", "2026-01-01T00:00:03Z"},
                                                   {"e", "2026-01-01T00:00:04Z"}, {"x", "2026-01-01T00:00:03Z"},
                                                   {"y", "2026-01-01T00:00:05Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one set of changesets, so edges, links, states and creation times are all
    // reset before each case is laid out.
    exec("DELETE FROM conflict_edges");
    for (const auto& [n, id] : ids)
      exec("UPDATE changesets SET after = NULL, state = 'active', created_at = ?1 WHERE id = ?2",
           {made.at(n), id.to_string()});
    for (const auto& [n, below] : c.after)
      exec("UPDATE changesets SET after = ?1 WHERE id = ?2", {ids[below].to_string(), ids[n].to_string()});
    for (const auto& n : c.conflicted) exec("UPDATE changesets SET state = 'conflicted' WHERE id = ?1", {ids[n].to_string()});
    for (const auto& n : c.landed) exec("UPDATE changesets SET state = 'landed' WHERE id = ?1", {ids[n].to_string()});
    // Edges are stored with the smaller id in `a`. Which of two names has the smaller id is not
    // fixed by the table, so it is worked out here.
    for (const auto& [x, y, p] : c.edges)
      exec("INSERT INTO conflict_edges (project_id, a, b, path) VALUES (?1, ?2, ?3, ?4)",
           {project, std::min(ids[x], ids[y]).to_string(), std::max(ids[x], ids[y]).to_string(), p});
    auto v = view();
    ASSERT_TRUE(v) << v.error().message;
    // d and x were made at the same second: ordered by id.
    Names want_cw = c.conflicts_with, want_bb = c.blocked_by;
    // The tables can't state the order of d and x, since it depends on their ids. The expected
    // lists are therefore put into creation order here, with the id breaking ties.
    for (Names* m : {&want_cw, &want_bb})
      for (auto& [_, list] : *m)
        std::stable_sort(list.begin(), list.end(), [&](const std::string& p, const std::string& q) {
          return std::tie(made.at(p), ids[p]) < std::tie(made.at(q), ids[q]);
        });
    // Whole maps are compared, so an entry for a changeset that should have none fails as well.
    EXPECT_EQ(names(v->conflicts_with), want_cw);
    EXPECT_EQ(names(v->blocked_by), want_bb);
  }
}

TEST_P(ConflictViewTest, AViewerSeesOnlyWhatItMayAndTheListingCarriesBoth) {
  // x, in ann's own namespace, explains the conflict d inherits; d and b are
  // bob's.
  exec("UPDATE changesets SET after = ?1 WHERE id = ?2", {ids["x"].to_string(), ids["d"].to_string()});
  // Moving x into ann's namespace hides it from bob, while d and b become his own below.
  exec("UPDATE changesets SET namespace = '~ann' WHERE id = ?1", {ids["x"].to_string()});
  for (const char* n : {"d", "b"})
    exec("UPDATE changesets SET owner_id = ?1 WHERE id = ?2", {bob.user_id, ids[n].to_string()});
  exec("DELETE FROM conflict_edges");
  for (auto [x, y] : {std::pair{"x", "b"}, {"d", "b"}})
    exec("INSERT INTO conflict_edges (project_id, a, b, path) VALUES (?1, ?2, ?3, 'p')",
         {project, std::min(ids[x], ids[y]).to_string(), std::max(ids[x], ids[y]).to_string()});

  // With nothing hidden, x explains d's edge to b, so d is blocked by x and has no conflict entry
  // of its own.
  auto all = view();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(names(all->blocked_by), (Names{{"d", {"x"}}}));
  EXPECT_FALSE(all->conflicts_with.contains(ids["d"]));
  // For bob, x can't serve as the explanation, since naming it would reveal a changeset he may not
  // see. The d-b edge therefore counts as a direct conflict between his two changesets, and
  // nothing is reported as blocked.
  auto seen = view(&bob);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(names(seen->conflicts_with), (Names{{"b", {"d"}}, {"d", {"b"}}}));
  EXPECT_TRUE(seen->blocked_by.empty());

  // The listing reads the same view, for its caller.
  auto a = access(ann);
  auto listed = db.run([&](sql::Conn& c) { return ops::list_changesets(c, ann, a, {}); });
  ASSERT_TRUE(listed) << listed.error().message;
  for (const auto& info : listed->changesets) {
    // Ann may see x, so her listing charges d's inherited conflict to it, just as the unfiltered
    // view does.
    if (info.id == ids["d"]) EXPECT_EQ(info.blocked_by, std::vector<Uuid>{ids["x"]});
    if (info.id == ids["x"]) EXPECT_EQ(info.conflicts_with, std::vector<Uuid>{ids["b"]});
  }
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(ConflictViewTest);

}  // namespace
}  // namespace trov
