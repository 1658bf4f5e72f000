/*
 * Moves a database forward through numbered schema steps, using the version stored in `meta` to
 * decide which step runs next. SQLite commits each step in a transaction of its own, while
 * PostgreSQL runs its chain inside the installation's transaction, under an advisory lock. Both go
 * through run_actions, which sends data-moving steps to the routines further down. Step 19 is a
 * gate: it alone decides whether the version becomes 19, and a database left at 18 gets none of
 * the later steps. Two replaceable hooks supply the project migration and the record writer.
 */
#include "server/db/migrate.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "core/changeset_record.h"
#include "core/file_change_json.h"
#include "core/json_record.h"
#include "core/uuid.h"
#include "server/db/migration_steps.h"
#include "server/db/open.h"
#include "server/db/rows.h"

namespace trov::db {

using sql::DbError;
using sql::DbResult;

namespace {

// Guards both hooks below. Readers copy a hook out under it and call the copy unlocked, so a
// long-running hook does not block the setters.
std::mutex hooks_mutex;
MigrateProjectFn migrate_project_hook;
PutRecordFn put_record_hook;

// Used while no hook is installed. A project that already has its row keeps it, so a repeated run
// changes nothing.
DbResult<void> default_migrate_project(sql::Conn& conn, int64_t project_id) {
  TROV_TRY(conn.execute(
      "INSERT INTO encoding_migrated (project_id, migrated_at, report) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
      {project_id, format_now_rfc3339(), ""}));
  return {};
}

// Updates the row only: a `meta` table without a schema_version row stays without one.
DbResult<void> set_version(sql::Conn& conn, int n) {
  TROV_TRY(conn.execute_batch(fmt::format("UPDATE meta SET value = '{}' WHERE key = 'schema_version'", n)));
  return {};
}

DbResult<bool> has_column(sql::Conn& conn, const char* table, const char* column) {
  return exists(conn, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = '{}'", table, column), {});
}

// Steps up to 19 run while the stored version is below them; later steps
// only from the version just below.
bool step_runs(int step, int64_t v) { return step <= 19 ? v < step : v == step - 1; }

// Runs one data routine in the transaction the caller has open. Of these routines only the
// old-encoding gate writes the schema version; the others leave that to the chain runner.
DbResult<void> run_data(sql::Conn& conn, schema::DataStep d, bool allow_old_encoding) {
  switch (d) {
    case schema::DataStep::Topics9: return migrate_topics_v9(conn);
    case schema::DataStep::FillPaths15: return fill_changeset_paths(conn);
    case schema::DataStep::OldEncoding19: return check_old_encoding(conn, allow_old_encoding);
    case schema::DataStep::Content28:
      if (conn.is_postgres()) {
        bool had = TROV_TRY(query_row<bool>(
            conn,
            "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'changesets' AND "
            "column_name = 'changes')",
            {}, [](const sql::Row& r) { return r.get_bool(0); }));
        // Without the old column there is no JSON left to move, and the queries of
        // migrate_content_records, which name that column, would fail.
        if (!had) return {};
        TROV_TRY(migrate_content_records(conn));
        // The old columns go only after their contents have been written as records, since the
        // records are built from them.
        return conn.execute_batch(
            "ALTER TABLE changesets DROP COLUMN changes; ALTER TABLE changesets DROP COLUMN conflicts; "
            "ALTER TABLE changeset_versions DROP COLUMN changes;");
      }
      return migrate_content_records(conn);
    case schema::DataStep::None: return {};
  }
  return {};
}

// Runs a step's actions in list order and stops at the first error. A non-null `gate_ran` asks for
// the old-encoding gate to be put off: it is set to true and the remaining actions still run. With
// null the gate runs in its place in the list.
DbResult<void> run_actions(sql::Conn& conn, std::span<const schema::Action> actions, bool allow_old_encoding,
                           bool* gate_ran) {
  for (const schema::Action& a : actions) {
    switch (a.act) {
      case schema::Act::Batch: TROV_TRY(conn.execute_batch(a.sql)); break;
      case schema::Act::Column:
        // The probe makes the step repeatable: a second run would otherwise fail on adding a
        // column that is already there.
        if (!TROV_TRY(has_column(conn, a.table, a.column))) TROV_TRY(conn.execute_batch(a.sql));
        break;
      case schema::Act::Data:
        if (a.data == schema::DataStep::OldEncoding19 && gate_ran) {
          *gate_ran = true;
          continue;  // run by the caller in its own transaction
        }
        TROV_TRY(run_data(conn, a.data, allow_old_encoding));
        break;
    }
  }
  return {};
}

}  // namespace

void set_migrate_project(MigrateProjectFn fn) {
  std::lock_guard lock(hooks_mutex);
  migrate_project_hook = std::move(fn);
}

void set_put_record(PutRecordFn fn) {
  std::lock_guard lock(hooks_mutex);
  put_record_hook = std::move(fn);
}

// Stores the changes and conflicts as one encoded record and returns its id. An installed hook
// replaces the whole operation, including how the id is made.
DbResult<Hash> put_record(sql::Conn& conn, int64_t project_id, const std::vector<FileChange>& changes,
                          const std::vector<Conflict>& conflicts) {
  PutRecordFn hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = put_record_hook;
  }
  if (hook) return hook(conn, project_id, changes, conflicts);
  Bytes bytes = codec::encode_changeset_record(changes, conflicts);
  // The id is computed from the encoded bytes, so putting the same bytes again yields the same id,
  // and the conflict clause lets that repeat pass without an error.
  Hash id = codec::record_id(bytes);
  TROV_TRY(conn.execute("INSERT INTO records (project_id, hash, data) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                        {project_id, id, sql::blob(bytes)}));
  return id;
}

// Accepts an optional sign followed by decimal digits and nothing else. For example "+7" gives 7
// and "-5" gives -5, while "", "-", "4x" and a number too large for int64_t all give 1.
int64_t parse_schema_version(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 1;
  for (char c : digits)
    if (c < '0' || c > '9') return 1;
  // Parse the magnitude with its sign so that the minimum value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || p != signed_text.data() + signed_text.size()) return 1;
  return v;
}

DbResult<int64_t> schema_version(sql::Conn& conn) {
  std::string text = TROV_TRY(query_row<std::string>(
      conn, "SELECT value FROM meta WHERE key = 'schema_version'", {},
      [](const sql::Row& r) { return r.get_string(0); }));
  return parse_schema_version(text);
}

std::string version_mismatch_message(int64_t version) {
  return fmt::format("the database is at schema version {}; this build of trov needs {}", version, SCHEMA_VERSION);
}

DbResult<void> migrate_sqlite(sql::Conn& conn, bool allow_old_encoding) {
  return migrate_sqlite_until(conn, allow_old_encoding, SCHEMA_VERSION);
}

// Each step's changes and its version number commit together, so a chain that stops on an error
// resumes at the first step not yet recorded. A version above SCHEMA_VERSION is refused before
// anything is written.
DbResult<void> migrate_sqlite_until(sql::Conn& conn, bool allow_old_encoding, int last_step) {
  int64_t start = TROV_TRY(schema_version(conn));
  if (start > SCHEMA_VERSION) return std::unexpected(DbError::other(version_mismatch_message(start)));
  for (const schema::Step& step : schema::sqlite_steps()) {
    if (step.number > last_step) break;
    // Read again for each step because the step before may have raised it. With 18 stored, step 19
    // runs (18 < 19); if the gate then leaves 18 in place, step 20 is passed over, since it needs
    // exactly 19.
    int64_t v = TROV_TRY(schema_version(conn));
    if (!step_runs(step.number, v)) continue;
    bool gate = false;
    {
      sql::Tx tx = TROV_TRY(conn.begin());
      TROV_TRY(run_actions(conn, step.actions, allow_old_encoding,
                           step.gate_in_second_transaction ? &gate : nullptr));
      // A step whose gate was put off must not record its number here, or it would count as done
      // before the gate had checked anything.
      if (!gate) TROV_TRY(set_version(conn, step.number));
      TROV_TRY(tx.commit());
    }
    // The schema part is already committed at this point, so a refusal by the gate leaves those
    // changes in place and the version below 19.
    if (gate) {
      sql::Tx tx = TROV_TRY(conn.begin());
      TROV_TRY(check_old_encoding(conn, allow_old_encoding));
      TROV_TRY(tx.commit());
    }
  }
  return {};
}

// Opens no transaction: the caller's covers the whole chain. The null passed to run_actions makes
// the gate run inside its step instead of in a second transaction as on SQLite.
DbResult<void> migrate_postgres(sql::Conn& conn, bool allow_old_encoding) {
  for (const schema::Step& step : schema::postgres_steps()) {
    int64_t v = TROV_TRY(schema_version(conn));
    if (!step_runs(step.number, v)) continue;
    TROV_TRY(run_actions(conn, step.actions, allow_old_encoding, nullptr));
    // The gate sets the version itself.
    if (!step.gate_in_second_transaction) TROV_TRY(set_version(conn, step.number));
  }
  return {};
}

// Brings an empty, older or current database to the current version within the caller's
// transaction. A newer one skips the chain and is refused by the final check.
DbResult<void> install_postgres_schema(sql::Conn& conn, bool allow_old_encoding) {
  // Taken before the look at `meta`, so two servers starting together cannot both find the
  // database empty and install the schema twice. PostgreSQL releases it when the transaction ends.
  TROV_TRY(conn.execute_batch(fmt::format("SELECT pg_advisory_xact_lock({})", SCHEMA_LOCK_KEY)));
  bool have_meta = TROV_TRY(query_row<bool>(conn, "SELECT to_regclass('meta') IS NOT NULL", {},
                                            [](const sql::Row& r) { return r.get_bool(0); }));
  if (!have_meta) TROV_TRY(conn.execute_batch(schema::postgres_schema_script()));
  int64_t v = TROV_TRY(schema_version(conn));
  if (v <= SCHEMA_VERSION - 1) {
    TROV_TRY(run_with_fresh_pack_store(conn, [&] { return migrate_postgres(conn, allow_old_encoding); }));
    // Fresh installs have these; a chain that ran gives them to older
    // databases too, so both end with the same indexes.
    if (TROV_TRY(schema_version(conn)) == SCHEMA_VERSION)
      TROV_TRY(conn.execute_batch(schema::postgres_extra_indexes()));
  }
  v = TROV_TRY(schema_version(conn));
  // Version 18 is accepted only when the caller allows the old encoding, because the gate then
  // returns without raising the version and the chain ends there.
  if (!(v == SCHEMA_VERSION || (v == 18 && allow_old_encoding)))
    return std::unexpected(DbError::other(version_mismatch_message(v)));
  return conn.flush_pending_packs();
}

// Rebuilds `topics` with text ids in a side table, adds a topic for each name that only changesets
// mention, and then turns the changesets' topic names into ids before the new table takes the old
// name.
DbResult<void> migrate_topics_v9(sql::Conn& conn) {
  TROV_TRY(conn.execute_batch(R"SQL(
CREATE TABLE topics_v9 (
  id TEXT PRIMARY KEY,
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  land_together INTEGER NOT NULL DEFAULT 1,
  created_by INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_by INTEGER NOT NULL,
  updated_at TEXT NOT NULL
))SQL"));
  struct OldTopic {
    int64_t project_id;
    std::string name, title, description;
    bool land_together;
    int64_t updated_by;
    std::string updated_at;
  };
  std::vector<OldTopic> old = TROV_TRY(query_all<OldTopic>(
      conn, "SELECT project_id, name, title, description, land_together, updated_by, updated_at FROM topics", {},
      [](const sql::Row& r) -> DbResult<OldTopic> {
        return OldTopic{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_string(1)), TROV_TRY(r.get_string(2)),
                        TROV_TRY(r.get_string(3)), TROV_TRY(r.get_bool(4)), TROV_TRY(r.get_i64(5)),
                        TROV_TRY(r.get_string(6))};
      }));
  // ?6 and ?7 are each used twice: the old table keeps only the last updater and time, so these
  // also stand in as creator and creation time.
  constexpr const char* insert =
      "INSERT INTO topics_v9 (id, project_id, name, description, land_together, created_by, created_at, "
      "updated_by, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6, ?7)";
  for (const OldTopic& t : old) {
    // An empty description takes the old title, since the new table has no title column. A title
    // next to a non-empty description is not carried over.
    TROV_TRY(conn.execute(insert, {Uuid::new_v4().to_string(), t.project_id, t.name,
                                   t.description.empty() ? t.title : t.description, int64_t(t.land_together),
                                   t.updated_by, t.updated_at}));
  }
  struct Seed {
    int64_t project_id;
    std::string topic;
    int64_t owner_id;
    std::string created_at;
  };
  // One row per project and topic name. The two MIN values are computed separately, so the lowest
  // owner id and the earliest time may come from different changesets.
  std::vector<Seed> seeds = TROV_TRY(query_all<Seed>(
      conn,
      "SELECT project_id, topic, MIN(owner_id), MIN(created_at) FROM changesets "
      "WHERE topic IS NOT NULL AND topic != '' GROUP BY project_id, topic",
      {}, [](const sql::Row& r) -> DbResult<Seed> {
        return Seed{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_string(1)), TROV_TRY(r.get_i64(2)),
                    TROV_TRY(r.get_string(3))};
      }));
  for (const Seed& s : seeds) {
    bool have = TROV_TRY(exists(conn, "SELECT 1 FROM topics_v9 WHERE project_id = ?1 AND name = ?2",
                                {s.project_id, s.topic}));
    // A topic copied from the old table wins; a second row of that name would make the lookup by
    // name below ambiguous.
    if (have) continue;
    TROV_TRY(conn.execute(insert, {Uuid::new_v4().to_string(), s.project_id, s.topic, "", int64_t(0), s.owner_id,
                                   s.created_at}));
  }
  if (!TROV_TRY(has_column(conn, "changesets", "topic_id")))
    TROV_TRY(conn.execute_batch("ALTER TABLE changesets ADD COLUMN topic_id TEXT"));
  // The order is needed: ids are looked up through the topic names before those are cleared, and
  // the old table is dropped before the new one can take its name.
  return conn.execute_batch(R"SQL(
UPDATE changesets SET topic_id = (SELECT t.id FROM topics_v9 t
  WHERE t.project_id = changesets.project_id AND t.name = changesets.topic)
  WHERE topic IS NOT NULL AND topic != '';
UPDATE changesets SET topic = NULL;
DROP TABLE topics;
ALTER TABLE topics_v9 RENAME TO topics;
CREATE INDEX IF NOT EXISTS topics_by_name ON topics (project_id, name);
CREATE INDEX IF NOT EXISTS changesets_topic ON changesets (topic_id);
)SQL");
}

// Derives one path row per changed file from the stored JSON. The conflict clause absorbs a path
// that occurs twice in a changeset or was filled in by an earlier run.
DbResult<void> fill_changeset_paths(sql::Conn& conn) {
  struct Row3 {
    std::string id;
    int64_t project_id;
    std::string changes;
  };
  std::vector<Row3> rows = TROV_TRY(query_all<Row3>(
      conn, "SELECT id, project_id, changes FROM changesets", {}, [](const sql::Row& r) -> DbResult<Row3> {
        return Row3{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_i64(1)), TROV_TRY(r.get_string(2))};
      }));
  for (const Row3& row : rows) {
    // A stored text that does not read contributes no paths.
    auto changes = json::from_str<std::vector<FileChange>>(row.changes);
    if (!changes) continue;
    for (const FileChange& c : *changes)
      TROV_TRY(conn.execute(
          "INSERT INTO changeset_paths (project_id, changeset_id, path) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
          {row.project_id, row.id, c.path}));
  }
  return {};
}

// Looks for a project that has no encoding_migrated row and holds at least one object of the
// listed kinds. A project without such objects never counts as pending.
DbResult<bool> migration_pending(sql::Conn& conn) {
  return exists(conn,
                "SELECT 1 FROM projects p WHERE NOT EXISTS (SELECT 1 FROM encoding_migrated m WHERE m.project_id = "
                "p.id) AND EXISTS (SELECT 1 FROM objects o WHERE o.project_id = p.id AND o.kind IN (2, 3, 4))",
                {});
}

// Raises the version to 19 once no project has old objects left to rewrite. Otherwise it either
// fails with instructions or, when the old encoding is allowed, succeeds and leaves the version as
// it is.
DbResult<void> check_old_encoding(sql::Conn& conn, bool allow_old_encoding) {
  if (TROV_TRY(migration_pending(conn))) {
    if (allow_old_encoding) return {};
    return std::unexpected(DbError::other(
        "this database stores trees and graphs in the old encoding (schema v18). Stop the server, back up its "
        "data directory (or database), then run `trov serve migrate-encoding` with the same --data (or "
        "--database and --blobs) to rewrite them; see docs/encoding.md"));
  }
  // These projects have nothing to rewrite, as the check above found none pending, but each still
  // needs its migration run or recorded.
  std::vector<int64_t> ids = TROV_TRY(query_all<int64_t>(
      conn,
      "SELECT id FROM projects p WHERE NOT EXISTS (SELECT 1 FROM encoding_migrated m WHERE m.project_id = p.id) "
      "ORDER BY id",
      {}, [](const sql::Row& r) { return r.get_i64(0); }));
  MigrateProjectFn hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = migrate_project_hook;
  }
  for (int64_t id : ids) TROV_TRY(hook ? hook(conn, id) : default_migrate_project(conn, id));
  return set_version(conn, 19);
}

namespace {
// Reads a JSON list and puts `context` in front of the parse error, so that a failed migration
// names the changeset whose text did not read.
template <class T>
DbResult<std::vector<T>> parse_list(const std::string& text, std::string context) {
  auto v = json::from_str<std::vector<T>>(text);
  if (!v) return std::unexpected(DbError::other(fmt::format("{}: {}", context, v.error().message())));
  return std::move(*v);
}
}  // namespace

// Moves the JSON of changesets and their versions into records and stores the record ids in
// `content`. Unlike fill_changeset_paths, it fails on text that does not read, because skipping it
// would lose the contents.
DbResult<void> migrate_content_records(sql::Conn& conn) {
  struct Cs {
    std::string id;
    int64_t project_id;
    std::string changes, conflicts;
  };
  std::vector<Cs> sets = TROV_TRY(query_all<Cs>(
      conn, "SELECT id, project_id, changes, conflicts FROM changesets", {},
      [](const sql::Row& r) -> DbResult<Cs> {
        return Cs{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_i64(1)), TROV_TRY(r.get_string(2)),
                  TROV_TRY(r.get_string(3))};
      }));
  for (const Cs& c : sets) {
    auto changes = TROV_TRY(parse_list<FileChange>(c.changes, fmt::format("changeset {}'s changes", c.id)));
    auto conflicts = TROV_TRY(parse_list<Conflict>(c.conflicts, fmt::format("changeset {}'s conflicts", c.id)));
    Hash h = TROV_TRY(put_record(conn, c.project_id, changes, conflicts));
    TROV_TRY(conn.execute("UPDATE changesets SET content = ?2 WHERE id = ?1", {c.id, h}));
  }
  struct Ver {
    std::string id;
    int64_t version;
    int64_t project_id;
    std::string changes;
  };
  std::vector<Ver> vers = TROV_TRY(query_all<Ver>(
      conn,
      "SELECT v.changeset_id, v.version, c.project_id, v.changes FROM changeset_versions v JOIN changesets c ON "
      "c.id = v.changeset_id",
      {}, [](const sql::Row& r) -> DbResult<Ver> {
        return Ver{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_i64(1)), TROV_TRY(r.get_i64(2)),
                   TROV_TRY(r.get_string(3))};
      }));
  for (const Ver& v : vers) {
    auto changes =
        TROV_TRY(parse_list<FileChange>(v.changes, fmt::format("changeset {} version {}", v.id, v.version)));
    // Old versions stored no conflicts, so their records carry an empty list.
    Hash h = TROV_TRY(put_record(conn, v.project_id, changes, {}));
    // Hashes the stored text exactly as it stands, not the parsed list, so the value still matches
    // the original JSON bytes.
    Hash json_hash = hash::blob_id(v.changes);
    TROV_TRY(conn.execute(
        "UPDATE changeset_versions SET content = ?3, json_hash = ?4 WHERE changeset_id = ?1 AND version = ?2",
        {v.id, v.version, h, json_hash}));
  }
  // The join above passes over versions whose changeset no longer exists; they got no content and
  // are removed here.
  TROV_TRY(conn.execute_batch("DELETE FROM changeset_versions WHERE content IS NULL"));
  return {};
}

DbResult<void> complete_schema_v19(sql::Conn& conn) {
  if (TROV_TRY(migration_pending(conn))) return {};
  // Keeps a database that has already moved past the gate from being set back to 19.
  if (TROV_TRY(schema_version(conn)) > 18) return {};
  return set_version(conn, 19);
}

}  // namespace trov::db
