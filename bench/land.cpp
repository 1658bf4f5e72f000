// Landing in-process on a SQLite server database (ops::land_request, the
// land and its queue run): one file per land; 20 files in 5 folders; with
// 200 changesets in flight of which 10 touch the landed paths; 10 changesets
// queued behind each land; with the journal on. Each iteration submits a
// fresh changeset (not timed) and lands it (timed). Counters: lands/s, p50
// and p99 latency in microseconds, packs written per land, SQL statements per
// land (counted in a request trace installed around each timed land, as a
// traced request would show them, so the timings include the tracing). The
// landing engine's hooks are installed as the server installs them.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <fmt/format.h>

#include "server/api/route_frame.h"
#include "server/db/migrate.h"
#include "server/db/open.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/land/apply.h"
#include "server/land/install.h"
#include "server/land/journal.h"
#include "server/land/land.h"
#include "server/land/submit.h"
#include "server/sql/trace.h"
#include "server/store/conn_store.h"
#include "server/store/records.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

// The landing engine's hooks in the db layer, as the server installs them at
// start-up: once, before any database is opened.
void install_hooks() {
  // The initialiser of a static local runs once, so every Bench can call this and only the first
  // call installs anything.
  static const bool installed = [] {
    ops::install_land_hooks();
    return true;
  }();
  (void)installed;
}

// A server database made for one benchmark, with the user ann, her persona and her project or
// projects. The `bool` constructor makes a SQLite one whose project is "demo", and the other a
// PostgreSQL one with "demo0", "demo1" and so on. submit() and land_loop() ask for "demo", so they
// work only with the SQLite kind.
struct Bench {
  fs::path dir;
  std::unique_ptr<sql::Db> db;
  db::Caller ann;
  int64_t project = 0;
  // The base that submit() gives new changesets. Nothing here moves it by itself: land_loop() sets
  // it again after each land.
  int64_t tip = 0;
  // Counts submits and goes into every path and blob, so that no two submits add the same file.
  uint64_t counter = 0;
  // The first submit that failed, for the benchmark to stop with.
  std::optional<std::string> submit_error;

  // PostgreSQL: a database of its own on the server TROV_TEST_PG_URL names.
  Bench(const std::string& admin_url, int projects) : pg_admin(admin_url) {
    install_hooks();
    // The process id separates runs, and counter_id() separates the databases within one run.
    pg_name = fmt::format("trov_bench_{}_{}", ::getpid(), counter_id());
    admin(fmt::format("CREATE DATABASE {}", pg_name));
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(admin_url.c_str(), &err);
    std::string info;
    // Copies the admin settings but leaves out the database name, so that the new one can be
    // appended below.
    for (PQconninfoOption* o = opts; o && o->keyword; ++o)
      if (o->val && std::string(o->keyword) != "dbname") info += fmt::format("{}='{}' ", o->keyword, o->val);
    PQconninfoFree(opts);
    sql::Stores stores;
    auto packs = packs::new_store(true, nullptr);
    dir = fs::temp_directory_path() / fmt::format("trov-bench-land-{}-{}", ::getpid(), counter_id());
    packs->cache_dir = dir / "cache";
    // The pack and record stores have to be in `stores` before the database is opened, since they
    // are handed over in that call.
    packs::attach(stores, packs);
    stores.records = records::new_table_store();
    db = std::make_unique<sql::Db>(std::move(*sql::Db::postgres(info + "dbname=" + pg_name, 8, stores)));
    // The new database is empty, so the schema has to go in before the user and the projects are
    // created.
    sql::run_blocking(*db, sql::StopContext::none(), false, [](sql::Conn& c) { return db::install_postgres_schema(c, false); });
    auto p = sql::run_blocking(*db, sql::StopContext::none(), false, [&](sql::Conn& c) -> db::ApiResult<int64_t> {
      auto id = TROV_TRY(db::create_user(c, "ann", false));
      auto persona = TROV_TRY(db::ensure_persona(c, id, "human"));
      // Filled in from inside the callback; the submits and lands later act as this caller.
      ann = TROV_TRY(db::api(db::user_and_persona_names(c, id, persona)));
      int64_t first = 0;
      for (int i = 0; i < projects; ++i) {
        int64_t pid = TROV_TRY(db::create_project(c, ann, fmt::format("demo{}", i), ""));
        if (i == 0) first = pid;
      }
      return first;
    });
    project = *p;
  }
  // Connects to the admin database and not the benchmark's own, because PostgreSQL will not drop
  // the database a session is connected to.
  void admin(const std::string& sql) {
    PGconn* c = PQconnectdb(pg_admin.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  // An empty `pg_name` marks the SQLite kind and tells the destructor that there is no database to
  // drop.
  std::string pg_admin, pg_name;

  explicit Bench(bool journal) {
    install_hooks();
    dir = fs::temp_directory_path() / fmt::format("trov-bench-land-{}-{}", ::getpid(), counter_id());
    fs::create_directories(dir);
    auto conn = db::open_sqlite(dir / "trov.db", false);
    sql::Stores stores;
    auto packs = packs::new_store(true, nullptr);
    packs->cache_dir = dir / "cache";
    packs::attach(stores, packs);
    stores.records = records::new_table_store();
    (*conn)->set_stores(stores);
    // The journal is attached while the connection is still at hand; two statements later it is
    // moved into the Db.
    if (journal) (void)journal::attach(**conn, std::make_shared<journal::FileJournal>(dir / "trov.db.log", false));
    db = std::make_unique<sql::Db>(sql::Db::sqlite(std::move(*conn)));
    auto p = sql::run_blocking(*db, sql::StopContext::none(), false, [&](sql::Conn& c) -> db::ApiResult<int64_t> {
      auto id = TROV_TRY(db::create_user(c, "ann", false));
      auto persona = TROV_TRY(db::ensure_persona(c, id, "human"));
      ann = TROV_TRY(db::api(db::user_and_persona_names(c, id, persona)));
      return db::create_project(c, ann, "demo", "");
    });
    project = *p;
  }
  ~Bench() {
    // The database object goes first, so its connections are closed before the PostgreSQL database
    // is dropped and the directory is deleted.
    db.reset();
    if (!pg_name.empty()) admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", pg_name));
    // With an error code remove_all reports a failure without throwing, as an exception must not
    // leave a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Each call takes a new number, so the PostgreSQL constructor uses one for the database and the
  // next for the directory. There is no lock; only the constructors call it.
  static int counter_id() {
    static int n = 0;
    return n++;
  }
  template <class F>
  auto run(F&& f) {
    return sql::run_blocking(*db, sql::StopContext::none(), false, std::forward<F>(f));
  }
  Hash blob(const std::string& text) {
    return *run([&](sql::Conn& c) -> sql::DbResult<Hash> {
      // Every blob gets a transaction of its own, so a submit of 20 files commits 20 times before
      // the changeset itself goes in.
      auto tx = TROV_TRY(c.begin());
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      auto id = store.put_blob(text);
      TROV_TRY(tx.commit());
      return *id;
    });
  }
  // A ready changeset adding `files` new files on the tip.
  Uuid submit(int files, int folders, const std::string& prefix = "f") {
    std::vector<FileChange> changes;
    for (int i = 0; i < files; ++i) {
      FileChange c;
      // With 5 folders, file 7 of the submit with counter 3 becomes f2/3-7.txt. The max() keeps a
      // folder count of zero from dividing by zero.
      c.path = fmt::format("{}{}/{}-{}.txt", prefix, i % std::max(folders, 1), counter, i);
      c.new_ = FileRef{blob(fmt::format("{} {}\n", counter, i)), false, false, std::nullopt};
      changes.push_back(std::move(c));
    }
    // Moved on only after all the files are built, as they share one counter value.
    ++counter;
    Uuid id = Uuid::new_v4();
    auto submitted = run([&](sql::Conn& c) -> db::ApiResult<int> {
      auto access = TROV_TRY(db::project_for_role(c, ann, "demo", Role::Read));
      ops::SubmitChangeset s;
      s.title = "bench";
      s.base_seq = static_cast<uint64_t>(tip);
      s.draft = false;
      s.changes = changes;
      TROV_TRY(ops::submit_changeset(c, ann, access, id, s));
      return 0;
    });
    // Only the first failure is kept, since later ones may just follow from it. The id is returned
    // either way, so callers have to look at `submit_error` before they use it.
    if (!submitted && !submit_error) submit_error = fmt::format("{} (#{})", submitted.error().message, counter);
    return id;
  }
  // Marks a submitted changeset as queued by applying the log record directly, so it waits behind
  // the next land without a land request of its own.
  void queue(const Uuid& id) {
    codec::ChangesetEdited q;
    q.changeset_id = id;
    q.queued = true;
    q.user_id = ann.user_id;
    q.persona_id = ann.persona_id;
    q.updated_at = format_now_rfc3339();
    run([&](sql::Conn& c) { return sql::apply_log_record(c, project, q); });
  }
  int64_t count(const std::string& table) {
    // A table name cannot be a bound parameter, so it is joined into the statement; the callers
    // pass literals.
    return *run([&](sql::Conn& c) { return sql::query_row(c, "SELECT COUNT(*) FROM " + table, {}, sql::decode_i64); });
  }
};

// Runs `land` in a trace of its own; adds its statements to `statements`.
template <class F>
auto traced(uint64_t& statements, F&& land) {
  auto t = trace::Trace::create();
  // The inner lambda ends the scope as soon as the land returns, so the report below is built
  // outside the trace.
  auto r = [&] {
    trace::Scope scope(t);
    return land();
  }();
  // Adds to the running total, and includes what the trace dropped so that a long land is not
  // undercounted.
  statements += trace::build_report(*t, "", "", 0).statements + t->dropped();
  return r;
}

void statements_counter(benchmark::State& state, uint64_t statements, int64_t lands) {
  // At least one is used as the divisor, so a run without a land gives a number and not a division
  // by zero.
  state.counters["statements_per_land"] = static_cast<double>(statements) / std::max<int64_t>(1, lands);
}

// Sorts the caller's vector in place, as the percentiles are read by index. `lands` is passed
// separately because one timing can cover several lands.
void report(benchmark::State& state, std::vector<double>& us, Bench& b, int64_t lands) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  double total = 0;
  for (double u : us) total += u;
  // The timings are in microseconds: 2,000 lands of 500 each add up to 1,000,000, which is one
  // second, so the rate is 2,000.
  state.counters["lands_per_s"] = lands / (total / 1e6);
  state.counters["p50_us"] = us[us.size() / 2];
  // With 50 samples the index is 49, the slowest one; with 2,000 it is 1980.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // This counts the whole table, so the packs from the blob uploads of the untimed submits are in
  // it too.
  state.counters["packs_per_land"] = static_cast<double>(b.count("pack_list")) / std::max<int64_t>(1, b.tip);
}

void land_loop(benchmark::State& state, Bench& b, int files, int folders, int queued) {
  std::vector<double> us;
  int64_t lands = 0;
  uint64_t statements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Uuid id = b.submit(files, folders);
    // The queued changesets use the prefix "q", so they touch folder q0 while the timed land works
    // in the "f" folders.
    for (int q = 0; q < queued; ++q) b.queue(b.submit(1, 1, "q"));
    // One test after all the submits is enough, because the first failure stays recorded. It also
    // catches one from submits made before the loop.
    if (b.submit_error) {
      state.SkipWithError(("submit: " + *b.submit_error).c_str());
      return;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ops::LandRequest req;
    req.changesets = {id};
    auto r = traced(statements, [&] { return ops::land_request(*b.db, sql::StopContext::none(), b.ann, "demo", req); });
    // Taken right after the land, so the latencies leave out the count below. The library's own
    // timer is still running then, so the time it prints is a little longer.
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    // The tip is the number of mainline rows less one. With ten queued changesets landed behind
    // the first land, 12 rows give tip 11, and the next submit builds on that.
    b.tip = b.count("mainline") - 1;  // the queue lands the queued ones after it
    // The queued changesets land within the same timed call, so they count as lands although they
    // add no latency sample.
    lands += 1 + queued;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, us, b, lands);
  statements_counter(state, statements, lands);
}

void BM_LandOneFile(benchmark::State& state) {
  Bench b(false);
  land_loop(state, b, 1, 1, 0);
}
// Every land makes the database larger, so a fixed number of iterations keeps one run comparable
// with the next.
BENCHMARK(BM_LandOneFile)->Unit(benchmark::kMicrosecond)->Iterations(10000);
// As many lands as with the journal on, to compare the two.
BENCHMARK(BM_LandOneFile)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_LandOneFileJournal(benchmark::State& state) {
  Bench b(true);
  land_loop(state, b, 1, 1, 0);
}
BENCHMARK(BM_LandOneFileJournal)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_LandTwentyFilesFiveFolders(benchmark::State& state) {
  Bench b(false);
  land_loop(state, b, 20, 5, 0);
}
BENCHMARK(BM_LandTwentyFilesFiveFolders)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_LandWith200InFlight(benchmark::State& state) {
  Bench b(false);
  // 190 changesets on paths of their own, 10 on the folder every land touches.
  for (int i = 0; i < 190; ++i) b.submit(1, 1, "other");
  // These get paths in f0, the folder of the timed lands, but with file names of their own. None
  // of the 200 is ever queued or landed, so they stay in flight for the whole run.
  for (int i = 0; i < 10; ++i) b.submit(1, 1, "f");
  land_loop(state, b, 1, 1, 0);
}
BENCHMARK(BM_LandWith200InFlight)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_LandWithTenQueued(benchmark::State& state) {
  Bench b(false);
  // Each iteration lands eleven changesets, so 50 iterations make 550 lands.
  land_loop(state, b, 1, 1, 10);
}
BENCHMARK(BM_LandWithTenQueued)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Four threads landing at once, into one project or one project each.
void pg_landers(benchmark::State& state, int projects) {
  const char* url = std::getenv("TROV_TEST_PG_URL");
  if (!url || !*url) {
    state.SkipWithError("TROV_TEST_PG_URL is not set");
    return;
  }
  Bench b(url, projects);
  constexpr int kLanders = 4, kEach = 50;
  std::vector<double> us;
  std::vector<std::string> failures;
  // Guards `us`, `failures`, `lands` and `statements`, which all four threads write to.
  std::mutex mu;
  int64_t lands = 0;
  uint64_t statements = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Each land takes its turn on the server's mainline key, as the land
    // route runs it.
    sql::StopContext stop = sql::StopContext::none();
    stop.serialize = api::MAINLINE_KEY;
    for (int t = 0; t < kLanders; ++t)
      threads.emplace_back([&, t] {
        // With one project every thread lands in demo0; otherwise thread t uses demo0 to demo3, so
        // there must be a project for each thread.
        std::string name = fmt::format("demo{}", projects == 1 ? 0 : t);
        for (int i = 0; i < kEach; ++i) {
          auto h = sql::run_blocking(*b.db, stop, false, [&](sql::Conn& c) -> db::ApiResult<ops::LandResult> {
            auto access = TROV_TRY(db::project_for_role(c, b.ann, name, Role::Read));
            auto tx = TROV_TRY(db::api(c.begin()));
            db::ConnObjects objects(c);
            db::ProjectStore store(objects, access.project_id);
            auto blob = store.put_blob(fmt::format("{} {} {}\n", t, i, ::getpid()));
            // The blob is committed before the changeset that refers to it is submitted.
            TROV_TRY(db::api(tx.commit()));
            // Read again for each land, since in a shared project the other threads move the tip.
            // `b.tip` is not used here.
            auto tip = TROV_TRY(db::api(db::mainline_tip(c, access.project_id)));
            ops::SubmitChangeset s;
            s.title = "bench";
            s.base_seq = static_cast<uint64_t>(tip.seq);
            s.draft = false;
            FileChange fc;
            // Each thread has a folder of its own, so the threads compete for the mainline and not
            // for paths.
            fc.path = fmt::format("t{}/{}.txt", t, i);
            fc.new_ = FileRef{*blob, false, false, std::nullopt};
            s.changes = {fc};
            Uuid id = Uuid::new_v4();
            TROV_TRY(ops::submit_changeset(c, b.ann, access, id, s));
            // The clock starts after the upload and the submit. Those count only towards the wall
            // time that `lands_per_s` is worked out from.
            auto start = std::chrono::steady_clock::now();
            ops::LandRequest req;
            req.changesets = {id};
            // A local count lets the trace add to it without the lock; it joins the shared total
            // under the mutex below.
            uint64_t mine = 0;
            auto r = traced(mine, [&] { return ops::land(c, b.ann, access, req); });
            std::lock_guard g(mu);
            statements += mine;
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            return r;
          });
          // The lock taken inside the callback was released when the callback returned, so taking
          // the same mutex again here does not deadlock.
          std::lock_guard g(mu);
          if (h) ++lands;
          else if (failures.size() < 3) failures.push_back(h.error().message);
        }
      });
    // After the joins no thread is left to write, so the results are read without the lock from
    // here on.
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["lands_per_s"] = lands / secs;
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  // Counts only the lands that succeeded, so with one iteration anything under 200 means some
  // failed.
  state.counters["lands"] = static_cast<double>(lands);
  // Every submit's blob upload writes a pack of its own too.
  state.counters["packs_per_land"] = static_cast<double>(b.count("pack_list")) / std::max<int64_t>(1, lands);
  statements_counter(state, statements, lands);
  // Up to three messages go to stderr, and the benchmark still reports its counters.
  for (const auto& f : failures) std::fprintf(stderr, "a land failed: %s\n", f.c_str());
}

void BM_PgFourLandersOneProject(benchmark::State& state) { pg_landers(state, 1); }
// One iteration is already 200 attempts, 50 from each of the four threads.
BENCHMARK(BM_PgFourLandersOneProject)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_PgFourLandersFourProjects(benchmark::State& state) { pg_landers(state, 4); }
BENCHMARK(BM_PgFourLandersFourProjects)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace trov
