/*
 * Runs the background worker's statements against small tables and checks the rows they leave:
 * repack claims, pack statistics, folded rows, webhook delivery and bundle leases. A database case
 * hands a lambda to ok, which runs it on a connection and reports an error, then often reads the
 * outcome back with count. The fold and repack case puts CountingPacks on the connection, so it
 * sees how often and with what budget the store is called, without a pack being written.
 */
#include <gtest/gtest.h>

#include "server/sql/worker_ops.h"
#include "tests/sql/backend.h"

namespace trov {
namespace {

using sql::Conn;
using sql::DbResult;
using sql::testing::BackendTest;

class WorkerOps : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before exec needs a database.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE projects (id BIGINT PRIMARY KEY);"
         "CREATE TABLE pack_repacks (project_id BIGINT PRIMARY KEY, started_at BIGINT NOT NULL,"
         " failures BIGINT NOT NULL DEFAULT 0);"
         "CREATE TABLE pack_stats (project_id BIGINT, name TEXT, objects BIGINT, bytes BIGINT,"
         " PRIMARY KEY (project_id, name));"
         "CREATE TABLE objects (project_id BIGINT, hash BYTEA, kind BIGINT, data BYTEA, z BIGINT, ext BIGINT,"
         " PRIMARY KEY (project_id, hash));"
         "CREATE TABLE records (project_id BIGINT, hash BYTEA, data BYTEA, PRIMARY KEY (project_id, hash));"
         "CREATE TABLE webhooks (id BIGINT PRIMARY KEY, project_id BIGINT NOT NULL, url TEXT NOT NULL,"
         " secret TEXT NOT NULL, events TEXT NOT NULL DEFAULT '[]', created_by BIGINT NOT NULL DEFAULT 0,"
         " created_at TEXT NOT NULL DEFAULT '', last_event_id BIGINT NOT NULL DEFAULT 0, last_error TEXT,"
         " deleted BIGINT NOT NULL DEFAULT 0);"
         "CREATE TABLE git_bundles (id TEXT PRIMARY KEY, state TEXT NOT NULL, lease_until TEXT);");
  }
  template <class F>
  auto ok(F&& op) {
    auto r = run(std::forward<F>(op));
    EXPECT_TRUE(r) << r.error().display();
    return r;
  }
  int64_t count(std::string sql) {
    return *ok([&](Conn& c) { return sql::query_row(c, sql, {}, sql::decode_i64); });
  }
};
TROV_BOTH_BACKENDS(WorkerOps);

// The first argument is a size in MiB as text; null or text that is no number gives 128. Each
// failure halves it, with 8 as the floor: "+64" with one failure gives 32, and "4" is raised to 8.
TEST(RepackBudget, HalvesPerFailureDownToEightMiB) {
  EXPECT_EQ(packs::repack_budget(nullptr, 0), 128u << 20);
  EXPECT_EQ(packs::repack_budget("abc", 0), 128u << 20);
  EXPECT_EQ(packs::repack_budget("+64", 1), 32u << 20);
  EXPECT_EQ(packs::repack_budget("4", 0), 8u << 20);
  EXPECT_EQ(packs::repack_budget(nullptr, 2), 32u << 20);
  // Four failures already bring 128 down to 8 (64, 32, 16, 8); forty must stay there and not shift
  // the budget away to zero.
  EXPECT_EQ(packs::repack_budget(nullptr, 40), 8u << 20);
  EXPECT_EQ(packs::advisory_key(0), int64_t(0x5452565000000000) >> 8);
}

// Taking over an old claim counts as a failure of that claim: an age of 900 s is enough for the
// first two takeovers, the third needs 21600 s. Each takeover moves started_at to now, so the age
// is measured from the last claim that was granted.
TEST_P(WorkerOps, RepackClaimsBackOffAfterFailures) {
  const int64_t t0 = 1'000'000;
  auto claim = [&](int64_t now) {
    return *ok([&](Conn& c) { return packs::claim_repack(c, 9, now); });
  };
  EXPECT_EQ(claim(t0), std::optional<uint64_t>(128u << 20)) << "no claim row: the full budget";
  // A refusal must leave started_at alone; if it wrote t0 + 899, the claim at t0 + 900 would be 1
  // s old and refused too.
  EXPECT_EQ(claim(t0 + 899), std::nullopt) << "a claim 899 s old is left alone";
  EXPECT_EQ(claim(t0 + 900), std::optional<uint64_t>(64u << 20));
  EXPECT_EQ(claim(t0 + 1800), std::optional<uint64_t>(32u << 20));
  EXPECT_EQ(claim(t0 + 2700), std::nullopt) << "a third failure waits until the claim is 6 h old";
  EXPECT_EQ(claim(t0 + 1800 + 21600), std::optional<uint64_t>(16u << 20));
  EXPECT_EQ(count("SELECT failures FROM pack_repacks WHERE project_id = 9"), 3);
  ok([&](Conn& c) { return packs::forget_repack_claim(c, 9); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM pack_repacks"), 0);
}

TEST_P(WorkerOps, PackStatsAndFoldedRowsInChunks) {
  std::vector<Hash> hashes;
  for (int i = 0; i < 450; ++i) {
    Hash h;
    // 450 values do not fit one byte, so the index is split over two: 300 becomes 44 and 1. The
    // hashes must differ, as (project_id, hash) is the primary key.
    h.bytes[0] = static_cast<uint8_t>(i);
    h.bytes[1] = static_cast<uint8_t>(i >> 8);
    hashes.push_back(h);
  }
  ok([&](Conn& c) -> DbResult<void> {
    auto tx = TROV_TRY(c.begin());
    auto st = TROV_TRY(c.prepare("INSERT INTO objects (project_id, hash, kind, data, z, ext) VALUES (?1, ?2, 1, ?3, 0, 0)"));
    for (const auto& h : hashes) TROV_TRY(st.execute({5, h, sql::blob("x")}));
    // The same hash under project 6 would be lost if the delete matched on the hash alone.
    TROV_TRY(c.execute("INSERT INTO objects (project_id, hash, kind, data, z, ext) VALUES (6, ?1, 1, ?2, 0, 0)",
                       {hashes[0], sql::blob("y")}));
    TROV_TRY(c.execute("INSERT INTO records (project_id, hash, data) VALUES (5, ?1, ?2)", {hashes[1], sql::blob("r")}));
    return tx.commit();
  });
  packs::FoldedPack fold{"f-1", 450, 900, hashes, {hashes[1]}, {}};
  // The 450 object rows and the one record row are counted together.
  EXPECT_EQ(*ok([&](Conn& c) { return packs::record_folded_rows(c, 5, fold); }), 451u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects"), 1) << "another project's row stays";
  EXPECT_EQ(count("SELECT COUNT(*) FROM records"), 0);

  packs::MergedPack merged{"m-1", 460, 1000, {"f-1"}};
  ok([&](Conn& c) { return packs::replace_pack_stats(c, 5, merged); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM pack_stats"), 1);
  EXPECT_EQ(count("SELECT objects FROM pack_stats WHERE name = 'm-1'"), 460);

  ok([&](Conn& c) { return c.execute("INSERT INTO projects (id) VALUES (3), (1), (2)"); });
  EXPECT_EQ(*ok([&](Conn& c) { return packs::list_projects(c); }), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(*ok([&](Conn& c) { return packs::try_lock_project(c, 5); }));
}

// A pack store whose folds and merges only count.
struct CountingPacks : sql::PackStore {
  // repack_project answers true 100 times, so a caller that stops after 8 steps does so by its own
  // limit.
  int folds = 0, merges = 0, merges_left = 100;
  bool enabled() const override { return true; }
  DbResult<std::optional<codec::PackWritten>> flush_pending(Conn&, int64_t, sql::PendingPack, bool) override {
    return std::nullopt;
  }
  DbResult<void> refresh_pack_list(Conn&, int64_t) override { return {}; }
  DbResult<uint64_t> fold_project(Conn& c, int64_t project, uint64_t budget) override {
    EXPECT_EQ(budget, packs::FOLD_BUDGET);
    EXPECT_TRUE(c.in_transaction());
    ++folds;
    return 12;
  }
  DbResult<bool> repack_project(Conn&, int64_t, uint64_t budget) override {
    EXPECT_EQ(budget, 64u << 20);
    ++merges;
    return merges_left-- > 0;
  }
};

TEST_P(WorkerOps, FoldsAndRepacksRunUnderTheProjectLock) {
  auto counting = std::make_shared<CountingPacks>();
  // Changes a copy of the connection's stores and sets it back, which keeps the other stores. It
  // is called inside each run because the store belongs to the connection that run was given.
  auto with_store = [&](Conn& c) {
    auto s = c.stores();
    s.packs = counting;
    c.set_stores(s);
  };
  EXPECT_FALSE(*ok([&](Conn& c) -> DbResult<bool> { return packs::packs_enabled(c); }));
  EXPECT_EQ(*ok([&](Conn& c) -> DbResult<uint64_t> {
              with_store(c);
              EXPECT_TRUE(packs::packs_enabled(c));
              return packs::fold_project_locked(c, 4);
            }),
            12u);
  exec("INSERT INTO pack_repacks (project_id, started_at, failures) VALUES (4, 1, 0)");
  EXPECT_EQ(*ok([&](Conn& c) {
              with_store(c);
              return packs::repack_project_locked(c, 4, 64u << 20);
            }),
            8) << "at most 8 merge steps, and the claim row goes";
  EXPECT_EQ(count("SELECT COUNT(*) FROM pack_repacks"), 0);
  if (pg()) {
    // Another session holds the project: nothing is folded.
    auto held = run([&](Conn& c) -> DbResult<uint64_t> {
      // The outer lambda keeps its connection while the inner run takes a second one. That matters
      // because PostgreSQL grants an advisory lock again to the session that already holds it, so
      // a single connection would not be refused.
      EXPECT_TRUE(TROV_TRY(packs::try_lock_project(c, 4)));
      return run([&](Conn& other) -> DbResult<uint64_t> {
        with_store(other);
        return packs::fold_project_locked(other, 4);
      });
    });
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(*held, 0u);
  }
  ok([&](Conn& c) -> DbResult<void> {
    with_store(c);
    c.set_stores({});
    return {};
  });
}

TEST_P(WorkerOps, WebhooksListTheirFilterAndKeepTheirPosition) {
  // Only rows 1 and 2 hold a JSON list of strings. Row 3 has text after the list, row 4 a number
  // in it, row 5 a bare string.
  exec("INSERT INTO webhooks (id, project_id, url, secret, events, last_error) VALUES"
       " (1, 10, 'https://a', 's1', ' [\"land\", \"changeset.update\"] ', NULL),"
       " (2, 10, 'https://b', 's2', '[]', 'old failure'),"
       " (3, 10, 'https://c', 's3', '[\"land\"] trailing', NULL),"
       " (4, 10, 'https://d', 's4', '[1]', NULL),"
       " (5, 10, 'https://e', 's5', '\"land\"', NULL);"
       "INSERT INTO webhooks (id, project_id, url, secret, deleted) VALUES (6, 10, 'https://gone', 's', 1);");
  auto live = *ok([&](Conn& c) { return api::live_webhooks(c); });
  std::sort(live.begin(), live.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(live.size(), 2u) << "deleted webhooks and unreadable filters are left out";
  EXPECT_EQ(live[0], (api::WebhookDelivery{1, 10, "https://a", "s1", {"land", "changeset.update"}, 0, std::nullopt}));
  EXPECT_EQ(live[1].events, std::vector<std::string>{});
  EXPECT_EQ(live[1].last_error, "old failure");
  // A filter that does not read never selects every event: its webhook is
  // skipped, and says why.
  auto why = *ok([&](Conn& c) {
    return sql::query_row(c, "SELECT last_error FROM webhooks WHERE id = 4", {}, sql::decode_opt_text);
  });
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->starts_with("its event filter does not read: ")) << *why;
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE last_error LIKE 'its event filter%'"), 3);

  // The result is the number of rows changed, so an unknown id gives 0 just as an unchanged text
  // does.
  EXPECT_EQ(*ok([&](Conn& c) { return api::set_webhook_error(c, 1, "refused"); }), 1u);
  EXPECT_EQ(*ok([&](Conn& c) { return api::set_webhook_error(c, 1, "refused"); }), 0u) << "same text: no write";
  EXPECT_EQ(*ok([&](Conn& c) { return api::set_webhook_error(c, 1, "other"); }), 1u);
  EXPECT_EQ(*ok([&](Conn& c) { return api::set_webhook_error(c, 99, "x"); }), 0u);

  ok([&](Conn& c) { return api::advance_webhook(c, 1, 5, std::nullopt, 0); });
  EXPECT_EQ(count("SELECT last_event_id FROM webhooks WHERE id = 1"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE id = 1 AND last_error IS NULL"), 1);
  // The last argument is the position the caller read. The row now stands at 5, not 0, so neither
  // position 9 nor the error text is written.
  ok([&](Conn& c) { return api::advance_webhook(c, 1, 9, "late", 0); });  // stale read: nothing changes
  EXPECT_EQ(count("SELECT last_event_id FROM webhooks WHERE id = 1"), 5);
}

TEST_P(WorkerOps, ExpiredBundleLeases) {
  exec("INSERT INTO git_bundles (id, state, lease_until) VALUES"
       " ('a', 'queued', NULL), ('b', 'running', '2026-01-01T00:00:00Z'), ('c', 'running', '2026-01-01T00:00:01Z'),"
       " ('d', 'running', '2026-01-01T00:00:02Z'), ('e', 'done', NULL), ('f', 'uploading', NULL),"
       " ('g', 'failed', '2000-01-01T00:00:00Z');");
  // A queued row without a lease counts as expired. A lease ending exactly at the given time still
  // holds, so c is left out; the failed row g is left out despite its old lease. Timestamps in
  // this one fixed format sort as text in time order.
  auto ids = *ok([&](Conn& c) { return gitimport::expired_bundle_leases(c, "2026-01-01T00:00:01Z"); });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace trov
