// Project import on both back ends against archives that are damaged or
// hostile: each is refused with its message, and nothing of it stays.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/object.h"
#include "core/signed_text.h"
#include "core/tree.h"
#include "server/db/access.h"
#include "server/db/projects.h"
#include "server/ops/export_archive.h"
#include "server/ops/project_ops.h"
#include "server/ops/project_services.h"
#include "server/ops/project_transfer.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "tests/db/db_fixture.h"
#include "tests/ssh_keygen.h"

namespace trov::transfer {
namespace {

using db::testing::person;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Exports a small project, alters the archive entry by entry and imports it again, checking the
// refusal text, the status and the row counts afterwards. The fixture's setup builds the project
// web and keeps its export; tests unpack that export into an ordered entry list, change the list,
// repack it and import it under another name. Users must be inserted and the caller filled in
// before the export, since later steps rely on both. Tests that add rows need a fresh export to
// see them. The conversion between JSON cells and SQL values is tested on its own, without a
// database.
class ImportArchive : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or a fatal failure in the base setup only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The order matters: ann is taken to be user 1 and dev user 2, both here and in the queries of
    // the tests.
    exec("INSERT INTO users (name, is_admin, created_at) VALUES ('ann', 1, 't'), ('dev', 0, 't')");
    ann = person(1, "ann", Role::Admin, true);
    // The result has two layers: the outer one is a database error, the inner one a refusal by the
    // API. A refusal therefore comes back inside a successful outer value, and both are asserted
    // below.
    auto made = run([&](sql::Conn& c) -> sql::DbResult<ApiResult<void>> {
      auto id = db::create_project(c, ann, "web", "");
      if (!id) return ApiResult<void>(std::unexpect, id.error());
      TROV_TRY(c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, 2, 'write')", {*id}));
      db::ConnObjects objects(c);
      auto tx = TROV_TRY(c.begin());
      // HostileArchivesAreRefusedAndLeaveNothing hashes these same two payloads again to get their
      // ids, so they must be changed in both places.
      for (auto [kind, bytes] : {std::pair{ObjectKind::Blob, "hello\n"}, std::pair{ObjectKind::Tree, "tree bytes"}}) {
        auto h = db::store_object(objects, *id, kind, bytes);
        if (!h) return std::unexpected(sql::DbError::other(h.error().display()));
      }
      TROV_TRY(tx.commit());
      return ApiResult<void>();
    });
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(*made) << made->error().message;
    // Exported last, so that the archive holds dev's membership and both objects.
    archive = export_again();
  }

  // Keeps the entries in archive order, because the import checks order. Reading stops at the end
  // or at the first error, and an entry whose data cannot be read becomes an empty string.
  static Entries entries_of(const std::string& file) {
    std::istringstream in(file);
    ArchiveReader r(in, UINT64_MAX);
    Entries out;
    while (auto e = r.next_entry()) {
      if (!*e) break;
      auto data = r.read_all(UINT64_MAX, "entry");
      out.emplace_back((*e)->path, data.value_or(""));
    }
    return out;
  }
  // Writes a properly finished archive around whatever the entries hold, so a test that changes
  // entries meets the checks on content rather than a broken container.
  static std::string archive_of(const Entries& entries) {
    std::ostringstream out;
    ArchiveWriter w(out);
    for (const auto& [name, data] : entries) EXPECT_TRUE(w.append_entry(name, data));
    EXPECT_TRUE(w.finish());
    return out.str();
  }
  // The export with its entries changed.
  std::string altered(const std::function<void(Entries&)>& change) const {
    // Unpacks the saved export anew on each call, so one case's change does not carry over into
    // the next.
    Entries e = entries_of(archive);
    change(e);
    return archive_of(e);
  }
  // The reference points into the list and holds only until entries are added or removed. For an
  // unknown name the test is marked failed, and a shared dummy string gives the caller's
  // assignment somewhere to go.
  static std::string& entry(Entries& e, std::string_view name) {
    for (auto& [n, d] : e)
      if (n == name) return d;
    ADD_FAILURE() << "no entry " << name;
    static std::string none;
    return none;
  }

  // The export of web as it is now.
  std::string export_again() {
    auto made = run([&](sql::Conn& c) -> sql::DbResult<ApiResult<std::string>> {
      auto access = db::resolve_project_access(c, ann, "web", Role::Admin);
      if (!access) return ApiResult<std::string>(std::unexpect, access.error());
      std::ostringstream out;
      auto m = export_project(c, ann, *access, out);
      if (!m) return ApiResult<std::string>(std::unexpect, m.error());
      return ApiResult<std::string>(out.str());
    });
    // A fatal assertion needs a function returning void, so this one only records the failure and
    // an empty string is returned.
    EXPECT_TRUE(made && *made);
    return made && *made ? **made : std::string();
  }

  ApiResult<api::ImportResult> import(const std::string& file, ImportOptions options = {}) {
    // Without a name of its own the import goes to copy, which does not collide with web on the
    // same server.
    if (!options.name) options.name = "copy";
    std::istringstream in(file);
    auto r = run([&](sql::Conn& c) -> sql::DbResult<ApiResult<api::ImportResult>> {
      return import_project(c, ann, in, options);
    });
    // A database error is folded into a 500, so tests look at one layer only and can still tell it
    // from a 400 refusal.
    if (!r) return std::unexpected(ApiError(500, "internal", r.error().display()));
    return std::move(*r);
  }
  // What an import may leave behind, counted over the whole database.
  std::vector<int64_t> footprint() {
    std::vector<int64_t> out;
    // Counts come back in the order of this list, so the position at which two footprints differ
    // tells which table gained or lost rows.
    for (const char* t : {"projects", "members", "mainline", "objects", "pack_files", "pack_list", "records", "users",
                          "events"})
      out.push_back(count(fmt::format("SELECT COUNT(*) FROM {}", t)));
    return out;
  }

  db::Caller ann;
  // The export as it stood at the end of SetUp; rows added later are not in it.
  std::string archive;
};

TEST_P(ImportArchive, ARoundTripOnOneServerKeepsMembersAndObjects) {
  auto r = import(archive);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->project, "copy");
  EXPECT_EQ(r->objects, 2u);
  // A pinned number: a change in how many tables the import reports has to be made here too.
  EXPECT_EQ(r->tables.size(), 35u);
  // dev is matched by name to the same account, so the copied membership still carries user 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM members m JOIN projects p ON p.id = m.project_id "
                  "WHERE p.name = 'copy' AND m.user_id = 2 AND m.role = 'write'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events e JOIN projects p ON p.id = e.project_id "
                  "WHERE p.name = 'copy' AND e.kind = 'project.import'"),
            1);
}

TEST_P(ImportArchive, HostileArchivesAreRefusedAndLeaveNothing) {
  // The true ids of the objects stored in SetUp. The frames below carry them over altered content,
  // which makes the hash check fail.
  const Hash blob = object::hash_object(ObjectKind::Blob, std::string("hello\n"));
  const Hash tree = object::hash_object(ObjectKind::Tree, std::string("tree bytes"));
  // One frame of objects.pack.
  auto frame = [](ObjectKind kind, const Hash& id, std::string_view data) {
    // A frame is one kind byte, 32 id bytes and 8 length bytes, 41 in all, and then the content.
    std::string f(1, char(kind));
    f.append(reinterpret_cast<const char*>(id.bytes.data()), 32);
    // The length goes out highest byte first: for the 6 bytes of "hello\n" that is seven zero
    // bytes and then 6.
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(data.size()) >> (8 * i)) & 0xFF));
    return f + std::string(data);
  };
  // An empty message means that the exact wording is left open and only the common prefix is
  // checked.
  struct Case {
    const char* name;
    std::string file;
    std::string message;
    ImportOptions options = {};
  };
  // Entries run manifest.json, users.json, the tables, then objects.pack last, which is what the
  // index, insert and pop_back edits rely on. The sizes sit just past a limit: 67108865 is 64 *
  // 1024 * 1024 + 1, and 4 << 20 newlines exceed the 1 << 20 limit passed with that case. The
  // short frame keeps 44 bytes, which is the 41-byte header and 3 of the 6 content bytes.
  std::vector<Case> cases = {
      {"an unknown table",
       altered([](Entries& e) { e.insert(e.end() - 1, {"tables/users.jsonl", "{\"id\":1}\n"}); }),
       "not a trov project export: unknown table users"},
      {"a column the table does not have",
       altered([](Entries& e) {
         // Column names come from the archive as JSON keys, so this one carries SQL text. It must
         // be refused as an unknown name, and the footprint afterwards also counts the users
         // table.
         entry(e, "tables/members.jsonl") = "{\"project_id\":1,\"role) VALUES (1); DROP TABLE users; --\":1}\n";
       }),
       "not a trov project export: tables/members.jsonl: unknown column \"role) VALUES (1); DROP TABLE users; --\""},
      {"a tree whose id does not match",
       altered([&](Entries& e) {
         // The blob ahead of the tree is intact, so the import fails only at the second object.
         // The footprint then shows that the first one did not stay either.
         entry(e, "objects.pack") = frame(ObjectKind::Blob, blob, "hello\n") + frame(ObjectKind::Tree, tree, "other");
       }),
       fmt::format("not a trov project export: tree {} does not match its content", hash::to_hex(tree))},
      {"a blob whose id does not match",
       altered([&](Entries& e) { entry(e, "objects.pack") = frame(ObjectKind::Blob, blob, "hullo\n"); }),
       fmt::format("not a trov project export: blob {} does not match its content", hash::to_hex(blob))},
      {"a frame cut short",
       altered([&](Entries& e) { entry(e, "objects.pack") = frame(ObjectKind::Blob, blob, "hello\n").substr(0, 44); }),
       fmt::format("not a trov project export: objects.pack: object {} is cut short", hash::to_hex(blob))},
      {"an archive cut off", archive.substr(0, archive.size() / 2), ""},
      {"a table line over the cap",
       altered([](Entries& e) { entry(e, "tables/views.jsonl") = std::string(67108865, ' '); }),
       "not a trov project export: tables/views.jsonl: a row is longer than 64 MB"},
      {"users.json over the cap", altered([](Entries& e) { e[1].second = std::string(67108865, ' '); }),
       "not a trov project export: users.json: longer than 64 MB"},
      {"more than the unpacked cap", altered([](Entries& e) { entry(e, "tables/views.jsonl") = std::string(4 << 20, '\n'); }),
       "not a trov project export: it unpacks to more than 1 MB", ImportOptions{.limit = 1 << 20}},
      {"no objects.pack", altered([](Entries& e) { e.pop_back(); }), "not a trov project export: objects.pack is missing"},
      {"a README", altered([](Entries& e) { e.insert(e.begin() + 2, {"README", "hi"}); }),
       "not a trov project export: unexpected entry README"},
      {"users first", altered([](Entries& e) { std::swap(e[0], e[1]); }),
       "not a trov project export: it starts with users.json, not manifest.json"},
  };
  // Taken once and compared after each case, so rows left by one case would also show in those
  // after it.
  const auto before = footprint();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import(c.file, c.options);
    ASSERT_FALSE(r);
    // Sets a refusal of the archive apart from the 500 that the import helper makes of a database
    // error.
    EXPECT_EQ(r.error().status, 400) << r.error().message;
    if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message);
    else EXPECT_TRUE(r.error().message.starts_with("not a trov project export: ")) << r.error().message;
    EXPECT_EQ(footprint(), before);
  }
  // The same archive, whole, still comes in.
  auto ok = import(archive);
  // The name copy must still be free after all the refusals, or this import would fail.
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST_P(ImportArchive, ManifestChecks) {
  auto with_manifest = [&](const std::function<void(json::Value&)>& change) {
    // Entry 0 is manifest.json; it is parsed, changed and written back while the other entries
    // stay as exported.
    return altered([&](Entries& e) {
      auto m = json::parse(e[0].second);
      change(*m);
      e[0].second = json::to_string(*m);
    });
  };
  // Versions 0 and 2 lie on either side of the one accepted here, and the message for 2 quotes the
  // trov version from the manifest itself. In the last case the exported mainline ends at 0, so a
  // tip of 3 contradicts it.
  struct Case {
    const char* name;
    std::string file;
    std::string message;
  } cases[] = {
      {"version 0", with_manifest([](json::Value& m) { m.set("version", json::Value(0)); }),
       "export format version 0 is not one this server reads"},
      {"version 2", with_manifest([](json::Value& m) { m.set("version", json::Value(2)); }),
       fmt::format("this export is format version 2, made by trov {}; this server reads versions up to 1",
                   *json::parse(entries_of(archive)[0].second)->find("trov")->as_string())},
      {"encoding 1", with_manifest([](json::Value& m) { m.set("encoding", json::Value(1)); }),
       "this export's objects are in encoding 1; this server stores encoding 2"},
      {"format x", with_manifest([](json::Value& m) { m.set("format", json::Value("x")); }),
       "not a trov project export: its format is \"x\""},
      {"a tip that is not there", with_manifest([](json::Value& m) { m.set("tip", json::Value(3)); }),
       "not a trov project export: its mainline ends at @0, but the manifest says @3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import(c.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_P(ImportArchive, TargetCheckAndReplacement) {
  auto check = [&](const db::Caller& who, std::string_view name, bool replace) {
    auto r = run([&](sql::Conn& c) -> sql::DbResult<ApiResult<void>> { return check_import_target(c, who, name, replace); });
    return std::move(*r);
  };
  db::Caller dev = person(2, "dev");
  EXPECT_TRUE(check(dev, "fresh", false));
  // dev has only write access to web. Without replace the taken name is the reason for refusal;
  // with replace it is the missing admin role.
  EXPECT_EQ(check(dev, "web", false).error().message, "project web already exists");
  EXPECT_EQ(check(dev, "web", true).error().message, "replacing web needs its admins");
  // The check lets a replacement of a project that does not exist pass. It is the import itself,
  // below, that answers 404.
  EXPECT_TRUE(check(ann, "nothing", true));

  auto missing = import(archive, ImportOptions{.name = "nothing", .replace = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "there is no project nothing to replace");

  // Read before the import, because replacing removes the old project row and makes a new one
  // under the same name. Afterwards the old id must be gone from projects and members.
  int64_t old_id = count("SELECT id FROM projects WHERE name = 'web'");
  auto replaced = import(archive, ImportOptions{.name = "web", .replace = true});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = ?1", {old_id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE project_id = ?1", {old_id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE name = 'web'"), 1);
}

// On PostgreSQL the import keeps the attempt's SERIALIZABLE isolation, so a
// land cannot interleave with it.
TEST_P(ImportArchive, ImportRunsSerializable) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL only";
  project_ops::ProjectServices s;
  std::string seen;
  // Stands in for the real import and only asks the connection it is given for its isolation
  // level. It ignores the stream, so nothing needs to be written to the temporary file.
  s.import_project = [&](sql::Conn& c, const db::Caller&, std::istream&,
                         const ImportOptions&) -> ApiResult<api::ImportResult> {
    seen = *sql::query_row(c, "SHOW transaction_isolation", {}, sql::decode_text);
    return api::ImportResult{};
  };
  project_ops::set_project_services(std::move(s));
  auto file = project_ops::SharedTempFile::create();
  ASSERT_TRUE(file);
  auto r = run([&](sql::Conn& c) -> sql::DbResult<ApiResult<api::ImportResult>> {
    return project_ops::import_project_file(c, ann, *file, {});
  });
  // The services are global and the stub refers to a local string, so the real ones go back before
  // the assertions, which may return early.
  project_ops::install_project_services();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(seen, "serializable");
}

// Tags signed by ssh-keygen: one over the old text that names the project,
// one over the current text. Only the first breaks under another name.
TEST_P(ImportArchive, RenamingImportCountsNameBoundSignatures) {
  std::string keygen = test::find_ssh_keygen();
  if (keygen.empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  auto key = tmp_.path() / "id_ed25519";
  // The empty passphrase keeps ssh-keygen from prompting for one.
  ASSERT_EQ(std::system((keygen + " -q -t ed25519 -N '' -C ann -f " + key.string()).c_str()), 0);
  int n = 0;
  auto sign = [&](const std::string& text) {
    auto msg = tmp_.path() / ("msg" + std::to_string(n++));
    // The temporary stream closes at the end of this statement, so the text is fully on disk
    // before ssh-keygen reads it.
    std::ofstream(msg, std::ios::binary) << text;
    // ssh-keygen writes the signature beside the message as a .sig file, which is why each text
    // gets a numbered file of its own.
    EXPECT_EQ(std::system((keygen + " -Y sign -q -f " + key.string() + " -n trov-tag " + msg.string() + " </dev/null")
                              .c_str()),
              0);
    std::ifstream in(msg.string() + ".sig");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Hash empty = object::empty_tree_id();
  // Sequence 0 and the empty tree are the values stored in the refs rows below, so each signature
  // covers what its row says. Only the v1 text also takes the project name.
  for (auto [tag, text] : {std::pair{"old", format_tag_text_v1("web", "old", 0, empty)},
                           std::pair{"new", format_tag_text_v2("new", 0, empty)}}) {
    auto r = run([&](sql::Conn& c) {
      return c.execute(
          "INSERT INTO refs (project_id, name, kind, seq, tree, user_id, created_at, signature) "
          "SELECT id, ?1, 'tag', 0, ?2, 1, 't', ?3 FROM projects WHERE name = 'web'",
          {std::string(tag), sql::blob(empty), sign(text)});
    });
    ASSERT_TRUE(r) << r.error().display();
  }
  // A fresh export is needed, since the one from SetUp was made before these tags existed.
  auto e = entries_of(export_again());
  auto renamed = import(archive_of(e));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->warnings,
            std::vector<std::string>{"1 signatures were made by older trov clients, which signed the project's name "
                                     "(web); under copy they no longer verify (newer signatures cover only ids and "
                                     "content hashes)"});
  // Under its own name the old text still matches, so neither tag gives a warning.
  auto same = import(archive_of(e), ImportOptions{.name = "web", .replace = true});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(same->warnings.empty());
}

// Users mapped by name, by --map-user and by verified e-mail; the rows that
// name them rewritten; two members of one local user merged; task parents
// set once all tasks are in.
TEST_P(ImportArchive, UsersMapAndRowsFollowThem) {
  // No account here is called erin, so the archive's erin can only be matched to eve through the
  // verified address they share.
  exec("INSERT INTO users (name, is_admin, created_at, email, email_verified_at) VALUES ('eve', 0, 't', 'e@x', 't')");
  const std::string users = R"({"users":[{"id":1,"name":"ann","display_name":null,"email":null},
    {"id":2,"name":"dev","display_name":null,"email":null},{"id":7,"name":"dev2","display_name":null,"email":null},
    {"id":8,"name":"erin","display_name":"Erin","email":"e@x"}],
    "personas":[{"id":5,"user_id":1,"name":"human"}],"keys":[]})";
  // Without a parent the parent_id key is left out altogether. Project 9 is an id inside the
  // archive only; the queries below find the rows under the id of copy.
  auto task = [](int id, int number, std::optional<int> parent) {
    return fmt::format(
        R"({{"author_id":1,"author_persona_id":5,"created_at":"t","id":{},"number":{},{}"project_id":9,)"
        R"("state":"open","title":"t","updated_at":"t"}})",
        id, number, parent ? fmt::format(R"("parent_id":{},)", *parent) : "") + "\n";
  };
  auto with = [&](std::string tasks) {
    return altered([&](Entries& e) {
      e[1].second = users;
      // Users 2 and 7 both become dev, so these two rows must end as one membership, with the
      // stronger role, write.
      entry(e, "tables/members.jsonl") =
          "{\"project_id\":9,\"role\":\"read\",\"user_id\":2}\n{\"project_id\":9,\"role\":\"write\",\"user_id\":7}\n";
      // User names also occur inside text: both the ~dev2/ prefix and the user:dev2 principal have
      // to be rewritten to dev.
      entry(e, "tables/namespace_grants.jsonl") =
          "{\"access\":\"write\",\"namespace\":\"~dev2/x\",\"principal\":\"user:dev2\",\"project_id\":9}\n";
      entry(e, "tables/tasks.jsonl") = tasks;
    });
  };
  ImportOptions options{.map = {{"dev2", "dev"}}};
  // Task 10 names task 11 as its parent before that row has been read, so the parent cannot be
  // filled in while the rows go in.
  auto r = import(with(task(10, 1, 11) + task(11, 2, std::nullopt)), options);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> how;
  for (const auto& m : r->users) how.push_back(m.from + ">" + m.to + ":" + m.how);
  EXPECT_EQ(how, (std::vector<std::string>{"ann>ann:name", "dev>dev:name", "dev2>dev:map", "erin>eve:email"}));
  const char* in_copy = " IN (SELECT id FROM projects WHERE name = 'copy')";
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM members WHERE user_id = 2 AND role = 'write' AND project_id") +
                  in_copy),
            1);
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM namespace_grants WHERE namespace = '~dev/x' AND principal = "
                              "'user:dev' AND project_id") + in_copy),
            1);
  // Joined by task number, as the ids in the archive need not be those in the database.
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM tasks a JOIN tasks b ON b.id = a.parent_id "
                              "WHERE a.number = 1 AND b.number = 2 AND a.project_id") + in_copy),
            1);

  // A name of its own, because copy is already taken by the import above.
  auto orphan = import(with(task(10, 1, 99)), ImportOptions{.name = "copy2", .map = {{"dev2", "dev"}}});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "not a trov project export: a task's parent 99 is not in it");
  // Without the map dev2 has no match, while erin is still found by e-mail, so only dev2 is
  // listed. The archive itself is sound, hence 409 and not 400, with the names repeated as JSON in
  // the detail.
  auto unknown = import(with(""), ImportOptions{.name = "copy3"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 409);
  EXPECT_EQ(unknown.error().message, "no account here for: dev2");
  EXPECT_EQ(json::to_string(*unknown.error().detail), "[\"dev2\"]");
}

TEST(ExportCells, CellsBothWays) {
  struct Case {
    const char* cell;
    // Integers stay integers up to 9223372036854775807; one more no longer fits 64 bits and
    // becomes a real. An exponent gives a real even for a whole number, as 1e3 does. A blob is an
    // object with hex under "b", and other keys are ignored. The explicit length 2 is needed
    // because the first byte is zero and would end a C string.
    sql::Value value;
  } good[] = {
      {"null", sql::Value()},
      {"true", sql::Value::integer(1)},
      {"9223372036854775807", sql::Value::integer(INT64_MAX)},
      {"9223372036854775808", sql::Value::real(9223372036854775808.0)},
      {"-1", sql::Value::integer(-1)},
      {"1e3", sql::Value::real(1000)},
      {"\"x\"", sql::Value::text("x")},
      {"{\"b\":\"00ff\",\"c\":1}", sql::Value::blob(std::string("\x00\xff", 2))},
      {"{\"b\":\"\"}", sql::Value::blob("")},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.cell);
    auto v = cell_to_value(*json::parse(c.cell));
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, c.value);
  }
  // A blob needs a string under "b" with an even number of hex digits. Positions in the message
  // count from 0, so the z in "0z" is at 1.
  struct Bad {
    const char* cell;
    const char* message;
  } bad[] = {
      {"[]", "unknown value in a table row"},
      {"{\"b\":1}", "unknown value in a table row"},
      {"{\"b\":\"abc\"}", "a blob value is not hex: Odd number of digits"},
      {"{\"b\":\"0z\"}", "a blob value is not hex: Invalid character 'z' at position 1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.cell);
    auto v = cell_to_value(*json::parse(c.cell));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, std::string("not a trov project export: ") + c.message);
  }
  EXPECT_EQ(json::to_string(value_to_cell(sql::Value::blob(std::string("\x00\xff", 2)))), "{\"b\":\"00ff\"}");
  // JSON has no infinity, so such a real is written as null and does not survive a round trip.
  EXPECT_EQ(json::to_string(value_to_cell(sql::Value::real(INFINITY))), "null");
}

// Parameterized tests run only once instantiated, so this line is what runs the fixture's tests on
// each back end.
TROV_DB_BOTH_BACKENDS(ImportArchive);

}  // namespace
}  // namespace trov::transfer
