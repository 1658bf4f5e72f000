// Reading a large mainline revision over HTTP from the real `trov serve` on
// loopback, on SQLite and, when TROV_TEST_PG_URL names a PostgreSQL server
// (scripts/with-postgres), on a database of its own there: GET /tree of a 50,000-file revision (100 folders of 500
// files), and GET /diff between it and the next revision, which changes one
// file. The trees are written into the server's database before it starts
// (the blobs they name are not stored: neither read looks at file
// contents). One libcurl handle is reused, so connections stay open as a
// client's would. The tip and the server root give the floor of one request.
// Counters: answer bytes and the entries listed.
// TROV_BENCH_FILES sets another file count.

#include <benchmark/benchmark.h>

#include "bench/bench_env.h"
#include <curl/curl.h>
#include <libpq-fe.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#define TROV_TEST_BIN ::trov::bench::trov_binary()

#include "core/tree_walk.h"
#include "server/db/caller.h"
#include "server/db/open.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/sql/db.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "tests/http/serve_process.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

size_t file_count() { return bench::count_from_env("TROV_BENCH_FILES", 50000); }

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs one statement on the PostgreSQL server as its admin; the error text.
std::string pg_admin(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) err = PQerrorMessage(c);
  else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

struct Served {
  fs::path dir;
  std::optional<std::string> admin_url;  // PostgreSQL: the server's, and the bench's own database
  std::string db_name, db_url;
  std::string token;
  std::unique_ptr<test::ServeProcess> server;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string failure;

  explicit Served(std::optional<std::string> pg) : admin_url(std::move(pg)) {
    dir = fs::temp_directory_path() / fmt::format("trov-bench-content-{}-{}", ::getpid(), admin_url ? "pg" : "sqlite");
    fs::create_directories(dir);
    std::vector<std::string> db_args;
    if (admin_url) {
      db_name = fmt::format("trov_bench_content_{}", ::getpid());
      if (auto err = pg_admin(*admin_url, "CREATE DATABASE " + db_name); !err.empty()) {
        failure = "creating the database: " + err;
        admin_url.reset();
        return;
      }
      char* err = nullptr;
      PQconninfoOption* opts = PQconninfoParse(admin_url->c_str(), &err);
      for (PQconninfoOption* o = opts; o && o->keyword; ++o)
        if (o->val && std::string(o->keyword) != "dbname") db_url += fmt::format("{}='{}' ", o->keyword, o->val);
      PQconninfoFree(opts);
      db_url += "dbname=" + db_name;
      db_args = {"--database", db_url};
    }
    auto t = test::serve_init(dir / "data", db_args);
    if (!t) {
      failure = "serve init: " + t.error();
      return;
    }
    token = *t;
    if (auto r = write_revisions(); !r.empty()) {
      failure = r;
      return;
    }
    server = std::make_unique<test::ServeProcess>(dir, db_args);
    if (server->port() == 0) {
      failure = "serve did not start: " + server->stderr_text();
      return;
    }
    curl = curl_easy_init();
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  }
  ~Served() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    server.reset();
    if (admin_url) pg_admin(*admin_url, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", db_name));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Project demo of ann: @1 holds the files, @2 changes one of them.
  std::string write_revisions() {
    auto d = db::open(dir / "data", admin_url ? std::optional<std::string>(db_url) : std::nullopt);
    if (!d) return d.error().display();
    auto r = sql::run_blocking(*d, sql::StopContext::none(), false,
                               [&](sql::Conn& c) -> sql::DbResult<db::ApiResult<void>> {
                                 return fill(c);
                               });
    if (!r) return r.error().display();
    if (!*r) return r->error().message;
    return {};
  }

  db::ApiResult<void> fill(sql::Conn& c) {
    db::Caller ann;
    ann.user_id = TROV_TRY(db::user_id_by_name(c, "ann"));
    ann.user = "ann";
    ann.persona = "human";
    ann.scope = Role::Admin;
    ann.admin = true;
    int64_t project = TROV_TRY(db::create_project(c, ann, "demo", ""));
    auto tx = TROV_TRY(db::api(c.begin()));
    db::ConnObjects objects(c);
    db::ProjectStore store(objects, project);
    FileMap files;
    const size_t n = file_count();
    for (size_t i = 0; i < n; ++i) {
      std::string path = fmt::format("d{:02}/f{:03}.txt", i % 100, i / 100);
      files.emplace(path, FileRef{hash::blob_id(path), false, false, std::nullopt});
    }
    auto first = object::tree_from_files(store, files);
    if (!first) return std::unexpected(ApiError(500, "internal", first.error().display()));
    files.begin()->second.blob = hash::blob_id("changed");
    auto second = object::tree_from_files(store, files);
    if (!second) return std::unexpected(ApiError(500, "internal", second.error().display()));
    int64_t seq = 1;
    for (const Hash& tree : {*first, *second})
      TROV_TRY(db::api(c.execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (?1, ?2, ?3, ?4)",
                                 {project, seq++, tree, format_now_rfc3339()})));
    TROV_TRY(db::api(tx.commit()));
    return {};
  }

  // The answer's body; empty after a failure, with `failure` set.
  std::string get(const std::string& path) {
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, server->url(path).c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      failure = fmt::format("GET {}: {} {}", path, status, rc != CURLE_OK ? curl_easy_strerror(rc) : body);
      return {};
    }
    return body;
  }
};

Served& served(bool pg) {
  if (pg) {
    static Served on_pg(std::getenv("TROV_TEST_PG_URL"));
    return on_pg;
  }
  static Served on_sqlite(std::nullopt);
  return on_sqlite;
}

void run_get(benchmark::State& state, bool pg, const std::string& path, const char* marker) {
  Served& s = served(pg);
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  std::string body;
  for (auto _ : state) {
    body = s.get(path);
    if (body.empty()) {
      state.SkipWithError(s.failure.c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  size_t listed = 0;
  for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) ++listed;
  state.counters["listed"] = static_cast<double>(listed);
}

struct Read {
  const char* name;
  const char* path;
  const char* marker;
  double min_time;
};

// Tree and diff, then the floor: the tip (one row) and the server root (no
// database work).
const Read kReads[] = {
    {"TreeOfLargeRevision", "/api/v1/projects/demo/tree?seq=1", "\"path\"", 2.0},
    {"DiffWithOneFileChanged", "/api/v1/projects/demo/diff?from=1&to=2", "\"path\"", 2.0},
    {"TipOfLargeRevision", "/api/v1/projects/demo/tip", "\"seq\"", 1.0},
    {"ServerRoot", "/api/v1", "\"version\"", 1.0},
};

const bool registered = [] {
  const char* pg_url = std::getenv("TROV_TEST_PG_URL");
  for (bool pg : {false, true}) {
    if (pg && (!pg_url || !*pg_url)) continue;
    for (const Read& r : kReads)
      benchmark::RegisterBenchmark(fmt::format("{}/{}", r.name, pg ? "Postgres" : "Sqlite").c_str(),
                                   [r, pg](benchmark::State& state) { run_get(state, pg, r.path, r.marker); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(r.min_time);
  }
  return true;
}();

}  // namespace
}  // namespace trov
