// A full build of a project's conflict index on a SQLite server database:
// 200 changesets in flight over 20 text files of 40 lines (each changeset
// edits one line of one file and one of another, recorded as graph changes,
// so that about 20 changesets share each file; most edits lie lines apart,
// some meet on one line). Each iteration makes the
// index go missing and builds it again in one transaction. Counters: the
// edges found, and the statements of one build.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/record_graphs.h"
#include "core/tree_walk.h"
#include "server/api/error.h"
#include "server/db/open.h"
#include "server/db/projects.h"
#include "server/db/topics.h"
#include "server/db/users.h"
#include "server/land/conflicts.h"
#include "server/land/install.h"
#include "server/land/land.h"
#include "server/land/submit.h"
#include "server/sql/trace.h"
#include "server/store/conn_store.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

// Sets up a project in a temporary database and times the rebuild of its conflict index. The Bench
// constructor lands a base revision of all files, then submits edits against it, and the benchmark
// loop calls only rebuild(). Database work goes through blocking calls on the one Db, and a setup
// failure ends up in `error`, which the benchmark checks before it measures.
constexpr int kFiles = 20, kLines = 40, kChangesets = 200;

std::string text(int file, int changed = -1, const std::string& with = "") {
  std::string out;
  for (int i = 0; i < kLines; ++i)
    out += i == changed ? with + "\n" : fmt::format("file {} line {} of the text\n", file, i);
  return out;
}

struct Bench {
  // The process id keeps benchmarks running at the same time in separate folders.
  fs::path dir = fs::temp_directory_path() / fmt::format("trov-bench-conflicts-{}", ::getpid());
  std::unique_ptr<sql::Db> db;
  db::Caller ann;
  int64_t project = 0;
  std::optional<std::string> error;

  template <class F>
  auto run(F&& f) {
    return sql::run_blocking(*db, sql::StopContext::none(), false, std::forward<F>(f));
  }

  Bench() {
    ops::install_land_hooks();
    auto opened = db::open(dir, std::nullopt);
    if (!opened) {
      error = opened.error().display();
      return;
    }
    db = std::make_unique<sql::Db>(std::move(*opened));
    project = *run([&](sql::Conn& c) -> db::ApiResult<int64_t> {
      auto id = TROV_TRY(db::create_user(c, "ann", false));
      auto persona = TROV_TRY(db::ensure_persona(c, id, "human"));
      // Filled in through the capture; the land request and submit() later act as this caller.
      ann = TROV_TRY(db::api(db::user_and_persona_names(c, id, persona)));
      return db::create_project(c, ann, "demo", "");
    });
    std::vector<FileChange> base;
    for (int f = 0; f < kFiles; ++f) base.push_back(change(f, std::nullopt, text(f)));
    // The base files go in against sequence 0 and must land before the loop: the edits name base
    // 1, and tip_file() looks up their old side at the mainline tip.
    Uuid first = submit(base, 0);
    ops::LandRequest req;
    req.changesets = {first};
    if (auto l = ops::land_request(*db, sql::StopContext::none(), ann, "demo", req); !l) error = l.error().message;
    for (int i = 0; i < kChangesets && !error; ++i) {
      // For i = 27 this gives f = 7, g = 192 % 20 = 12 and round 1. The two differ for every i
      // while kFiles is 20, since g - f is 6i + 3 modulo 20, which is odd; another file count may
      // need the check below.
      const int f = i % kFiles, g = (i * 7 + 3) % kFiles;
      const int round = i / kFiles;
      std::vector<FileChange> edits{change(f, tip_file(f), text(f, (3 * round + f) % kLines, fmt::format("edit {}", i)))};
      if (g != f) edits.push_back(change(g, tip_file(g), text(g, (4 * round + 1) % kLines, fmt::format("edit {}", i))));
      submit(edits, 1);
    }
  }
  ~Bench() {
    // The database is closed before its folder is deleted, and the error_code form keeps a failed
    // removal from throwing in the destructor.
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string path(int f) const { return fmt::format("src/dir{}/file{}.txt", f % 4, f); }

  // Stores the content and records the change in one transaction. It returns v[0] rather than fc,
  // because record_graphs works on the list's own copy. On failure the result is an empty change,
  // and `error` tells the caller.
  FileChange change(int f, std::optional<FileRef> old, const std::string& content) {
    auto r = run([&](sql::Conn& c) -> db::ApiResult<FileChange> {
      auto tx = TROV_TRY(db::api(c.begin()));
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      FileChange fc;
      fc.path = path(f);
      fc.old = old;
      fc.new_ = FileRef{*store.put_blob(content), false, false, std::nullopt};
      std::vector<FileChange> v{fc};
      if (auto rec = changeset::record_graphs(store, v); !rec) return std::unexpected(api::from_store_error(rec.error()));
      TROV_TRY(db::api(tx.commit()));
      return v[0];
    });
    if (!r && !error) error = r.error().message;
    return r ? *r : FileChange{};
  }

  std::optional<FileRef> tip_file(int f) {
    auto r = run([&](sql::Conn& c) -> db::ApiResult<std::optional<FileRef>> {
      auto tip = TROV_TRY(db::api(db::mainline_tip(c, project)));
      cache::ConnCache cache(c, project);
      auto e = object::entry_at_path(cache.store(), tip.tree, path(f));
      if (!e) return std::unexpected(api::from_store_error(e.error()));
      return *e;
    });
    return r ? *r : std::nullopt;
  }

  // The id is chosen here and returned even when the submission fails, so success shows only in
  // `error`.
  Uuid submit(std::vector<FileChange> changes, uint64_t base) {
    Uuid id = Uuid::new_v4();
    auto r = run([&](sql::Conn& c) -> db::ApiResult<int> {
      auto access = TROV_TRY(db::project_for_role(c, ann, "demo", Role::Read));
      ops::SubmitChangeset s;
      s.title = "bench";
      s.base_seq = base;
      s.draft = false;
      s.changes = std::move(changes);
      TROV_TRY(ops::submit_changeset(c, ann, access, id, s));
      return 0;
    });
    if (!r && !error) error = r.error().message;
    return id;
  }

  db::ApiResult<void> rebuild() {
    return run([&](sql::Conn& c) -> db::ApiResult<void> {
      auto tx = TROV_TRY(db::api(c.begin()));
      // Removing the row and rebuilding share a transaction, so the missing state is never
      // committed by itself.
      TROV_TRY(db::api(c.execute("DELETE FROM conflict_index WHERE project_id = ?1", {project})));
      cache::ConnCache cache(c, project);
      TROV_TRY(conflicts::rebuild_index(c, cache.store(), project));
      return db::api(tx.commit());
    });
  }

  // A table name cannot be a bound parameter, so it is joined into the SQL; pass only fixed names.
  // The count spans all projects, which is enough as this database has one.
  int64_t count(const std::string& table) {
    return *run([&](sql::Conn& c) { return sql::query_row(c, "SELECT COUNT(*) FROM " + table, {}, sql::decode_i64); });
  }
};

void BM_ConflictIndexRebuild(benchmark::State& state) {
  // The library may call this function several times while settling the iteration count; each call
  // sets up anew, outside the timed loop, in the folder the previous destructor removed.
  Bench b;
  if (b.error) {
    state.SkipWithError(b.error->c_str());
    return;
  }
  uint64_t statements = 0;
  for (auto _ : state) {
    auto t = trace::Trace::create();
    db::ApiResult<void> r;
    {
      // The inner block ends the tracing scope before the report is built from the trace.
      trace::Scope scope(t);
      r = b.rebuild();
    }
    // Overwritten on each pass, so the counter describes the last build; statements the trace
    // dropped are added back.
    statements = trace::build_report(*t, "", "", 0).statements + t->dropped();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
  }
  state.counters["changesets"] = kChangesets;
  state.counters["edges"] = static_cast<double>(b.count("conflict_edges"));
  state.counters["statements"] = static_cast<double>(statements);
}
BENCHMARK(BM_ConflictIndexRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trov
