/*
 * Checks small server rules by feeding them hand-built values and comparing whole results. The
 * first cases need no database: they call the claim and release rules, the listing sorts and the
 * report helpers directly. The TaskDepth cases run on both back ends. Each creates the one table
 * its query reads, fills and measures it inside a single run, and compares the figures once that
 * run has ended.
 */
#include <gtest/gtest.h>

#include "core/compress.h"
#include "core/reencode.h"
#include "server/sql/encoding_report.h"
#include "server/sql/orders.h"
#include "server/sql/task_checks.h"
#include "tests/sql/backend.h"

namespace trov {
namespace {

using tasks::AccessFacts;
using tasks::ClaimFacts;

// With only the user id set, user 5 gets in even as "bot". With a persona set too, "reviewer" and
// "human" pass and the others are refused.
TEST(TaskChecks, Claim) {
  ClaimFacts open;
  EXPECT_TRUE(tasks::may_claim(open, 0, "anonymous")) << "meant for nobody: the page's own tests decide";
  ClaimFacts for_user{.for_user_id = 5};
  EXPECT_TRUE(tasks::may_claim(for_user, 5, "bot"));
  EXPECT_FALSE(tasks::may_claim(for_user, 6, "human"));
  ClaimFacts for_persona{.for_user_id = 5, .for_persona = "reviewer"};
  EXPECT_TRUE(tasks::may_claim(for_persona, 5, "reviewer"));
  EXPECT_TRUE(tasks::may_claim(for_persona, 5, "human"));
  // The persona is compared exactly: neither case nor a trailing space is forgiven.
  for (const char* p : {"Reviewer", "reviewer ", "bot"}) EXPECT_FALSE(tasks::may_claim(for_persona, 5, p)) << p;
  EXPECT_FALSE(tasks::may_claim(for_persona, 0, "reviewer"));
}

// Release needs the Tasks ability and then one of three roles: claimer, author or holder of
// ManageTasks. User 7 claimed the task and user 3 wrote it, so 9 passes only with the manager
// facts.
TEST(TaskChecks, Release) {
  const AbilitySet tasks_bit = ability_bit(Ability::Tasks), manage = ability_bit(Ability::ManageTasks);
  AccessFacts member{.abilities = tasks_bit, .is_member = true, .role_level = 1};
  AccessFacts manager{.abilities = static_cast<AbilitySet>(tasks_bit | manage), .is_member = true, .role_level = 1};
  ClaimFacts claimed{.claimed_user_id = 7, .author_id = 3};
  EXPECT_TRUE(tasks::may_release(claimed, member, 7)) << "the claimer, without manage-tasks";
  EXPECT_TRUE(tasks::may_release(claimed, member, 3)) << "the author";
  EXPECT_FALSE(tasks::may_release(claimed, member, 9));
  EXPECT_TRUE(tasks::may_release(claimed, manager, 9));
  EXPECT_FALSE(tasks::may_release(claimed, manager, 0));
  ClaimFacts priv = claimed;
  priv.visibility = TaskVisibility::Private;
  EXPECT_FALSE(tasks::may_release(priv, manager, 7)) << "a private task: only its author";
  EXPECT_TRUE(tasks::may_release(priv, member, 3));
  // This outsider and the next differ only in role_level: 2 makes up for not being a member, 1
  // does not.
  AccessFacts admin_outsider{.abilities = static_cast<AbilitySet>(tasks_bit | manage), .role_level = 2};
  EXPECT_TRUE(tasks::may_release(claimed, admin_outsider, 9));
  AccessFacts writer_outsider{.abilities = static_cast<AbilitySet>(tasks_bit | manage), .role_level = 1};
  EXPECT_FALSE(tasks::may_release(claimed, writer_outsider, 9));
  // Without the Tasks ability even the author is refused, and ManageTasks does not make up for it.
  AccessFacts no_tasks{.abilities = manage, .is_member = true, .role_level = 1};
  EXPECT_FALSE(tasks::may_release(claimed, no_tasks, 3));
  ClaimFacts nobody_claimed{.author_id = 3};
  EXPECT_TRUE(tasks::may_release(nobody_claimed, member, 3));
  EXPECT_TRUE(tasks::may_release(nobody_claimed, manager, 8));
}

Uuid uuid_of(uint8_t first, uint8_t last) {
  Uuid u;
  u.bytes[0] = first;
  u.bytes[15] = last;
  return u;
}

TEST(ListingOrders, EachListHasItsOrder) {
  std::vector<Uuid> ids{uuid_of(2, 0), uuid_of(1, 9), uuid_of(1, 1)};
  std::map<Uuid, std::string> at{{ids[0], "2026-01-01T00:00:00Z"}, {ids[1], "2026-01-02T00:00:00Z"},
                                 {ids[2], "2026-01-02T00:00:00Z"}};
  // The earliest time comes first, so id (2, 0) leads although its bytes are the largest. The two
  // with equal times fall back to id order, (1, 1) before (1, 9).
  orders::sort_conflict_ids(ids, at);
  EXPECT_EQ(ids, (std::vector<Uuid>{uuid_of(2, 0), uuid_of(1, 1), uuid_of(1, 9)}));

  std::vector<std::string> ns{"a/c", "~ann2", "a/b/c", "~ann/x", "a", "~ann", "a/b"};
  // The user's own namespace and those below it lead. "~ann2" merely shares the prefix, with no
  // slash after it, so it sorts as an ordinary name, and "~" comes after the letters.
  orders::sort_namespaces(ns, "ann");
  EXPECT_EQ(ns, (std::vector<std::string>{"~ann", "~ann/x", "a", "a/b", "a/b/c", "a/c", "~ann2"}));

  std::vector<std::pair<std::string, std::optional<std::string>>> projects{
      {"none", std::nullopt}, {"old", "2020-01-01T00:00:00Z"}, {"new", "2026-01-01T00:00:00Z"}};
  orders::sort_by_activity(projects, [](const auto& p) { return p.second; });
  EXPECT_EQ(projects[0].first, "new");
  EXPECT_EQ(projects[2].first, "none");
  EXPECT_EQ(orders::latest_activity("2026-01-01T00:00:00Z", {"2026-02-01T00:00:00Z", "2025-01-01T00:00:00Z"}),
            "2026-02-01T00:00:00Z");
  EXPECT_EQ(orders::latest_activity(std::nullopt, {}), std::nullopt);

  std::vector<orders::DirEntry> dir{{false, "alpha"}, {false, "Beta"}, {true, "Zeta"}, {false, "alpha2"},
                                    {false, "ALPHA"}};
  // The entry flagged true leads, then names go without regard to case. "alpha" and "ALPHA" tie
  // there, and the lower-case one is expected first, unlike in plain byte order.
  orders::sort_dir_entries(dir);
  std::vector<std::string> names;
  for (auto& e : dir) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "ALPHA", "alpha2", "Beta"}));

  std::vector<orders::StepEntry> steps{{"b", 0, 1}, {"a", 2, 1}, {"a", 0, 1}, {"a", 1, 1}, {"a", 0, 0}};
  // Path decides first, then number, then kind in the order 1, 0, 2. The entry with number 0
  // therefore leads the "a" group, and "b" comes last.
  orders::sort_step_entries(steps);
  EXPECT_EQ(steps[0].number, 0u);
  EXPECT_EQ((std::vector<int>{steps[1].kind, steps[2].kind, steps[3].kind}), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(steps[4].path, "b");

  std::vector<std::string> members{"new", "path", "old", "x", "y"};
  orders::sort_members(members);
  EXPECT_EQ(members, (std::vector<std::string>{"path", "old", "new", "x", "y"}));
}

TEST(EncodingReport, RecordsAndHelpers) {
  encoding::ObjectStats s;
  s.trees = {2, 30, 20};
  EXPECT_EQ(encoding::stats_json(s), R"({"trees":{"count":2,"raw":30,"stored":20},)"
                                     R"("changes":{"count":0,"raw":0,"stored":0},"graphs":{"count":0,"raw":0,"stored":0}})");
  EXPECT_EQ(encoding::reordered_json({}), "[]");
  Hash a = hash::blob_id(std::string_view("a")), b = hash::blob_id(std::string_view("b")),
       c = hash::blob_id(std::string_view("c"));
  EXPECT_EQ(encoding::reordered_json({a}), "[\"" + hash::to_hex(a) + "\"]");
  // Hash a appears twice, b is a key of the map and c is in the excluded set; the last two values
  // have upper-case digits or one digit too few. Only a is gathered, once, and being the map's
  // target does not keep it out.
  std::string text = fmt::format(R"({{"x":"{0}","y":"{0}","z":"{1}","w":"{2}","up":"{3}","short":"{4}"}})",
                                 hash::to_hex(a), hash::to_hex(b), hash::to_hex(c),
                                 std::string(64, 'A'), std::string(63, 'a'));
  std::set<Hash> gathered;
  encoding::collect_unmapped_ids(text, {{b, a}}, {c}, gathered);
  EXPECT_EQ(gathered, std::set<Hash>{a});
  EXPECT_EQ(encoding::legacy_hash_bytes("abc"), Bytes(as_view(hash::blob_id(std::string_view("abc")).span())));
  EXPECT_EQ(encoding::legacy_hash_bytes("abc").size(), 32u);
}

class TaskDepth : public sql::testing::BackendTest {};
TROV_BOTH_BACKENDS(TaskDepth);

// The 60 tasks form one chain, each the child of the one before. From task 1 the count would reach
// 60 but is cut at 50; from task 58 it covers 58, 59 and 60, which gives 3.
TEST_P(TaskDepth, RecursionStopsAtFiftyOnBothBackEnds) {
  exec("CREATE TABLE tasks (id BIGINT PRIMARY KEY, parent_id BIGINT)");
  auto r = run([&](sql::Conn& c) -> sql::DbResult<std::pair<int64_t, int64_t>> {
    auto st = TROV_TRY(c.prepare("INSERT INTO tasks (id, parent_id) VALUES (?1, ?2)"));
    TROV_TRY(st.execute({1, std::optional<int64_t>()}));
    for (int64_t i = 2; i <= 60; ++i) TROV_TRY(st.execute({i, i - 1}));
    auto deep = TROV_TRY(sql::query_row(c, tasks::DEPTH_SQL, 1, sql::decode_opt_i64));
    auto leaf = TROV_TRY(sql::query_row(c, tasks::DEPTH_SQL, 58, sql::decode_opt_i64));
    // A failed statement would spoil the whole PostgreSQL transaction and with it the run; attempt
    // contains the failure, so the figures are still returned.
    if (c.is_postgres()) {
      // Without the cast PostgreSQL takes ?1 for text and cannot compare it.
      auto uncast = c.attempt([&] {
        return sql::query_row(c,
                              "WITH RECURSIVE sub(id, d) AS (SELECT ?1, 1 UNION ALL SELECT t.id, sub.d + 1 FROM tasks t "
                              "JOIN sub ON t.parent_id = sub.id WHERE sub.d < 50) SELECT MAX(d) FROM sub",
                              1, sql::decode_opt_i64);
      });
      EXPECT_FALSE(uncast);
      if (!uncast) {
        EXPECT_NE(uncast.error().display().find("operator does not exist"), std::string::npos);
      }
    }
    return std::pair{*deep, *leaf};
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->first, 50);
  EXPECT_EQ(r->second, 3);
}

// Project 1 has two rows of kind 2: 4 plain bytes, and 1000 bytes kept compressed with z set to 1.
// Raw is thus 4 + 1000 = 1004, while stored adds the compressed size to 4. The kind 1 row counts
// under none of the three figures, and project 2's row is left out.
TEST_P(TaskDepth, ObjectRowsAreMeasuredByKind) {
  exec("CREATE TABLE objects (project_id BIGINT, hash BYTEA, kind BIGINT, data BYTEA, z BIGINT, ext BIGINT)");
  auto big = codec::compress_zstd(std::string(1000, 'q'));
  ASSERT_TRUE(big);
  auto r = run([&](sql::Conn& c) -> sql::DbResult<encoding::ObjectStats> {
    const char* ins = "INSERT INTO objects (project_id, hash, kind, data, z, ext) VALUES (?1, ?2, ?3, ?4, ?5, 0)";
    TROV_TRY(c.execute(ins, {1, sql::blob("h1"), 2, sql::blob("tree"), 0}));
    TROV_TRY(c.execute(ins, {1, sql::blob("h2"), 2, sql::blob(*big), 1}));
    TROV_TRY(c.execute(ins, {1, sql::blob("h3"), 4, sql::blob("gr"), 0}));
    TROV_TRY(c.execute(ins, {1, sql::blob("h4"), 1, sql::blob("blob"), 0}));
    TROV_TRY(c.execute(ins, {2, sql::blob("h5"), 3, sql::blob("other"), 0}));
    return encoding::measure_object_rows(c, 1);
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->trees, (encoding::ObjectKindStats{2, 1004, 4 + big->size()}));
  EXPECT_EQ(r->changes, encoding::ObjectKindStats{});
  EXPECT_EQ(r->graphs, (encoding::ObjectKindStats{1, 2, 2}));
}

}  // namespace
}  // namespace trov
