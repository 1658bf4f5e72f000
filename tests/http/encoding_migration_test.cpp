// `trov serve migrate-encoding` on a data directory that an older server
// left at schema 18 with its trees, changes and graphs in object encoding 1.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "core/change_encoding.h"
#include "core/graph.h"
#include "core/graph_json.h"
#include "core/json.h"
#include "core/object.h"
#include "core/reencode.h"
#include "core/tree.h"
#include "server/db/migrate.h"
#include "server/db/migration_steps.h"
#include "server/db/open.h"
#include "server/db/projects.h"
#include "server/db_init.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "tests/db/db_fixture.h"
#include "tests/http/serve_process.h"
#include "tests/sql/backend.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

// Unwraps a database result inside a test and records a failure with the error's own text. The
// void check lets one helper serve both plain statements, which yield nothing, and queries, whose
// value is moved out.
template <class T>
T must(sql::DbResult<T> r) {
  EXPECT_TRUE(r) << r.error().display();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A version-1 history of one file in project p: a genesis change and an edit
// on it, their JSON graph and a JSON tree naming it, landed twice; a signed
// and an unsigned ref, a git id, and a changeset whose texts name them.
struct OldServer {
  // a is the genesis change and b the edit that depends on it. The hashes below are their ids in
  // encoding 1, kept after fill so that the tests can look up what each one became.
  Change a, b;
  Hash a1, b1, g1, t1, content, broken;
  // Only the id is computed here and no row is inserted for it, so the one text that names it
  // gives the report its dangling count of 1.
  Hash dangling = hash::blob_id("named but never stored");
  Graph graph;

  // The version also names a blob that was never stored.
  std::string version_changes() const {
    // Built from the ids alone, so the same text comes out before and after a migration; the test
    // hashes it again to check legacy_hash. It needs content and g1, so fill calls it only after
    // both are set.
    return fmt::format(R"([{{"path":"f","old":null,"new":{{"blob":"{}","graph":"{}"}}}},)"
                       R"({{"path":"g","old":null,"new":{{"blob":"{}"}}}}])",
                       hash::to_hex(content), hash::to_hex(g1), hash::to_hex(dangling));
  }

  // Writes rows bottom up, because each id is a hash of bytes that already contain the ids below
  // it: changes, then the graph, then the tree, then the rows that name the tree.
  void fill(sql::Conn& conn) {
    sql::Conn* c = &conn;
    // On a fresh database ann gets id 1 and p, q and r get 1, 2 and 3. The statements below use
    // those numbers as literals, so the order of the names matters.
    must(c->execute_batch(
        "INSERT INTO users (name, created_at) VALUES ('ann', 't');"
        "INSERT INTO projects (name, created_by, created_at) VALUES ('p', 1, 't'), ('q', 1, 't'), ('r', 1, 't');"));
    // Stores the bytes exactly as given by inserting the row directly, which keeps the JSON form
    // of encoding 1. The id covers the kind as well as the bytes.
    auto put = [&](int64_t project, ObjectKind kind, const Bytes& bytes) {
      Hash id = object::hash_object(kind, bytes);
      must(c->execute("INSERT INTO objects (project_id, hash, kind, data) VALUES (?1, ?2, ?3, ?4)",
                      {project, id, int64_t(kind), sql::blob(bytes)}));
      return id;
    };
    a = encoding::genesis_change("a\nb\n");
    a1 = put(1, ObjectKind::Change, encoding::encode_change_json(a));
    b.deps = {a1};
    // Position 2 of "a\nb\n" lies just after "a\n", and 0 to 2 spans the two bytes of "x\n". The
    // edit therefore yields "a\nx\nb\n", the text stored as the file's blob below.
    b.ops.emplace_back(Insert{{Pos{a1, 2}}, {Pos{a1, 2}}, 0, 2});
    b.content = "x\n";
    b1 = put(1, ObjectKind::Change, encoding::encode_change_json(b));
    // a goes in before b, since b's insertion is placed by a position inside a.
    EXPECT_TRUE(graph::apply_change(graph, a1, a).has_value());
    EXPECT_TRUE(graph::apply_change(graph, b1, b).has_value());
    g1 = put(1, ObjectKind::Graph, graph::encode_graph_json(graph));
    content = put(1, ObjectKind::Blob, "a\nx\nb\n");
    Tree t;
    t.entries["f"] = TreeEntry{EntryKind::File, content, g1};
    t1 = put(1, ObjectKind::Tree, object::encode_tree_json(t));
    // Both revisions name the same tree, which is why the report counts one tree but two verified
    // revisions.
    for (int seq : {1, 2})
      must(c->execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (1, ?1, ?2, 't')",
                      {int64_t(seq), t1}));
    // Only v1 carries a signature. The test relies on that difference: the signed ref must
    // remember its old tree id, while main must not.
    must(c->execute("INSERT INTO refs (project_id, name, kind, seq, tree, user_id, created_at, signature) VALUES "
                    "(1, 'v1', 'tag', 1, ?1, 1, 't', 'sig'), (1, 'main', 'ref', 2, ?1, 1, 't', NULL)",
                    {t1}));
    must(c->execute("INSERT INTO git_shas (project_id, hash, sha) VALUES (1, ?1, ?2)", {a1, sql::blob("\x01")}));
    // Unlike the version's text, the changeset's own text names stored objects only.
    std::string changes = fmt::format(R"([{{"path":"f","old":null,"new":{{"blob":"{}","graph":"{}"}}}}])",
                                      hash::to_hex(content), hash::to_hex(g1));
    must(c->execute("INSERT INTO changesets (id, project_id, owner_id, title, state, version, base_seq, changes, "
                    "persona_id, created_at, updated_at) VALUES ('cs', 1, 1, 't', 'active', 1, 2, ?1, 1, 't', 't')",
                    {changes}));
    must(c->execute("INSERT INTO changeset_versions (changeset_id, version, base_seq, changes, user_id, persona_id, "
                    "created_at) VALUES ('cs', 1, 2, ?1, 1, 1, 't')",
                    {version_changes()}));
    // Project r's only revision names a tree whose subtree is gone.
    Tree lost;
    // The entry claims to be a directory, but no object is stored under its id, so following the
    // tree from project r's revision fails.
    lost.entries["d"] = TreeEntry{EntryKind::Dir, hash::blob_id("lost subtree"), {}};
    broken = put(3, ObjectKind::Tree, object::encode_tree_json(lost));
    must(c->execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (3, 1, ?1, 't')", {broken}));
  }
};

// Gives an empty string when the field is absent or not a string, so a malformed report fails the
// comparison instead of dereferencing null.
std::string project_of(const json::Value& report) {
  const json::Value* v = report.find("project");
  return v && v->as_string() ? *v->as_string() : std::string();
}

// The schema as a build of schema 18 left it, in a SQLite file.
std::unique_ptr<sql::Conn> sqlite_at_18(const std::filesystem::path& file) {
  auto c = must(sql::Conn::open(file));
  must(c->execute_batch(db::schema::sqlite_base_script()));
  // Marks the base script's tables as version 1, the point from which the steps up to 18 are then
  // applied.
  must(c->execute_batch("INSERT INTO meta (key, value) VALUES ('schema_version', '1') ON CONFLICT DO NOTHING"));
  must(db::migrate_sqlite_until(*c, false, 18));
  return c;
}

// A data directory (and, for PostgreSQL, a database) at schema 18 holding
// the old server's projects.
class EncodingMigration : public ::testing::TestWithParam<sql::testing::Backend> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data());
    if (GetParam() == sql::testing::Backend::Postgres) {
      pg_ = sql::testing::PgDatabase::create();
      if (!pg_) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
      // The layout is first built in a scratch SQLite file, and its statements are then
      // translated, so both back ends start from the same schema 18.
      auto lite = sqlite_at_18(dir_.path() / "layout.db");
      std::string script;
      // Rows of sqlite_master in rowid order put a table before the indexes made on it. Indexes
      // that SQLite creates by itself have no SQL text and are filtered out.
      for (const std::string& q : must(sql::query_all(
               *lite, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", {},
               [](const sql::Row& r) { return r.get_string(0); })))
        script += db::schema::postgres_form(q) + ";\n";
      // Only the table definitions were copied, not their rows, so the version has to be written
      // by hand.
      script += "INSERT INTO meta (key, value) VALUES ('schema_version', '18');";
      with_conn([&](sql::Conn& c) {
        must(c.execute_batch(script));
        old.fill(c);
      });
    } else {
      // The connection closes at the end of this block, before a test starts the program on the
      // same file.
      auto c = sqlite_at_18(data() / "trov.db");
      old.fill(*c);
    }
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Runs `work` on the database as it stands, without opening it the server's way.
  template <class F>
  void with_conn(F&& work) {
    // A null pg_ means the SQLite back end. Opening the file directly leaves the schema at 18,
    // whereas db::open would move it on.
    if (!pg_) {
      auto c = must(sql::Conn::open(data() / "trov.db"));
      work(*c);
      return;
    }
    auto db = must(sql::Db::postgres(pg_->url(), 1, sql::Stores{}));
    must(sql::run_blocking(db, sql::StopContext::none(), false, [&](sql::Conn& c) -> sql::DbResult<void> {
      work(c);
      return {};
    }));
  }

  // Standard error is folded into the output, so a refusal can be searched for in the same string
  // that holds the JSON reports on success. The extra text is passed unquoted, as further flags.
  ProgramRun migrate(const std::string& extra = "") {
    std::string database = pg_ ? fmt::format(" --database '{}'", pg_->url()) : "";
    return run_program({"sh", "-c", fmt::format("'{}' --json serve migrate-encoding --data '{}'{} {} 2>&1",
                                                TROV_TEST_BIN, data().string(), database, extra)});
  }

  TempDir dir_;
  std::unique_ptr<sql::testing::PgDatabase> pg_;
  OldServer old;
};

// The three runs share one database and build on each other: the first stops at r, the second has
// only r left, and the third finds nothing to do.
TEST_P(EncodingMigration, MovesEveryProjectToEncoding2WithVerificationAndOnlyOnce) {
  // Project r cannot be converted: the run stops there, p and q stay done.
  auto first = migrate();
  EXPECT_NE(first.status, 0) << first.out;
  EXPECT_NE(first.out.find(fmt::format("r: tree {} of @1 cannot be converted: it, or something in it, is missing",
                                       hash::short_hex(old.broken))),
            std::string::npos)
      << first.out;
  with_conn([&](sql::Conn& conn) {
    sql::Conn* c = &conn;
    // The command converts objects without raising the schema version; the ordinary open at the
    // end of the test does that.
    EXPECT_EQ(must(db::schema_version(*c)), 18);
    auto done = must(sql::query_all(*c, "SELECT report FROM encoding_migrated ORDER BY project_id", {},
                                    [](const sql::Row& r) { return r.get_string(0); }));
    // One row each for p and q, in id order, so the first is p's. The missing row for r is what
    // makes the next run take it up.
    ASSERT_EQ(done.size(), 2u);
    auto report = json::parse(done[0]);
    ASSERT_TRUE(report) << done[0];
    EXPECT_EQ(project_of(*report), "p");
    for (auto [key, n] : std::initializer_list<std::pair<const char*, int64_t>>{{"trees", 1},
                                                                                 {"changes", 2},
                                                                                 {"graphs", 1},
                                                                                 {"unconverted", 0},
                                                                                 {"dangling", 1},
                                                                                 {"verified_seqs", 2},
                                                                                 {"verified_graphs", 1}})
      EXPECT_EQ(report->find(key)->as_i64(), n) << key;
    EXPECT_EQ(report->find("before")->find("trees")->find("count")->as_i64(), 1);
    EXPECT_EQ(report->find("after")->find("graphs")->find("count")->as_i64(), 1);

    // Every reference follows the new ids; the old objects are gone.
    auto id = [&](const std::string& q) { return *hash::from_slice(must(sql::query_row(*c, q, {}, sql::decode_bytes))); };
    auto map = must(sql::query_all(*c, "SELECT old, new FROM encoding_map WHERE project_id = 1", {},
                                   [](const sql::Row& r) -> sql::DbResult<std::pair<Bytes, Bytes>> {
                                     return std::pair{TROV_TRY(r.get_blob(0)), TROV_TRY(r.get_blob(1))};
                                   }));
    // Turns the stored pairs into a lookup from old id to new id, against which the references
    // below are checked.
    std::map<Hash, Hash> m;
    for (auto& [o, n] : map) m[*hash::from_slice(o)] = *hash::from_slice(n);
    for (const Hash& h : {old.t1, old.a1, old.b1, old.g1}) EXPECT_TRUE(m.contains(h)) << hash::short_hex(h);
    // File contents are not re-encoded, so a blob keeps its id and needs no entry in the map.
    EXPECT_FALSE(m.contains(old.content));
    Hash t2 = m.at(old.t1);
    EXPECT_EQ(id("SELECT tree FROM mainline WHERE project_id = 1 AND seq = 2"), t2);
    EXPECT_EQ(id("SELECT tree FROM refs WHERE name = 'v1'"), t2);
    EXPECT_EQ(id("SELECT legacy_tree FROM refs WHERE name = 'v1'"), old.t1);
    EXPECT_EQ(must(sql::query_row(*c, "SELECT legacy_tree IS NULL FROM refs WHERE name = 'main'", {},
                                  [](const sql::Row& r) { return r.get_bool(0); })),
              true);
    EXPECT_EQ(id("SELECT hash FROM git_shas WHERE project_id = 1"), m.at(old.a1));
    std::string changes = must(sql::query_row(*c, "SELECT changes FROM changesets WHERE id = 'cs'", {},
                                              [](const sql::Row& r) { return r.get_string(0); }));
    EXPECT_NE(changes.find(hash::to_hex(m.at(old.g1))), std::string::npos) << changes;
    // The old text is hashed from the old ids, so this holds only if the hash was taken before the
    // version's text was rewritten.
    EXPECT_EQ(id("SELECT legacy_hash FROM changeset_versions WHERE changeset_id = 'cs'"),
              hash::blob_id(old.version_changes()));
    EXPECT_EQ(must(sql::query_row(*c, "SELECT COUNT(*) FROM objects WHERE project_id = 1 AND hash IN (?1, ?2, ?3, ?4)",
                                  {old.t1, old.a1, old.b1, old.g1}, [](const sql::Row& r) { return r.get_i64(0); })),
              0);
    // Once no revision of r needs the broken tree, it stays as it was and
    // the project goes through.
    must(c->execute_batch("DELETE FROM mainline WHERE project_id = 3"));
  });

  auto second = migrate();
  ASSERT_EQ(second.status, 0) << second.out;
  auto reports = json::parse(second.out);
  ASSERT_TRUE(reports && reports->is_array()) << second.out;
  // p and q were recorded by the first run, even though it failed as a whole, and are not reported
  // again.
  ASSERT_EQ(reports->as_array()->size(), 1u);
  const json::Value& r = (*reports->as_array())[0];
  EXPECT_EQ(project_of(r), "r");
  EXPECT_EQ(r.find("unconverted")->as_i64(), 2);  // the tree and the subtree it names
  EXPECT_EQ(r.find("trees")->as_i64(), 0);

  // With every project recorded the command still succeeds and prints an empty list.
  auto third = migrate("--no-verify");
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(third.out, "[]\n");

  // An ordinary open now moves the schema on, and the objects read back in
  // their new form.
  auto d = db::open(data(), pg_ ? std::optional<std::string>(pg_->url()) : std::nullopt);
  ASSERT_TRUE(d) << d.error().display();
  auto version = sql::run_blocking(*d, sql::StopContext::worker(), false, [](sql::Conn& c) { return db::schema_version(c); });
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, db::SCHEMA_VERSION);
}

// A current server whose projects came after the schema step that recorded
// the old ones: their objects (in packs) are current and stay as they are.
TEST(EncodingMigrationOfACurrentServer, RecordsLaterProjectsAndChangesNothing) {
  TempDir dir;
  auto data = dir.path() / "data";
  ASSERT_TRUE(serve_init(data));
  // Declared outside the block so that the id outlives the database handle, which is closed before
  // the program runs.
  Hash tree;
  {
    auto d = server::open_database(data, std::nullopt);
    ASSERT_TRUE(d) << d.error();
    must(sql::run_blocking(*d, sql::StopContext::worker(), false, [&](sql::Conn& c) -> sql::DbResult<void> {
      int64_t ann = TROV_TRY(sql::query_row(c, "SELECT id FROM users WHERE name = 'ann'", {},
                                            [](const sql::Row& r) { return r.get_i64(0); }));
      db::Caller owner = db::testing::person(ann, "ann", Role::Admin, true);
      auto project = db::create_project(c, owner, "later", "");
      if (!project) return std::unexpected(sql::DbError::other(project.error().message));
      // The blob, the tree and the revision naming them are written in one transaction and appear
      // together at the commit below.
      auto tx = TROV_TRY(c.begin());
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, *project);
      Tree t;
      t.entries["f"] = TreeEntry{EntryKind::File, *store.put_blob(std::string("f\n")), {}};
      tree = *store.put_tree(t);
      TROV_TRY(c.execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (?1, 1, ?2, 't')",
                         {*project, tree}));
      return tx.commit();
    }));
  }
  auto r = run_program({"sh", "-c", fmt::format("'{}' --json serve migrate-encoding --data '{}' 2>&1", TROV_TEST_BIN,
                                                data.string())});
  ASSERT_EQ(r.status, 0) << r.out;
  auto reports = json::parse(r.out);
  ASSERT_TRUE(reports && reports->is_array()) << r.out;
  ASSERT_EQ(reports->as_array()->size(), 1u) << r.out;
  const json::Value& report = (*reports->as_array())[0];
  EXPECT_EQ(project_of(report), "later");
  // Nothing was in the old form, so the project is recorded with zero rows and zero trees
  // converted.
  EXPECT_EQ(report.find("rows")->as_i64(), 0);
  EXPECT_EQ(report.find("trees")->as_i64(), 0);
  auto d = db::open(data, std::nullopt);
  ASSERT_TRUE(d);
  auto seq1 = must(sql::run_blocking(*d, sql::StopContext::worker(), false, [](sql::Conn& c) {
    return sql::query_row(c, "SELECT tree FROM mainline WHERE seq = 1", {}, sql::decode_bytes);
  }));
  // Revision 1 still names the id that put_tree returned, which shows that the tree was not
  // written again under another id.
  EXPECT_EQ(*hash::from_slice(seq1), tree);
}

// Runs the parameterised test once per back end; the PostgreSQL run is skipped when no test
// database is configured.
INSTANTIATE_TEST_SUITE_P(Both, EncodingMigration,
                         ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
