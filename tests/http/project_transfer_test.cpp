// Export and import of whole projects through the real `trov serve`: the
// download's headers and archive layout, a round trip to a second server,
// and the refusals of the import route.

#include <gtest/gtest.h>
#include <zstd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "server/ops/export_archive.h"
#include "tests/db/db_fixture.h"
#include "tests/http/served_demo.h"

namespace trov::test {
namespace {

using sql::testing::Backend;

// Decompresses in rounds: each gets an empty output window over the same buffer, and ob.pos tells
// how much of it was filled, so only that part is appended. An error ends the loop and returns
// what was decoded so far; callers notice it by missing entries.
std::string unzstd(const std::string& z) {
  std::string out;
  ZSTD_DStream* d = ZSTD_createDStream();
  ZSTD_inBuffer in{z.data(), z.size(), 0};
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t r = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(r)) break;
    out.append(buf.data(), ob.pos);
  }
  ZSTD_freeDStream(d);
  return out;
}

// The raw header is kept so that tests can check single fields by offset. When an archive is
// written again, only name and data are used, so an entry made by hand may leave the header empty.
struct TarEntry {
  std::string name;
  std::string header;  // the 512 header bytes
  std::string data;
};

// Walks the archive block by block and stops at the first all-zero header or when less than one
// header is left. The name is cut at the first NUL, which holds for names shorter than the 100
// bytes of their field.
std::vector<TarEntry> untar(const std::string& tar) {
  std::vector<TarEntry> out;
  size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    std::string h = tar.substr(pos, 512);
    if (h == std::string(512, '\0')) break;
    // The size is written as eleven octal digits at offset 124: 00000001001 means 513 bytes.
    uint64_t size = std::stoull(h.substr(124, 11), nullptr, 8);
    out.push_back({h.substr(0, h.find('\0')), h, tar.substr(pos + 512, size)});
    // Data is padded to whole blocks of 512. For 513 bytes, (513 + 511) / 512 * 512 is 1024, so
    // with the header the position moves by 1536; an empty entry moves it by 512.
    pos += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

class ProjectTransfer : public ServedDemo {
 protected:
  // A second server on its own database, with admin ann.
  struct Other {
    // Members are destroyed in reverse order, so the server object goes first and the database and
    // directory it was started with go after it. Keep server last.
    TempDir dir;
    std::unique_ptr<sql::testing::PgDatabase> pg;
    std::vector<std::string> db_args;
    std::string admin;
    std::unique_ptr<ServeProcess> server;
  };
  // On SQLite pg stays null and db_args empty. Problems are recorded with EXPECT and an object
  // comes back all the same, so the caller has to check HasFailure before using it.
  std::unique_ptr<Other> second_server() {
    auto o = std::make_unique<Other>();
    if (GetParam() == Backend::Postgres) {
      o->pg = sql::testing::PgDatabase::create();
      o->db_args = {"--database", o->pg->url()};
    }
    auto token = serve_init(o->dir.path() / "data", o->db_args);
    EXPECT_TRUE(token) << token.error();
    o->admin = token.value_or("");
    o->server = std::make_unique<ServeProcess>(o->dir.path(), o->db_args);
    EXPECT_NE(o->server->port(), 0) << o->server->stderr_text();
    return o;
  }
  // Puts the authorization header before the given curl arguments and the URL after them. Status,
  // body and content type are all cut from curl's one output.
  static Answer call_on(ServeProcess& s, const std::string& token, std::vector<std::string> args,
                        const std::string& path) {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + token});
    args.push_back(s.url(path));
    auto r = curl(args);
    return Answer{status_of(r.out), body_of(r.out), header_of(r.out, "content-type").value_or(""), r.out};
  }
  // Posts the file as an import to the server.
  static Answer import_to(ServeProcess& s, const std::string& token, const std::filesystem::path& file,
                          const std::string& query = "") {
    // --data-binary with @ sends the bytes of the file unchanged; plain -d would strip line breaks
    // and damage the archive. The query carries import options such as name and create_users.
    return call_on(s, token, {"-X", "POST", "--data-binary", "@" + file.string()}, "/api/v1/import" + query);
  }
  // The export of demo, downloaded into a file.
  Answer download(const std::filesystem::path& to, const std::string& project = "demo") {
    // Headers and body go to separate files, so the binary archive does not pass through captured
    // output. head.txt is overwritten by each download, which is why it is read right away.
    run_program({"curl", "-s", "--max-time", "60", "-H", "Authorization: Bearer " + admin, "-D",
                 (dir() / "head.txt").string(), "-o", to.string(),
                 server().url("/api/v1/projects/" + project + "/export")});
    std::string head = read_text(dir() / "head.txt");
    return Answer{status_of(head), read_text(to), header_of(head, "content-type").value_or(""), head};
  }

  // Some history: two lands, a changeset in flight in a topic, an attestation.
  void make_history() {
    // The two lands bring the tip to 2, the number that the tests expect in the file name, the
    // manifest and the import result. The topic is made before the changeset that is submitted to
    // it, and that changeset is not landed, so the export also has unfinished work to carry.
    land(submit("first", {added("a.txt", blobs[0])}));
    land(submit("second", {added("b.txt", blobs[1])}));
    Answer topic = call("POST", "/api/v1/projects/demo/topics", R"({"name":"docs","description":"d"})");
    ASSERT_EQ(topic.status, 200) << topic.body;
    in_flight = submit("third", {added("c.txt", blobs[2])}, false, "docs");
    Answer att = call("POST", "/api/v1/projects/demo/changesets/" + in_flight.to_string() + "/attestations",
                      R"({"kind":"ci","passed":true,"title":"green"})");
    ASSERT_EQ(att.status, 200) << att.body;
  }
  // Id of the third changeset, set by make_history; the round trip uses it to read the same
  // changeset on both servers.
  Uuid in_flight;
};

TEST_P(ProjectTransfer, DownloadCarriesItsHeadersAndTheFixedLayout) {
  make_history();
  auto file = dir() / "one.tar.zst";
  Answer a = download(file);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/zstd");
  EXPECT_EQ(header_of(a.response, "content-length"), std::to_string(a.body.size()));
  // The file name is made of the project's name and its tip, here demo and 2.
  EXPECT_EQ(header_of(a.response, "content-disposition"), "attachment; filename=\"demo-@2.trov-export.tar.zst\"");
  EXPECT_EQ(header_of(a.response, "x-trov-export-version"), "1");

  auto entries = untar(unzstd(a.body));
  // 38 is the manifest, the users, 35 tables and the object pack. The tables therefore take the
  // indexes 2 to 36, and a new table shifts the pack and changes the counts here and below.
  ASSERT_EQ(entries.size(), 38u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "users.json");
  EXPECT_EQ(entries[2].name, "tables/members.jsonl");
  EXPECT_EQ(entries[36].name, "tables/encoding_migrated.jsonl");
  EXPECT_EQ(entries[37].name, "objects.pack");
  const std::string& h = entries[0].header;
  // These are the fixed offsets of a tar header: mode at 100, type at 156, magic at 257. The
  // strings are built with an explicit length because they contain NUL bytes, at which a plain
  // literal would end.
  EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(h.substr(108, 16), std::string(16, '\0'));  // owner and group ids
  EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(h.substr(265, 64), std::string(64, '\0'));  // owner and group names
  EXPECT_EQ(h[156], '\0');

  auto manifest = json::parse(entries[0].data);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest->find("format")->as_string(), "trov-project-export");
  EXPECT_EQ(manifest->find("version")->as_u64(), 1u);
  EXPECT_EQ(manifest->find("schema")->as_i64(), 49);
  EXPECT_EQ(manifest->find("encoding")->as_u64(), 2u);
  EXPECT_EQ(manifest->find("tip")->as_u64(), 2u);
  EXPECT_EQ(manifest->find("tables")->as_object()->size(), 35u);
  EXPECT_TRUE(entries[0].data.starts_with("{\n  \"format\": \"trov-project-export\",\n"));
  EXPECT_NE(entries[1].data.find("\"name\": \"ann\",\n      \"display_name\": null,\n      \"email\": null"),
            std::string::npos)
      << entries[1].data;
  // A changeset line: keys in byte order, the content as two JSON texts.
  const std::string& cs = entries[2 + 11].data;
  EXPECT_TRUE(cs.starts_with("{\"after\":")) << cs;
  // The quote before the bracket matters: changes is a string that holds JSON, not a nested array.
  EXPECT_NE(cs.find("\"changes\":\"[{"), std::string::npos);
  EXPECT_EQ(cs.find("\"content\""), std::string::npos);

  // A second export of the unchanged project differs only in its times.
  Answer b = download(dir() / "two.tar.zst");
  auto again = untar(unzstd(b.body));
  ASSERT_EQ(again.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    // Bytes 136 to 155 are left out: they hold the modification time and the checksum, which
    // changes with it. The size at 124 is still compared, for the manifest too.
    EXPECT_EQ(again[i].header.substr(0, 136), entries[i].header.substr(0, 136));
    EXPECT_EQ(again[i].header.substr(156), entries[i].header.substr(156));
    if (i == 0) continue;
    EXPECT_EQ(again[i].data, entries[i].data);
  }
  auto m2 = json::parse(again[0].data);
  // The manifest was skipped in the loop because of its export time. With that one field copied
  // over, the texts must be equal, including the order of the keys.
  m2->set("exported_at", *manifest->find("exported_at"));
  EXPECT_EQ(json::to_string(*m2), json::to_string(*manifest));
}

TEST_P(ProjectTransfer, ExportIsForProjectAdmins) {
  Answer dev_try = call("GET", "/api/v1/projects/demo/export", std::nullopt, "application/json", dev);
  EXPECT_EQ(dev_try.status, 403) << dev_try.body;
  // Without a token the test only asks that the export is not given out; the exact status is left
  // open.
  Answer anon = call_as(std::nullopt, "GET", "/api/v1/projects/demo/export");
  EXPECT_NE(anon.status, 200);
}

TEST_P(ProjectTransfer, RoundTripToAnotherServerUnderANewName) {
  make_history();
  auto file = dir() / "demo.tar.zst";
  ASSERT_EQ(download(file).status, 200);
  auto other = second_server();
  // second_server reports its problems without stopping the test, and without a running server and
  // a token the requests below would only add misleading failures.
  if (HasFailure()) return;
  // dev has no account there: refused until mapped or created.
  Answer unknown = import_to(*other->server, other->admin, file, "?name=copy");
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  EXPECT_NE(unknown.body.find("\"unknown_users\""), std::string::npos);
  Answer done = import_to(*other->server, other->admin, file, "?name=copy&create_users=true");
  ASSERT_EQ(done.status, 200) << done.body;
  auto result = json::parse(done.body);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("project")->as_string(), "copy");
  EXPECT_EQ(result->find("tip")->as_u64(), 2u);

  // Reads the same sub-path under demo here and under copy there, and hands back both bodies for
  // comparison. A status other than 200 is recorded on the side where it happened.
  auto read_both = [&](const std::string& what) {
    Answer here = get("/api/v1/projects/demo" + what);
    Answer there = call_on(*other->server, other->admin, {}, "/api/v1/projects/copy" + what);
    EXPECT_EQ(here.status, 200) << here.body;
    EXPECT_EQ(there.status, 200) << there.body;
    return std::pair{here.body, there.body};
  };
  {
    auto [here, there] = read_both("");
    auto a = json::parse(here), b = json::parse(there);
    ASSERT_TRUE(a && b);
    // The name is the one difference allowed between the two project records, so it is evened out
    // before the texts are compared.
    a->set("name", json::Value("copy"));
    EXPECT_EQ(json::to_string(*a), json::to_string(*b));
  }
  for (const char* what : {"/topics", "/changesets?state=all", "/refs"}) {
    SCOPED_TRACE(what);
    auto [here, there] = read_both(what);
    // Compared byte for byte, so ids, times and order must all survive the import.
    EXPECT_EQ(here, there);
  }
  std::string cs = "/changesets/" + in_flight.to_string();
  for (std::string what : {cs, cs + "/versions", cs + "/attestations/1"}) {
    SCOPED_TRACE(what);
    auto [here, there] = read_both(what);
    EXPECT_EQ(here, there);
  }
  // Changesets keep their ids: the same export cannot come in twice.
  Answer again = import_to(*other->server, other->admin, file, "?name=copy2");
  // copy2 is a free name and dev has had an account there since the first import, so the conflict
  // can come only from the changeset ids.
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("is already on this server"), std::string::npos);
}

TEST_P(ProjectTransfer, ImportRefusesBeforeReadingTheBody) {
  auto file = dir() / "demo.tar.zst";
  ASSERT_EQ(download(file).status, 200);
  // The body x is no archive either, yet the answer is about the map: the query is checked before
  // the upload is looked at.
  Answer bad_map = call_on(server(), admin, {"-X", "POST", "--data-binary", "x"}, "/api/v1/import?map=alice");
  EXPECT_EQ(bad_map.status, 400);
  EXPECT_EQ(bad_map.body, error("bad_request", "map \"alice\" is not old:new"));
  Answer not_admin = call_on(server(), dev, {"-X", "POST", "--data-binary", "@" + file.string()}, "/api/v1/import");
  EXPECT_EQ(not_admin.status, 403);
  EXPECT_EQ(not_admin.body, error("forbidden", "this needs a server admin"));
  Answer taken = import_to(server(), admin, file, "?name=demo");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, error("exists", "project demo already exists"));
  // With nothing wrong in the query or the caller's rights, an empty body gets as far as the
  // archive check and is named as the reason.
  Answer empty = call_on(server(), admin, {"-X", "POST", "--data-binary", ""}, "/api/v1/import");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, error("bad_request", "not a trov project export: it is empty"));
}

// Archives that would take unbounded memory or name what is not in the
// schema are refused, and the server holds no project or user of them.
TEST_P(ProjectTransfer, HostileUploadsAreRefusedWithNothingWritten) {
  auto file = dir() / "demo.tar.zst";
  ASSERT_EQ(download(file).status, 200);
  // Unpacks the good export, applies one change and packs it again. ArchiveWriter gets each
  // entry's data anew, so sizes and headers fit the changed content and the import trips over that
  // change alone. The temporary ofstream closes at the end of its statement, so the file is
  // complete when its path is returned.
  auto rewrite = [&](const std::string& path, const std::function<void(std::vector<TarEntry>&)>& change) {
    auto entries = untar(unzstd(read_text(file)));
    change(entries);
    std::ostringstream out;
    transfer::ArchiveWriter w(out);
    for (const auto& e : entries) EXPECT_TRUE(w.append_entry(e.name, e.data));
    EXPECT_TRUE(w.finish());
    std::ofstream(dir() / path, std::ios::binary) << out.str();
    return dir() / path;
  };
  // A manifest that claims 512 MiB of zeros: a few hundred compressed bytes.
  {
    std::ostringstream out;
    transfer::ArchiveWriter w(out);
    // 512 << 20 is 536870912 bytes, eight times the 64 MB limit. The loop writes 512 blocks of 1
    // MiB, exactly the size declared in begin_entry.
    const uint64_t big = uint64_t(512) << 20;
    ASSERT_TRUE(w.begin_entry("manifest.json", big));
    std::string zeros(1 << 20, '\0');
    for (uint64_t i = 0; i < big >> 20; ++i) ASSERT_TRUE(w.write_data(zeros));
    ASSERT_TRUE(w.finish());
    std::ofstream(dir() / "bomb", std::ios::binary) << out.str();
    EXPECT_LT(out.str().size(), 100000u);
  }
  // The files are written while this array is being initialised, before the first upload. Index 2
  // is the members table and 3 project_roles, as in the layout test. 67108865 is 64 * 1024 * 1024
  // + 1, one byte over the cap for a row. An empty message, as for the cut-off archive, means that
  // only the common prefix is checked.
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string message;
  } cases[] = {
      {"a zstd bomb", dir() / "bomb", "not a trov project export: manifest.json: longer than 64 MB"},
      {"an unknown table",
       rewrite("table", [](auto& e) { e.insert(e.begin() + 3, TarEntry{"tables/tokens.jsonl", "", "{}\n"}); }),
       "not a trov project export: unknown table tokens"},
      {"an unknown column", rewrite("column", [](auto& e) { e[2].data = "{\"is_admin\":1}\n"; }),
       "not a trov project export: tables/members.jsonl: unknown column \"is_admin\""},
      {"a line over the cap", rewrite("line", [](auto& e) { e[3].data = std::string(67108865, 'x'); }),
       "not a trov project export: tables/project_roles.jsonl: a row is longer than 64 MB"},
      {"a cut-off archive", [&] {
         std::string whole = read_text(file);
         std::ofstream(dir() / "cut", std::ios::binary) << whole.substr(0, whole.size() - 40);
         return dir() / "cut";
       }(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name copy is free and missing users may be created, so neither of these can be the
    // reason for a refusal.
    Answer a = import_to(server(), admin, c.file, "?name=copy&create_users=true");
    EXPECT_EQ(a.status, 400) << a.body;
    if (!c.message.empty()) EXPECT_EQ(a.body, error("bad_request", c.message));
    else EXPECT_NE(a.body.find("not a trov project export: "), std::string::npos) << a.body;
  }
  // All five uploads asked for the name copy, so one search of the list covers them together.
  Answer projects = get("/api/v1/projects");
  EXPECT_EQ(projects.body.find("copy"), std::string::npos) << projects.body;
}

// second_server reads the same parameter, so a round trip runs between two servers on the same
// kind of back end.
INSTANTIATE_TEST_SUITE_P(Both, ProjectTransfer, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
