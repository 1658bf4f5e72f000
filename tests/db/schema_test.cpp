// The schema on both back ends: fresh layouts, every migration path, the
// data-moving steps, and the version checks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/changeset_record.h"
#include "core/file_change_json.h"
#include "core/hash.h"
#include "server/db/migrate.h"
#include "server/db/migration_steps.h"
#include "server/db/open.h"
#include "server/db/rows.h"
#include "tests/db/db_fixture.h"

namespace trov::db::testing {
namespace {

using Strings = std::vector<std::string>;

// Gives the first column of the rows in query order, so a caller that compares a list with more
// than one row sorts in its SQL. Numbers have to be cast or joined to text inside the query, as
// the reads of encoding_migrated and attestations do.
Strings texts(sql::Conn& c, std::string_view q, sql::Params p = {}) {
  return must_db(query_all<std::string>(c, q, std::move(p), [](const sql::Row& r) { return r.get_string(0); }));
}

// For queries that give a single integer, such as a COUNT or an id looked up by name. A failed
// query ends in must_db, so the callers compare the plain value.
int64_t one(sql::Conn& c, std::string_view q, sql::Params p = {}) {
  return must_db(sql::query_row(c, q, std::move(p), sql::decode_i64));
}

// Every table with its columns (name, type, not null, default, key) and every
// named index with its text, as SQLite reports them.
Strings sqlite_layout(sql::Conn& c) {
  Strings out;
  // Sorting by name makes two databases comparable even when their tables were created in a
  // different order.
  for (const std::string& t : texts(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // notnull is quoted because it is also an SQLite keyword. A column without a default reports
    // NULL there, which COALESCE turns into 'none' so that get_string has text to read. pk is 0
    // outside the primary key and otherwise the column's place in it, so a reordered composite key
    // shows up as a difference too.
    Strings cols = must_db(query_all<std::string>(
        c, fmt::format("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'none'), pk FROM pragma_table_info('{}')", t),
        {}, [](const sql::Row& r) -> sql::DbResult<std::string> {
          return fmt::format("{} {} {} {} {}", TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1)),
                             TROV_TRY(r.get_i64(2)), TROV_TRY(r.get_string(3)), TROV_TRY(r.get_i64(4)));
        }));
    // Columns are kept in table order, not sorted, so two layouts are equal only if each step adds
    // its columns where the fresh database has them.
    for (auto& col : cols) out.push_back(t + ": " + col);
  }
  // The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY have no sql text. Leaving them
  // out keeps their generated names out of the comparison.
  for (auto& i : texts(c, "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                          "ORDER BY name"))
    out.push_back(i);
  return out;
}

// A SQLite database as an older build left it: the base script and the
// steps up to `version`.
std::unique_ptr<sql::Conn> sqlite_at(const std::filesystem::path& file, int version) {
  // A plain connection is needed here: open_sqlite would run the chain to the current version and
  // leave nothing old to test.
  auto c = must_db(sql::Conn::open(file));
  must_db(c->execute_batch("PRAGMA foreign_keys=ON;"));
  must_db(c->execute_batch(schema::sqlite_base_script()));
  // The chain reads its starting point from this row, so it has to exist before
  // migrate_sqlite_until runs. A row that is already there is kept.
  must_db(c->execute_batch("INSERT INTO meta (key, value) VALUES ('schema_version', '1') ON CONFLICT DO NOTHING"));
  // Step N brings the database to version N. For version 1 that leaves the base script alone, and
  // for 9 the last step run is step 9.
  must_db(migrate_sqlite_until(*c, false, version));
  EXPECT_EQ(must_db(schema_version(*c)), version);
  return c;
}

// The file name differs from the v1.db, v2.db and so on that the migration test puts in the same
// directory, so the two never open each other's database.
Strings fresh_sqlite_layout(const std::filesystem::path& dir) {
  auto c = must_db(open_sqlite(dir / "fresh.db", false));
  return sqlite_layout(*c);
}

// Pins the totals of a new database as plain numbers. A step that adds a table or a named index
// has to change them here, and the version number in the tests that expect 49.
TEST(SqliteSchema, FreshDatabaseHasTheWholeLayoutAtTheCurrentVersion) {
  test::TempDir tmp;
  auto c = must_db(open_sqlite(tmp.path() / "trov.db", false));
  EXPECT_EQ(must_db(schema_version(*c)), 49);
  EXPECT_EQ(one(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 67);
  EXPECT_EQ(one(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 35);
  // A missing key reads as an empty optional, not as an error. Creating the schema does not give
  // the server an id.
  EXPECT_EQ(must_db(meta_get(*c, "server_id")), std::nullopt);
  // Columns come in the listed order, later steps' columns after earlier ones.
  EXPECT_EQ(texts(*c, "SELECT name FROM pragma_table_info('orgs')"),
            (Strings{"id", "name", "personal_user_id", "description", "auto_join", "created_by", "verified_at",
                     "created_at", "join_token"}));
  EXPECT_EQ(texts(*c, "SELECT name FROM pragma_table_info('changeset_versions')"),
            (Strings{"changeset_id", "version", "base_seq", "user_id", "persona_id", "created_at", "namespace",
                     "legacy_hash", "content", "json_hash", "note"}));
  // The layout is taken before the connection closes, so the second open is compared with what the
  // first one really left in the file.
  Strings before = sqlite_layout(*c);
  c.reset();
  // Opening a current database again changes nothing.
  auto again = must_db(open_sqlite(tmp.path() / "trov.db", false));
  EXPECT_EQ(sqlite_layout(*again), before);
  EXPECT_EQ(must_db(schema_version(*again)), 49);
}

// Compares schemas only; the rows that steps move are covered by the SqliteMigration tests. A step
// whose column lands in another place than in the fresh layout fails here for each version before
// it.
TEST(SqliteSchema, EveryOldVersionMigratesToTheFreshLayout) {
  test::TempDir tmp;
  Strings fresh = fresh_sqlite_layout(tmp.path());
  // The upper bound is one below the current version, so it has to grow with each new step or the
  // newest step is not tested from its direct predecessor.
  for (int v = 1; v <= 48; ++v) {
    SCOPED_TRACE(fmt::format("from version {}", v));
    auto path = tmp.path() / fmt::format("v{}.db", v);
    // The connection is closed at once, so that open_sqlite starts from the file alone, as a
    // server would after an upgrade.
    sqlite_at(path, v).reset();
    auto c = must_db(open_sqlite(path, false));
    EXPECT_EQ(must_db(schema_version(*c)), 49);
    EXPECT_EQ(sqlite_layout(*c), fresh);
  }
}

TEST(SqliteSchema, DefaultsKeysAndReferencesHold) {
  test::TempDir tmp;
  auto c = must_db(open_sqlite(tmp.path() / "trov.db", false));
  // The rows leave out projects.rules and topics.land_together on purpose, so that the checks
  // below read the defaults. ann gets id 1 and bob id 2 from the insertion order, and the later
  // rows rely on ann being 1.
  must_db(c->execute_batch(
      "INSERT INTO users (name, created_at) VALUES ('ann', 't'), ('bob', 't');"
      "INSERT INTO projects (name, created_by, created_at) VALUES ('p', 1, 't');"
      "INSERT INTO topics (id, project_id, name, created_by, created_at, updated_by, updated_at) "
      "VALUES ('x', 1, 'n', 1, 't', 1, 't');"
      "INSERT INTO git_graft (project_id, head_seq, head_commit, created_at) VALUES (1, 1, 'c', 't');"));
  EXPECT_EQ(one(*c, "SELECT id FROM users WHERE name = 'bob'"), 2);
  EXPECT_EQ(texts(*c, "SELECT rules FROM projects"), Strings{"{}"});
  EXPECT_EQ(one(*c, "SELECT land_together FROM topics"), 1);
  // Project 1 already has its row. Another head_seq and head_commit do not make a second one
  // acceptable, so a project has at most one graft.
  EXPECT_FALSE(c->execute_batch("INSERT INTO git_graft (project_id, head_seq, head_commit, created_at) "
                                "VALUES (1, 2, 'd', 't')"));
  // Two users may share an address while at most one has it verified.
  must_db(c->execute_batch("UPDATE users SET email = 'a@x', email_verified_at = 't' WHERE id = 1;"
                           "UPDATE users SET email = 'a@x' WHERE id = 2;"));
  // Ann already holds a@x as verified, so verifying the same address for bob must fail, although
  // the unverified copy was accepted just above.
  EXPECT_FALSE(c->execute_batch("UPDATE users SET email_verified_at = 't' WHERE id = 2"));
  // Project p and topic x still name ann as their creator. The refusal also shows that open_sqlite
  // turns foreign keys on for its connection, since SQLite does not enforce them unless told to.
  EXPECT_FALSE(c->execute_batch("DELETE FROM users WHERE id = 1"));
}

TEST(SqliteSchema, NewerSchemaIsRefusedAndLeftAsItIs) {
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  {
    auto c = must_db(open_sqlite(path, false));
    // 50 is one above the version this code knows, the smallest value that counts as newer.
    must_db(c->execute_batch("UPDATE meta SET value = '50' WHERE key = 'schema_version'"));
  }
  auto r = open_sqlite(path, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the database is at schema version 50; this build of trov needs 49");
  // Read through a plain connection, because open_sqlite would refuse again. The value still being
  // 50 shows that the refused open did not write its own version over it.
  auto c = must_db(sql::Conn::open(path));
  EXPECT_EQ(must_db(schema_version(*c)), 50);
}

TEST(SqliteSchema, VersionTextIsReadAsADecimalOrAsOne) {
  // The whole text has to be a number with an optional sign: \"4 9\" has a rest after the 4 and
  // falls back to 1. So does the row of twenty nines, which is about 10^20 and does not fit in 64
  // bits. A negative number is read as it stands.
  for (auto [text, v] : std::vector<std::pair<std::string, int64_t>>{
           {"abc", 1}, {"", 1}, {"+", 1}, {"+49", 49}, {"-3", -3}, {"4 9", 1}, {"99999999999999999999", 1}})
    EXPECT_EQ(parse_schema_version(text), v) << text;
  // A version that reads as 1 runs step 2 again, which fails on a database
  // that already has its columns; nothing changes.
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  {
    auto c = must_db(open_sqlite(path, false));
    must_db(c->execute_batch("UPDATE meta SET value = 'abc' WHERE key = 'schema_version'"));
  }
  auto r = open_sqlite(path, false);
  ASSERT_FALSE(r);
  // The message has to name the email column, which ties the failure to step 2 and not to some
  // other check made while opening.
  EXPECT_NE(r.error().display().find("email"), std::string::npos) << r.error().display();
}

// Visibility becomes a namespace: 'team' turns into the namespace team, and 'private' into ~ann,
// made from the owner's name. The data goes in at version 1, before the step, and is read after
// the whole chain has run, so the later steps must keep the result as well.
TEST(SqliteMigration, Step2FilesChangesetsIntoNamespaces) {
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  auto c = sqlite_at(path, 1);
  // The order matters with foreign keys on: the user comes before the project that names it. The
  // project's date is a full timestamp so that it can be recognised when it turns up again in the
  // namespaces table.
  must_db(c->execute_batch(
      "INSERT INTO users (name, created_at) VALUES ('ann', 't');"
      "INSERT INTO projects (name, created_by, created_at) VALUES ('p', 1, '2020-01-01T00:00:00Z');"
      "INSERT INTO changesets (id, project_id, owner_id, title, visibility, state, version, base_seq, changes, "
      "persona_id, created_at, updated_at) VALUES "
      "('a', 1, 1, 't', 'team', 'active', 1, 0, '[]', 1, 't', 't'), "
      "('b', 1, 1, 't', 'private', 'active', 1, 0, '[]', 1, 't', 't');"
      "INSERT INTO changeset_versions (changeset_id, version, base_seq, changes, user_id, persona_id, created_at) "
      "VALUES ('b', 1, 0, '[]', 1, 1, 't');"));
  c.reset();
  c = must_db(open_sqlite(path, false));
  EXPECT_EQ(texts(*c, "SELECT namespace FROM changesets ORDER BY id"), (Strings{"team", "~ann"}));
  // The version row has no visibility of its own. It takes the namespace of changeset b, to which
  // it belongs.
  EXPECT_EQ(texts(*c, "SELECT namespace FROM changeset_versions"), Strings{"~ann"});
  // Only team gets a row, with the project's creation date. The personal namespace ~ann exists
  // just as text on the changesets.
  EXPECT_EQ(texts(*c, "SELECT name || ' ' || listed || ' ' || created_at FROM namespaces"),
            Strings{"team 1 2020-01-01T00:00:00Z"});
  // The one grant gives members read access to team, which keeps team changesets visible to the
  // project's members.
  EXPECT_EQ(texts(*c, "SELECT namespace || ' ' || principal || ' ' || access FROM namespace_grants"),
            Strings{"team members read"});
}

// Two sources feed the new topics table. The row 'old' is carried over: its empty description
// takes the title T, and its creator and creation date come from updated_by 7 and updated_at. The
// name 'x' appears only on changesets a and b, so a topic is made for it from the older one, b,
// which gives creator 3 and the January date.
TEST(SqliteMigration, Step9GivesTopicsTextIds) {
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  auto c = sqlite_at(path, 8);
  must_db(c->execute_batch(
      "INSERT INTO topics (project_id, name, title, description, land_together, updated_by, updated_at) VALUES "
      "(1, 'old', 'T', '', 1, 7, '2021-01-01T00:00:00Z');"
      "INSERT INTO changesets (id, project_id, owner_id, title, topic, state, version, base_seq, changes, "
      "persona_id, created_at, updated_at) VALUES "
      "('a', 1, 5, 't', 'x', 'active', 1, 0, '[]', 1, '2022-02-02T00:00:00Z', 't'), "
      "('b', 1, 3, 't', 'x', 'active', 1, 0, '[]', 1, '2022-01-01T00:00:00Z', 't'), "
      "('c', 1, 3, 't', 'old', 'active', 1, 0, '[]', 1, 't', 't');"));
  c.reset();
  c = must_db(open_sqlite(path, false));
  // The two spaces after x stand around an empty description. The 0 after them shows that a topic
  // made from a bare name does not land together, while old keeps its 1.
  EXPECT_EQ(texts(*c, "SELECT name || ' ' || description || ' ' || land_together || ' ' || created_by || ' ' || "
                      "created_at FROM topics ORDER BY name"),
            (Strings{"old T 1 7 2021-01-01T00:00:00Z", "x  0 3 2022-01-01T00:00:00Z"}));
  // The name column is emptied once topic_id carries the link, so no changeset is left pointing at
  // a topic in both ways.
  EXPECT_EQ(one(*c, "SELECT COUNT(*) FROM changesets WHERE topic IS NOT NULL"), 0);
  // a and b share the name and must meet in one topic, not get one each.
  EXPECT_EQ(one(*c, "SELECT COUNT(*) FROM changesets c JOIN topics t ON t.id = c.topic_id WHERE t.name = 'x' AND "
                    "c.id IN ('a', 'b')"),
            2);
  for (const std::string& id : texts(*c, "SELECT id FROM topics")) {
    auto u = Uuid::parse(id);
    // Parsing alone might accept another spelling of the same id. Writing it back and comparing
    // shows that the stored text is already in the form that the rest of the code produces.
    ASSERT_TRUE(u) << id;
    EXPECT_EQ(u->to_string(), id);
  }
}

// A changeset whose first version is empty counts from 0 instead of 1, so l goes from 1, 2, 3 to
// 0, 1, 2. Changeset s also starts empty but keeps 1 and 2; it differs from l in being archived
// and in having a signed attestation.
TEST(SqliteMigration, Step10RenumbersEmptyFirstVersions) {
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  auto c = sqlite_at(path, 9);
  must_db(c->execute_batch(
      "INSERT INTO changesets (id, project_id, owner_id, title, state, version, base_seq, changes, persona_id, "
      "created_at, updated_at) VALUES ('l', 1, 1, 't', 'landed', 3, 0, '[]', 1, 't', 't'), "
      "('s', 1, 1, 't', 'archived', 2, 0, '[]', 1, 't', 't');"
      "INSERT INTO changeset_versions (changeset_id, version, base_seq, changes, user_id, persona_id, created_at) "
      "VALUES ('l', 1, 0, '[]', 1, 1, 't'), ('l', 2, 0, '[1]', 1, 1, 't'), ('l', 3, 0, '[2]', 1, 1, 't'), "
      "('s', 1, 0, '[]', 1, 1, 't'), ('s', 2, 0, '[3]', 1, 1, 't');"
      "INSERT INTO attestations (changeset_id, version, kind, passed, user_id, persona_id, created_at, signature) "
      "VALUES ('l', 3, 'ci', 1, 1, 1, 't', NULL), ('s', 2, 'ci', 1, 1, 1, 't', 'sig');"));
  // Stops right after the step, because the checks read the changes column, which a database at
  // the current version no longer has.
  must_db(migrate_sqlite_until(*c, false, 10));
  EXPECT_EQ(texts(*c, "SELECT changeset_id || version || changes FROM changeset_versions ORDER BY 1"),
            (Strings{"l0[]", "l1[1]", "l2[2]", "s1[]", "s2[3]"}));
  // The current version on the changeset and the version on its attestation have to move together
  // with the version rows: l goes from 3 to 2 in each of the three tables. A missed table would
  // point at a version that is not there.
  EXPECT_EQ(texts(*c, "SELECT id || version FROM changesets ORDER BY id"), (Strings{"l2", "s2"}));
  EXPECT_EQ(texts(*c, "SELECT changeset_id || version FROM attestations ORDER BY 1"), (Strings{"l2", "s2"}));
}

// Follows one change list through both steps: step 15 lists its paths in a table, and step 28
// replaces the JSON text with a hash that points to an encoded record.
TEST(SqliteMigration, Step15And28MoveChangesIntoPathsAndRecords) {
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  auto c = sqlite_at(path, 14);
  // The two changes differ in shape, one with a new file and one with nothing but a path, so the
  // round trip also covers absent fields.
  FileChange a{.path = "src/a.txt"};
  a.new_ = FileRef{.blob = hash::blob_id(std::string_view("x"))};
  FileChange b{.path = "b"};
  Conflict k{.path = "b", .reason = "both"};
  std::string changes = "[" + file_change_json(a) + "," + file_change_json(b) + "]";
  std::string conflicts = "[" + conflict_json(k) + "]";
  // The changeset 'bad' holds text that is not JSON. Step 15 has to get past it without failing
  // and simply lists no paths for it.
  must_db(c->execute("INSERT INTO changesets (id, project_id, owner_id, title, state, version, base_seq, changes, "
                     "conflicts, persona_id, created_at, updated_at) VALUES ('a', 1, 1, 't', 'active', 1, 0, ?1, ?2, "
                     "1, 't', 't'), ('bad', 1, 1, 't', 'active', 1, 0, 'not json', '[]', 1, 't', 't')",
                     {changes, conflicts}));
  must_db(migrate_sqlite_until(*c, false, 15));
  EXPECT_EQ(texts(*c, "SELECT changeset_id || ':' || path FROM changeset_paths ORDER BY 1"),
            (Strings{"a:b", "a:src/a.txt"}));
  // Step 28 needs every stored text to read.
  must_db(c->execute_batch("DELETE FROM changesets WHERE id = 'bad'"));
  // The version row 'gone' belongs to no changeset. The later steps drop it, which is why one
  // version is expected below although two go in here.
  must_db(c->execute("INSERT INTO changeset_versions (changeset_id, version, base_seq, changes, user_id, persona_id, "
                     "created_at) VALUES ('a', 1, 0, ?1, 1, 1, 't'), ('gone', 1, 0, '[]', 1, 1, 't')",
                     {changes}));
  c.reset();
  c = must_db(open_sqlite(path, false));
  EXPECT_EQ(one(*c, "SELECT COUNT(*) FROM changeset_versions"), 1);
  // content is the hash of a record, not the record itself, so reading the changes takes a second
  // lookup in records.
  Bytes content = must_db(sql::query_row(*c, "SELECT content FROM changesets WHERE id = 'a'", {}, sql::decode_bytes));
  Bytes data = must_db(sql::query_row(*c, "SELECT data FROM records WHERE hash = ?1", {sql::blob(content)},
                                      sql::decode_bytes));
  auto rec = codec::decode_changeset_record(data);
  ASSERT_TRUE(rec);
  // Changes and conflicts were two columns and now sit in one record. The comparison with the
  // original structs checks the fields as well as the order of the changes.
  EXPECT_EQ(rec->changes, (std::vector<FileChange>{a, b}));
  EXPECT_EQ(rec->conflicts, std::vector<Conflict>{k});
  // The JSON text is gone after step 28, but its hash is kept. It must be the blob id of the exact
  // old text, so parsing and writing the JSON again before hashing could break it.
  Bytes json_hash = must_db(sql::query_row(*c, "SELECT json_hash FROM changeset_versions", {}, sql::decode_bytes));
  EXPECT_EQ(json_hash, Bytes(as_view(hash::blob_id(changes).span())));
}

// Step 19 cannot finish while a project still has objects to rewrite. The test walks the whole
// way: refused, opened for the migration, held back, released, and then brought up to date by an
// ordinary open.
TEST(SqliteMigration, OldEncodingStopsAtVersion18UntilMigrated) {
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  auto c = sqlite_at(path, 18);
  must_db(c->execute_batch("INSERT INTO users (name, created_at) VALUES ('ann', 't');"
                           "INSERT INTO projects (name, created_by, created_at) VALUES ('p', 1, 't'), ('q', 1, 't');"
                           "INSERT INTO objects (project_id, hash, kind, data) VALUES (1, x'01', 2, x'00');"));
  c.reset();
  auto r = open_sqlite(path, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("old encoding (schema v18)"), std::string::npos) << r.error().display();
  {
    // A plain connection shows the state as the refused open left it, without starting the chain
    // again.
    auto raw = must_db(sql::Conn::open(path));
    EXPECT_EQ(must_db(schema_version(*raw)), 18);
    // The step's first transaction stays committed.
    EXPECT_EQ(one(*raw, "SELECT COUNT(*) FROM pragma_table_info('refs') WHERE name = 'legacy_tree'"), 1);
  }
  // The refused open has already added legacy_tree, so this one meets a step that is half done and
  // must not trip over the column. The flag lets it stop at 18 and hand back a usable connection.
  auto allowed = must_db(open_sqlite(path, true));
  EXPECT_EQ(must_db(schema_version(*allowed)), 18);
  // Nothing moves while a project is pending; once the encoding migration
  // has recorded every project, the schema moves on.
  must_db(complete_schema_v19(*allowed));
  EXPECT_EQ(must_db(schema_version(*allowed)), 18);
  // Both projects are recorded, also q, which has no objects: the gate counts projects, and one
  // missing row would keep the version at 18.
  must_db(allowed->execute_batch("INSERT INTO encoding_migrated (project_id, migrated_at) VALUES (1, 't'), (2, 't')"));
  must_db(complete_schema_v19(*allowed));
  EXPECT_EQ(must_db(schema_version(*allowed)), 19);
  allowed.reset();
  // Once 19 is recorded, the flag is no longer needed, and the remaining steps up to 49 run as
  // usual.
  auto done = must_db(open_sqlite(path, false));
  EXPECT_EQ(must_db(schema_version(*done)), 49);
}

// The counterpart of the test above. The data differs only in the object's kind, 1 instead of 2,
// and that leaves nothing to rewrite, so the plain open passes version 18 by itself.
TEST(SqliteMigration, GateRecordsProjectsWithNothingToRewrite) {
  test::TempDir tmp;
  auto path = tmp.path() / "trov.db";
  auto c = sqlite_at(path, 18);
  must_db(c->execute_batch("INSERT INTO users (name, created_at) VALUES ('ann', 't');"
                           "INSERT INTO projects (name, created_by, created_at) VALUES ('p', 1, 't'), ('q', 1, 't');"
                           "INSERT INTO objects (project_id, hash, kind, data) VALUES (1, x'01', 1, x'00');"));
  c.reset();
  c = must_db(open_sqlite(path, false));
  // Project 1 has an object that needs no rewriting and project 2 has none at all. Both still get
  // a row, since the gate asks for one per project.
  EXPECT_EQ(texts(*c, "SELECT CAST(project_id AS TEXT) FROM encoding_migrated ORDER BY project_id"),
            (Strings{"1", "2"}));
}

// ------------------------------------------------------------ PostgreSQL

class PgSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a configured server there is no database, and the skip keeps the test body from
    // running, so the bodies use pg_ without a null check.
    pg_ = PgDatabase::create();
    if (!pg_) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
  }
  // Runs op on a connection of the pool and waits for its result. The database error comes back to
  // the caller, which is why the calls are wrapped in must_db.
  template <class F>
  auto run(sql::Db& db, F&& op) {
    return sql::run_blocking(db, sql::StopContext::none(), false, std::forward<F>(op));
  }
  // A pool without the schema installation, to look at or prepare a database.
  sql::Db raw(const std::string& url) { return must_db(sql::Db::postgres(url, 2, sql::Stores{})); }

  std::unique_ptr<PgDatabase> pg_;
};

// Columns of every table as sets (a chain adds columns at the end) and the
// named indexes with their definitions.
Strings pg_layout(sql::Conn& c) {
  // Sorting by column name takes the position out of the comparison. Type, nullability, default
  // and identity still have to match.
  Strings out = texts(c,
                      "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
                      "COALESCE(column_default, 'none') || ' ' || is_identity FROM information_schema.columns WHERE "
                      "table_schema = 'public' ORDER BY table_name, column_name");
  for (auto& i : texts(c, "SELECT indexname || ': ' || indexdef FROM pg_indexes WHERE schemaname = 'public' "
                          "ORDER BY indexname"))
    out.push_back(i);
  return out;
}

// PostgreSQL backs each primary key and unique constraint with an index of the same name. Leaving
// those out counts just the indexes that were created on their own.
int64_t pg_named_indexes(sql::Conn& c) {
  return one(c,
             "SELECT COUNT(*) FROM pg_indexes i WHERE schemaname = 'public' AND NOT EXISTS (SELECT 1 FROM "
             "pg_constraint k WHERE k.conname = i.indexname)");
}

TEST_F(PgSchema, EmptyDatabaseGetsTheWholeSchemaOnceAndIsLeftAlone) {
  auto db = must_db(open_postgres(pg_->url(), 4, false));
  Strings first;
  must_db(run(db, [&](sql::Conn& c) -> sql::DbResult<void> {
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'"), 67);
    EXPECT_EQ(pg_named_indexes(c), 41);
    EXPECT_EQ(must_db(schema_version(c)), 49);
    first = pg_layout(c);
    return {};
  }));
  // The first pool is still open at this point, so the second open also has to work next to
  // existing connections.
  auto again = must_db(open_postgres(pg_->url(), 4, false));
  must_db(run(again, [&](sql::Conn& c) -> sql::DbResult<void> {
    EXPECT_EQ(pg_layout(c), first);
    return {};
  }));
}

// The block closes the first pool before the refused open. The last read goes through raw, which
// does not look at the version.
TEST_F(PgSchema, NewerSchemaIsRefusedAndLeftAsItIs) {
  {
    auto db = must_db(open_postgres(pg_->url(), 2, false));
    must_db(run(db, [](sql::Conn& c) { return c.execute_batch("UPDATE meta SET value = '50' WHERE key = 'schema_version'"); }));
  }
  auto r = open_postgres(pg_->url(), 2, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the database is at schema version 50; this build of trov needs 49");
  auto db = raw(pg_->url());
  must_db(run(db, [](sql::Conn& c) -> sql::DbResult<void> {
    EXPECT_EQ(must_db(schema_version(c)), 50);
    return {};
  }));
}

// Compares column names in order, table by table, with SQLite as the reference. Types are left out
// because the two back ends spell them differently.
TEST_F(PgSchema, SqliteAndPostgresLayoutsAgree) {
  test::TempDir tmp;
  auto lite = must_db(open_sqlite(tmp.path() / "trov.db", false));
  auto db = must_db(open_postgres(pg_->url(), 2, false));
  std::map<std::string, Strings> want, got;
  for (const std::string& t : texts(*lite, "SELECT name FROM sqlite_master WHERE type = 'table'"))
    want[t] = texts(*lite, fmt::format("SELECT name FROM pragma_table_info('{}')", t));
  must_db(run(db, [&](sql::Conn& c) -> sql::DbResult<void> {
    // Goes through SQLite's tables, so a table that only PostgreSQL has would not show here. The
    // count of 67 that both fresh-database tests expect covers that case.
    for (auto& [t, cols] : want)
      got[t] = texts(c, "SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND table_name = ?1 ORDER BY "
                        "ordinal_position", {t});
    return {};
  }));
  // The fresh PostgreSQL install puts these three columns earlier.
  auto move_after = [](Strings& cols, const std::string& col, const std::string& after) {
    // The column named by after must be in the list, since the insertion point is the place behind
    // it.
    std::erase(cols, col);
    cols.insert(std::find(cols.begin(), cols.end(), after) + 1, col);
  };
  move_after(want["changesets"], "content", "base_seq");
  // Order matters for this table: json_hash goes behind base_seq first, then content goes between
  // them, which gives base_seq, content, json_hash. Swapping the two calls would swap the columns.
  move_after(want["changeset_versions"], "json_hash", "base_seq");
  move_after(want["changeset_versions"], "content", "base_seq");
  move_after(want["orgs"], "join_token", "auto_join");
  for (auto& [t, cols] : want) EXPECT_EQ(got[t], cols) << t;
}

// A PostgreSQL database as an older build left it, made from the SQLite
// chain's own statements at that version.
void install_old_pg(sql::Db& db, const std::filesystem::path& file, int version,
                    const std::function<void(sql::Conn&)>& fill_sqlite = {}) {
  // Only the statements are taken over, not the rows. The file must be new for each call, because
  // sqlite_at builds the database from the base script.
  auto lite = sqlite_at(file, version);
  // Creation order puts a table before the indexes on it. The index orgs_join_token is left out
  // because the UNIQUE added below already gives the column its own.
  Strings ddl = texts(*lite, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name != 'orgs_join_token' "
                             "ORDER BY rowid");
  std::string script;
  for (std::string& s : ddl) {
    // Older PostgreSQL builds made the join token a unique column.
    if (s.find("join_token TEXT") != std::string::npos)
      s.replace(s.find("join_token TEXT"), 15, "join_token TEXT UNIQUE");
    script += schema::postgres_form(s) + ";\n";
  }
  // The version row has to be written by hand, as no rows were copied. Without it the next open
  // could not tell where the chain should start.
  script += fmt::format("INSERT INTO meta (key, value) VALUES ('schema_version', '{}');", version);
  must_db(sql::run_blocking(db, sql::StopContext::none(), false,
                            [&](sql::Conn& c) { return c.execute_batch(script); }));
}

TEST_F(PgSchema, OlderDatabasesMigrateToTheFreshLayout) {
  test::TempDir tmp;
  Strings fresh;
  {
    // The reference layout comes from a database of its own, so nothing that the old ones go
    // through can touch it.
    auto other = PgDatabase::create();
    auto db = must_db(open_postgres(other->url(), 2, false));
    must_db(run(db, [&](sql::Conn& c) -> sql::DbResult<void> {
      fresh = pg_layout(c);
      return {};
    }));
  }
  // A sample instead of the full range: 14 and 27 lie right before steps 15 and 28, which move
  // data, 18 lies before the encoding gate, and 48 leaves just the last step.
  for (int v : {14, 18, 27, 40, 48}) {
    SCOPED_TRACE(fmt::format("from version {}", v));
    auto target = PgDatabase::create();
    {
      auto db = raw(target->url());
      install_old_pg(db, tmp.path() / fmt::format("v{}.db", v), v);
    }
    auto db = must_db(open_postgres(target->url(), 2, false));
    must_db(run(db, [&](sql::Conn& c) -> sql::DbResult<void> {
      EXPECT_EQ(must_db(schema_version(c)), 49);
      EXPECT_EQ(pg_layout(c), fresh);
      return {};
    }));
  }
}

// The same move as in the SQLite test, on the PostgreSQL statements. Version 27 is the last one
// that still has the changes column to fill.
TEST_F(PgSchema, Step28MovesChangesIntoRecords) {
  test::TempDir tmp;
  {
    auto db = raw(pg_->url());
    install_old_pg(db, tmp.path() / "v27.db", 27);
    FileChange a{.path = "x"};
    std::string changes = "[" + file_change_json(a) + "]";
    must_db(run(db, [&](sql::Conn& c) -> sql::DbResult<void> {
      TROV_TRY(c.execute("INSERT INTO changesets (id, project_id, owner_id, title, state, version, base_seq, changes, "
                         "persona_id, created_at, updated_at) VALUES ('a', 1, 1, 't', 'active', 1, 0, ?1, 1, 't', 't')",
                         {changes}));
      TROV_TRY(c.execute("INSERT INTO changeset_versions (changeset_id, version, base_seq, changes, user_id, "
                         "persona_id, created_at) VALUES ('a', 1, 0, ?1, 1, 1, 't')",
                         {changes}));
      return {};
    }));
  }
  auto db = must_db(open_postgres(pg_->url(), 2, false));
  must_db(run(db, [&](sql::Conn& c) -> sql::DbResult<void> {
    // Asks across all tables, so a changes column left behind anywhere would be counted.
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM information_schema.columns WHERE column_name = 'changes'"), 0);
    // The join succeeds only if the record was stored under the very hash that the changeset
    // holds.
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM changesets c JOIN records r ON r.hash = c.content"), 1);
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM changeset_versions v JOIN records r ON r.hash = v.content WHERE "
                     "v.json_hash IS NOT NULL"),
              1);
    return {};
  }));
}

// One object of kind 3 is enough to hold the database back. The plain open fails, while the open
// with the flag succeeds and leaves the version at 18 for the encoding migration to finish.
TEST_F(PgSchema, OldEncodingIsRefusedUnlessTheMigrationOpensIt) {
  test::TempDir tmp;
  {
    auto db = raw(pg_->url());
    install_old_pg(db, tmp.path() / "v18.db", 18);
    must_db(run(db, [](sql::Conn& c) {
      return c.execute_batch("INSERT INTO users (name, created_at) VALUES ('ann', 't');"
                             "INSERT INTO projects (name, created_by, created_at) VALUES ('p', 1, 't');"
                             "INSERT INTO objects (project_id, hash, kind, data) VALUES (1, '\\x01', 3, '\\x00');");
    }));
  }
  auto r = open_postgres(pg_->url(), 2, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("old encoding (schema v18)"), std::string::npos) << r.error().display();
  auto db = must_db(open_postgres(pg_->url(), 4, true));
  must_db(run(db, [](sql::Conn& c) -> sql::DbResult<void> {
    EXPECT_EQ(must_db(schema_version(c)), 18);
    return {};
  }));
}

}  // namespace
}  // namespace trov::db::testing
