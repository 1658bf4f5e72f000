// The conflict index on real changesets: edges kept by the landing engine's
// refreshes equal those of a full build, edit spans keep distant edits from
// being merged, the other project's edges are left alone, and the stacked
// changesets of an archive are found.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "core/record_graphs.h"
#include "core/tree_walk.h"
#include "server/api/error.h"
#include "server/db/decoders.h"
#include "server/db/rows.h"
#include "server/db/topics.h"
#include "server/land/conflicts.h"
#include "server/land/standing.h"
#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;
using test::edit_file;
using Edges = std::set<std::tuple<std::string, std::string, std::string>>;

std::string lines(int n, int changed = 0, const std::string& text = "") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += i == changed ? text + "\n" : fmt::format("line {}\n", i);
  return out;
}

class ConflictsTest : public test::LandFixture {
 protected:
  // A change of `path` from `old` to `text`, its graph recorded and stored
  // the way a client records it.
  FileChange recorded(const std::string& path, std::optional<FileRef> old, const std::string& text) {
    auto r = db.run([&](sql::Conn& c) -> db::ApiResult<FileChange> {
      auto tx = TROV_TRY(db::api(c.begin()));
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      auto id = store.put_blob(text);
      if (!id) return std::unexpected(api::from_store_error(id.error()));
      std::vector<FileChange> v{add_file(path, *id)};
      v[0].old = old;
      auto rec = changeset::record_graphs(store, v);
      if (!rec) return std::unexpected(api::from_store_error(rec.error()));
      TROV_TRY(db::api(tx.commit()));
      return v[0];
    });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : FileChange{};
  }

  std::optional<FileRef> tip_file(const std::string& path) {
    auto r = db.run([&](sql::Conn& c) -> db::ApiResult<std::optional<FileRef>> {
      auto tip = TROV_TRY(db::api(db::mainline_tip(c, project)));
      cache::ConnCache cache(c, project);
      auto e = object::entry_at_path(cache.store(), tip.tree, path);
      if (!e) return std::unexpected(api::from_store_error(e.error()));
      return *e;
    });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }

  FileChange edit_line(const std::string& path, int line, const std::string& text, int n = 20) {
    return recorded(path, tip_file(path), lines(n, line, text));
  }

  Edges edges(int64_t of = 0) {
    auto r = db.run([&](sql::Conn& c) {
      return db::query_all<std::tuple<std::string, std::string, std::string>>(
          c, "SELECT a, b, path FROM conflict_edges WHERE project_id = ?1", {of ? of : project},
          [](const sql::Row& row) { return db::decode_row_three_texts(row); });
    });
    EXPECT_TRUE(r) << r.error().display();
    return r ? Edges(r->begin(), r->end()) : Edges{};
  }

  // The edges a full build finds now (the index made to go missing first).
  Edges rebuilt() {
    auto r = db.run([&](sql::Conn& c) -> db::ApiResult<void> {
      TROV_TRY(db::api(c.execute("DELETE FROM conflict_index WHERE project_id = ?1", {project})));
      cache::ConnCache cache(c, project);
      return conflicts::rebuild_index(c, cache.store(), project);
    });
    EXPECT_TRUE(r) << r.error().message;
    return edges();
  }

  static std::tuple<std::string, std::string, std::string> edge(const Uuid& x, const Uuid& y, std::string path) {
    return {std::min(x, y).to_string(), std::max(x, y).to_string(), std::move(path)};
  }

  db::ApiResult<void> refresh(std::vector<ops::EdgeUpdate> changed) {
    return db.run([&](sql::Conn& c) -> db::ApiResult<void> {
      auto tx = TROV_TRY(db::api(c.begin()));
      cache::ConnCache cache(c, project);
      TROV_TRY(conflicts::update_edges(c, cache.store(), project, changed, {}));
      return db::api(tx.commit());
    });
  }
};

TEST_P(ConflictsTest, RefreshedEdgesEqualAFullBuildAcrossCases) {
  const std::string bin("\x89PNG\0\x01\x02", 7), bin_a("\x89PNG\0\x0a", 6), bin_b("\x89PNG\0\x0b", 6);
  std::vector<FileChange> base;
  for (const char* p : {"near.txt", "near2.txt", "far.txt", "touch.txt", "rename.txt", "stack.txt"})
    base.push_back(recorded(p, std::nullopt, lines(20)));
  base.push_back(add_file("img.bin", blob(bin)));
  ASSERT_TRUE(land({submit(base)}));
  ASSERT_TRUE(tip_file("near.txt")->graph) << "the tip keeps the recorded graph";

  struct Case {
    std::string name;
    std::vector<FileChange> a, b;
    bool stacked;  // b comes after a
    std::set<std::string> conflicting_paths;
  };
  const FileRef img = *tip_file("img.bin");
  FileChange moved = add_file("moved.txt", tip_file("rename.txt")->blob);
  moved.renamed_from = "rename.txt";
  FileChange gone{"rename.txt", tip_file("rename.txt"), std::nullopt, std::nullopt, {}};
  std::vector<Case> cases = {
      {"near: the same line, two ways, on two files",
       {edit_line("near.txt", 5, "A"), edit_line("near2.txt", 5, "A")},
       {edit_line("near.txt", 5, "B"), edit_line("near2.txt", 5, "B")},
       false,
       {"near.txt", "near2.txt"}},
      {"far: lines apart are never merged", {edit_line("far.txt", 2, "A")}, {edit_line("far.txt", 18, "B")}, false, {}},
      {"touching: next lines are merged, and merge cleanly",
       {edit_line("touch.txt", 5, "A")},
       {edit_line("touch.txt", 6, "B")},
       false,
       {}},
      {"binary: two new contents without graphs",
       {edit_file("img.bin", img.blob, blob(bin_a))},
       {edit_file("img.bin", img.blob, blob(bin_b))},
       false,
       {"img.bin"}},
      {"rename: moved away on one side, edited on the other", {gone, moved}, {edit_line("rename.txt", 5, "B")}, false,
       {"rename.txt"}},
      {"stacked: a series never conflicts with itself",
       {edit_line("stack.txt", 5, "A")},
       {edit_line("stack.txt", 5, "B")},
       true,
       {}},
  };
  Edges want;
  std::vector<Uuid> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid a = submit(c.a, 1, c.name + " a");
    Uuid b = submit(c.b, 1, c.name + " b", c.stacked ? std::optional<Uuid>(a) : std::nullopt);
    ids.insert(ids.end(), {a, b});
    if (c.stacked) {
      // On a's content b cannot project; kept active, its edit would
      // conflict with a's but for the series.
      ASSERT_TRUE(db.run([&](sql::Conn& conn) {
        return conn.execute("UPDATE changesets SET state = 'active' WHERE id = ?1", {b.to_string()});
      }));
      ASSERT_TRUE(refresh({{b, std::nullopt}}));
    }
    for (const auto& p : c.conflicting_paths) want.insert(edge(a, b, p));
  }
  EXPECT_EQ(edges(), want) << "after the submits";
  EXPECT_EQ(rebuilt(), want) << "after a full build";

  // The tip moves under them: a land far from every edit above but one.
  Uuid c = submit({edit_line("far.txt", 10, "C"), edit_line("near.txt", 15, "C"), edit_line("touch.txt", 7, "C")}, 1,
                  "tip mover");
  ASSERT_TRUE(land({c}));
  const Edges after_land = edges();
  EXPECT_EQ(after_land, want) << "after the tip moved";
  EXPECT_EQ(rebuilt(), after_land);
  // The far edits were left to wait for their projection: apart from the land.
  EXPECT_TRUE(row(ids[2]).stale_seq.has_value());
  EXPECT_TRUE(row(ids[3]).stale_seq.has_value());
  // Line 6 touches the land's line 7: projected at once. Line 5 is a line
  // away and could wait, but touches line 6, so the refresh projected it to
  // test that pair.
  EXPECT_FALSE(row(ids[5]).stale_seq.has_value());
  EXPECT_EQ(row(ids[5]).base_seq, 2);
  EXPECT_FALSE(row(ids[4]).stale_seq.has_value());
  EXPECT_EQ(row(ids[4]).base_seq, 2);

  // Archiving one side takes its edges away and adds none.
  const db::ProjectAccess as_ann = access(ann);
  auto arch = db.run([&](sql::Conn& conn) { return ops::archive_changeset(conn, ann, as_ann, ids[0]); });
  ASSERT_TRUE(arch) << arch.error().message;
  Edges without;
  for (const auto& e : want)
    if (std::get<0>(e) != ids[0].to_string() && std::get<1>(e) != ids[0].to_string()) without.insert(e);
  EXPECT_EQ(edges(), without);
  EXPECT_EQ(rebuilt(), without);
}

TEST_P(ConflictsTest, ARefreshDeletesOnlyThisProjectsEdgesOfItsChangesets) {
  ASSERT_TRUE(land({submit({recorded("f.txt", std::nullopt, lines(20))})}));
  Uuid a = submit({edit_line("f.txt", 5, "A")}, 1, "a");
  Uuid b = submit({edit_line("f.txt", 5, "B")}, 1, "b");
  ASSERT_EQ(edges(), Edges{edge(a, b, "f.txt")});
  auto other = db.run([&](sql::Conn& conn) { return db::create_project(conn, ann, "other", ""); });
  ASSERT_TRUE(other) << other.error().message;
  // Another project's rows that name the same ids, and 250 stray ids (three
  // delete statements) of this project.
  std::vector<ops::EdgeUpdate> changed{{a, std::nullopt}};
  ASSERT_TRUE(db.run([&](sql::Conn& conn) -> db::ApiResult<void> {
    TROV_TRY(db::api(conn.execute("INSERT INTO conflict_edges (project_id, a, b, path) VALUES (?1, ?2, ?3, 'g.txt')",
                                  {*other, std::get<0>(edge(a, b, "")), std::get<1>(edge(a, b, ""))})));
    for (int i = 0; i < 250; ++i) {
      Uuid x = Uuid::new_v4();
      changed.push_back({x, std::set<std::string>{"stray.txt"}});
      TROV_TRY(conflicts::insert_edge(conn, project, x, b, "stray.txt"));
    }
    return {};
  }));
  ASSERT_TRUE(refresh(changed));
  EXPECT_EQ(edges(), Edges{edge(a, b, "f.txt")}) << "recomputed, and the strays gone";
  EXPECT_EQ(edges(*other).size(), 1u) << "the other project's edge survives";
}

TEST_P(ConflictsTest, ARefreshWithoutAnIndexBuildsItAndAnEmptyOneDoesNothing) {
  ASSERT_TRUE(land({submit({recorded("f.txt", std::nullopt, lines(20))})}));
  Uuid a = submit({edit_line("f.txt", 5, "A")}, 1, "a");
  Uuid b = submit({edit_line("f.txt", 5, "B")}, 1, "b");
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return c.execute("DELETE FROM conflict_index", {}); }));
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return c.execute("DELETE FROM conflict_edges", {}); }));
  ASSERT_TRUE(refresh({}));
  EXPECT_EQ(db.count("conflict_index"), 0);
  ASSERT_TRUE(refresh({{Uuid::new_v4(), std::nullopt}}));
  EXPECT_EQ(db.count("conflict_index"), 1);
  EXPECT_EQ(edges(), Edges{edge(a, b, "f.txt")});
}

TEST(ConflictSpans, CandidatePairsFollowTheSpans) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(*Uuid::parse(fmt::format("00000000-0000-4000-8000-00000000000{}", i)));
  using S = std::optional<EditSpan>;
  using P = std::vector<std::pair<size_t, size_t>>;
  auto pairs = [&](std::vector<S> spans, const std::set<Uuid>* changed = nullptr) {
    std::vector<Uuid> some(ids.begin(), ids.begin() + spans.size());
    auto out = conflicts::candidate_pairs(some, spans, changed);
    for (auto& [x, y] : out)
      if (x > y) std::swap(x, y);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Bytes end at odd places: the next byte (end + 2) still touches.
  EXPECT_EQ(pairs({EditSpan{1, 5}, EditSpan{7, 9}}), (P{{0, 1}}));
  EXPECT_EQ(pairs({EditSpan{1, 5}, EditSpan{9, 11}}), P{});
  // A place (even) touches the byte right after it.
  EXPECT_EQ(pairs({EditSpan{2, 4}, EditSpan{5, 5}}), (P{{0, 1}}));
  EXPECT_EQ(pairs({EditSpan{2, 4}, EditSpan{6, 6}}), P{});
  // Equal starts are close; the walk stops at the first span apart.
  EXPECT_EQ(pairs({EditSpan{10, 10}, EditSpan{10, 30}, EditSpan{40, 41}}), (P{{0, 1}}));
  // A changeset without a span is paired with everyone.
  EXPECT_EQ(pairs({EditSpan{1, 1}, S{}, EditSpan{99, 99}}), (P{{0, 1}, {1, 2}}));
  // A refresh keeps pairs with a changed member, and none for no change.
  const std::set<Uuid> changed{ids[2]}, none;
  EXPECT_EQ(pairs({S{}, S{}, S{}}, &changed), (P{{0, 2}, {1, 2}}));
  EXPECT_EQ(pairs({S{}, S{}, S{}}, &none), P{});
}

TEST_P(ConflictsTest, StackedDependentsWalkActiveSeriesOnce) {
  Uuid a = submit({add_file("a.txt", blob("a"))});
  Uuid b = submit({add_file("b.txt", blob("b"))});
  Uuid c = submit({add_file("c.txt", blob("c"))});
  Uuid d = submit({add_file("d.txt", blob("d"))});
  Uuid e = submit({add_file("e.txt", blob("e"))});
  // b on a, c on b, d on c but archived, e on d; a on c closes a cycle.
  auto set = [&](const Uuid& id, const Uuid& after, const char* state = "active") {
    ASSERT_TRUE(db.run([&](sql::Conn& conn) {
      return conn.execute("UPDATE changesets SET after = ?1, state = ?2 WHERE id = ?3",
                          {after.to_string(), std::string(state), id.to_string()});
    }));
  };
  set(b, a);
  set(c, b);
  set(d, c, "archived");
  set(e, d);
  auto deps = [&](std::vector<Uuid> of) {
    auto r = db.run([&](sql::Conn& conn) { return conflicts::stacked_dependents(conn, project, of); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<Uuid>{};
  };
  EXPECT_EQ(deps({a}), (std::vector<Uuid>{b, c}));
  EXPECT_EQ(deps({a, b}), (std::vector<Uuid>{c}));
  EXPECT_TRUE(deps({c}).empty());
  set(a, c);
  EXPECT_EQ(deps({b}), (std::vector<Uuid>{c, a}));
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(ConflictsTest);

}  // namespace
}  // namespace trov
