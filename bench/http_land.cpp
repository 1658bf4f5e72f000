// Submitting and landing over HTTP on loopback: the real `trov serve` in a
// child process (SQLite, then PostgreSQL when TROV_TEST_PG_URL names a
// server), 1,000 one-file changesets submitted and landed one after another
// through one kept-alive libcurl connection. Counters: p50 and p99 latency
// of submit and of land in milliseconds, and lands per second. The blobs are
// stored before the server starts, so the requests time the submit and the
// land alone. TROV_BENCH_LANDS sets another count.

#include <benchmark/benchmark.h>

#include "bench/bench_env.h"
#include <curl/curl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/bodies.h"
#include "core/json_record.h"
#include "core/uuid.h"
#include "server/db/open.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/sql/db.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"

// The macro has to be defined before the include below for the header to see it.
#define TROV_TEST_BIN ::trov::bench::trov_binary()
#include "tests/http/serve_process.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t land_count() { return bench::count_from_env("TROV_BENCH_LANDS", 1000); }

// A database of its own on the PostgreSQL server `admin_url` names, dropped
// at the end.
class PgBenchDatabase {
 public:
  explicit PgBenchDatabase(std::string admin_url) : admin_(std::move(admin_url)) {
    // The process id keeps two runs at once on one server from using the same database name.
    name_ = fmt::format("trov_bench_http_{}", ::getpid());
    exec(fmt::format("CREATE DATABASE {}", name_));
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(admin_.c_str(), &err);
    // Rebuilds the connection string with every setting that was given except the database name.
    // With process id 41, "host=h dbname=postgres" becomes "host='h' dbname=trov_bench_http_41".
    // The array ends at an entry with a null keyword, and a string that does not parse gives a
    // null array, which the loop passes over.
    for (PQconninfoOption* o = opts; o && o->keyword; ++o)
      if (o->val && std::string(o->keyword) != "dbname") url_ += fmt::format("{}='{}' ", o->keyword, o->val);
    PQconninfoFree(opts);
    url_ += "dbname=" + name_;
  }
  // PostgreSQL refuses to drop a database that still has sessions; FORCE ends them first.
  ~PgBenchDatabase() { exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_)); }
  const std::string& url() const { return url_; }

 private:
  // Runs one statement on a connection of its own to the admin database, so no session stays open
  // between the create and the drop.
  void exec(const std::string& sql) {
    PGconn* c = PQconnectdb(admin_.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  std::string admin_, name_, url_;
};

// One kept-alive connection to the server.
class Http {
 public:
  // libcurl keeps the open connection with the easy handle, so sending every request through this
  // one handle is what makes them share it.
  Http() : curl_(curl_easy_init()) {}
  ~Http() {
    // libcurl does not copy the header list, so it has to live as long as requests are sent and is
    // freed only here.
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // Call this once: the list only grows, and a second call would send both headers twice.
  void set_token(const std::string& token) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  }
  // The status, with the answer's body in `out`.
  long send(const char* method, const std::string& url, const std::string& body, std::string& out) {
    out.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Setting POSTFIELDS makes libcurl send a body from memory, and this option replaces only the
    // verb, so PUT and POST go the same way.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // libcurl keeps the pointer without copying, which is enough because `body` outlives the
    // transfer below. The explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // curl_easy_setopt is variadic, so the plus sign is needed to turn the lambda into a plain
    // function pointer. The callback can run several times for one answer, hence the append, and
    // returning any other count than it was given would abort the transfer.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
    // Zero is no HTTP status, so a caller's single test against 200 also catches a failed
    // transfer.
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// Sorts its own copy and takes the element at p times the count, rounded down. With ten values,
// 0.50 gives index 5 and 0.99 gives index 9, the largest. The clamp keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void submit_and_land(benchmark::State& state, bool postgres) {
  // Declared before the server so that it is destroyed after it, on the early returns too: the
  // database is dropped once the server object is gone.
  std::unique_ptr<PgBenchDatabase> pg;
  std::vector<std::string> db_args;
  if (postgres) {
    const char* url = std::getenv("TROV_TEST_PG_URL");
    if (!url || !*url) {
      state.SkipWithError("TROV_TEST_PG_URL is not set");
      return;
    }
    pg = std::make_unique<PgBenchDatabase>(url);
    db_args = {"--database", pg->url()};
  }
  // The flag is part of the name, so the SQLite and PostgreSQL runs of one process get separate
  // directories.
  fs::path dir = fs::temp_directory_path() / fmt::format("trov-bench-http-land-{}-{}", ::getpid(), postgres);
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto token = test::serve_init(dir / "data", db_args);
  if (!token) {
    state.SkipWithError(("serve init failed: " + token.error()).c_str());
    return;
  }
  const size_t count = land_count();
  std::vector<Hash> blobs;
  {
    // Opened in a block of its own, so this process has closed the database before the server
    // opens it.
    auto d = db::open(dir / "data", pg ? std::optional<std::string>(pg->url()) : std::nullopt);
    if (!d) {
      state.SkipWithError(d.error().display().c_str());
      return;
    }
    auto seeded = sql::run_blocking(*d, sql::StopContext::none(), false, [&](sql::Conn& c) -> db::ApiResult<void> {
      // The user must already exist at this point, so serve_init has to run first.
      int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
      auto persona = TROV_TRY(db::ensure_persona(c, ann, "human"));
      db::Caller owner = TROV_TRY(db::api(db::user_and_persona_names(c, ann, persona)));
      int64_t project = TROV_TRY(db::create_project(c, owner, "demo", ""));
      // One transaction covers all the blobs, so a failure on the way leaves none of them
      // committed.
      auto tx = TROV_TRY(db::api(c.begin()));
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      for (size_t i = 0; i < count; ++i) {
        auto id = store.put_blob(fmt::format("line {} of the benchmark\n", i));
        if (!id) return std::unexpected(db::internal(sql::DbError::other(id.error().display())));
        blobs.push_back(*id);
      }
      return db::api(tx.commit());
    });
    if (!seeded) {
      state.SkipWithError(("seeding the project failed: " + seeded.error().message).c_str());
      return;
    }
  }
  test::ServeProcess server(dir, db_args);
  // Port 0 is how the helper tells that the server did not come up; its stderr then says why.
  if (server.port() == 0) {
    state.SkipWithError(("the server did not start: " + server.stderr_text()).c_str());
    return;
  }
  Http http;
  http.set_token(*token);
  std::vector<double> submit_ms, land_ms;
  std::string out;
  size_t next = 0;
  auto begun = Clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i, ++next) {
      api::SubmitChangeset s;
      s.title = fmt::format("file {}", next);
      FileChange c;
      // `next` never restarts, so each changeset adds a new path, spread over 20 folders: number
      // 45 becomes dir5/file45.txt.
      c.path = fmt::format("dir{}/file{}.txt", next % 20, next);
      c.new_ = FileRef{blobs[next % blobs.size()], false, false, std::nullopt};
      s.changes = {c};
      s.draft = false;
      // The client picks the id, so the land request can name the changeset without reading the
      // submit's answer.
      const std::string id = Uuid::new_v4().to_string();
      // The body is turned into JSON inside the call below, so the submit time includes writing
      // it.
      auto t0 = Clock::now();
      long st = http.send("PUT", server.url("/api/v1/projects/demo/changesets/" + id), json::to_json(s), out);
      auto t1 = Clock::now();
      if (st != 200) {
        state.SkipWithError(fmt::format("submit answered {}: {}", st, out).c_str());
        return;
      }
      // The doubled braces are fmt's escapes for single ones; the body sent is
      // {"changesets":["<id>"]}.
      st = http.send("POST", server.url("/api/v1/projects/demo/land"), fmt::format(R"({{"changesets":["{}"]}})", id),
                     out);
      auto t2 = Clock::now();
      if (st != 200) {
        state.SkipWithError(fmt::format("land answered {}: {}", st, out).c_str());
        return;
      }
      submit_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      land_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
  }
  // This is the time of the whole loop, submits included. 1,000 pairs in 8 seconds give 125 lands
  // per second, however short the lands alone were.
  double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  state.counters["submit_p50_ms"] = percentile(submit_ms, 0.50);
  state.counters["submit_p99_ms"] = percentile(submit_ms, 0.99);
  state.counters["land_p50_ms"] = percentile(land_ms, 0.50);
  state.counters["land_p99_ms"] = percentile(land_ms, 0.99);
  state.counters["lands_per_s"] = static_cast<double>(land_ms.size()) / seconds;
  // The server is stopped before its data directory is removed.
  server.stop(SIGTERM);
  fs::remove_all(dir);
}

void BM_SubmitAndLandOverHttpSqlite(benchmark::State& state) { submit_and_land(state, false); }
void BM_SubmitAndLandOverHttpPostgres(benchmark::State& state) { submit_and_land(state, true); }
// One iteration already runs the full count of lands; without the fixed number the library would
// choose how often to repeat it.
BENCHMARK(BM_SubmitAndLandOverHttpSqlite)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SubmitAndLandOverHttpPostgres)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace trov
