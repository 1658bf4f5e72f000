#pragma once

// The real `trov serve` on one back end, after `trov serve init` (admin ann),
// with ann's project demo holding three blobs and a member dev with the write
// role; requests go through the curl command.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/bodies.h"
#include "api/changeset_records.h"
#include "api/land.h"
#include "core/json_record.h"
#include "server/db/projects.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "tests/db/db_fixture.h"
#include "tests/http/serve_process.h"
#include "tests/http/served_db.h"

namespace trov::test {


inline FileChange added(const std::string& path, const Hash& blob) {
  FileChange c;
  c.path = path;
  c.new_ = FileRef{blob, false, false, std::nullopt};
  return c;
}

class ServedDemo : public ServedDbTest {
 protected:
  void SetUp() override {
    init_db();
    if (IsSkipped() || HasFatalFailure()) return;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      int64_t ann = TROV_TRY(db::user_id_by_name(c, "ann"));
      db::Caller owner = db::testing::person(ann, "ann", Role::Admin, true);
      int64_t project = TROV_TRY(db::create_project(c, owner, "demo", ""));
      int64_t dev_id = TROV_TRY(db::create_user(c, "dev", false));
      TROV_TRY(db::api(c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'write')",
                                 {project, dev_id})));
      dev = TROV_TRY(db::api(db::insert_full_token(c, dev_id, "tests")));
      auto tx = TROV_TRY(db::api(c.begin()));
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      for (const char* text : {"alpha\n", "beta\n", "gamma\n"}) {
        auto id = store.put_blob(std::string(text));
        if (!id) return std::unexpected(db::internal(sql::DbError::other(id.error().display())));
        blobs.push_back(*id);
      }
      TROV_TRY(db::api(tx.commit()));
      db::TokenOptions read_only;
      read_only.label = "ann's read token";
      read_only.scope = Role::Read;
      ann_read = TROV_TRY(db::api(db::insert_token(c, ann, read_only)));
      return prepare(c, project);
    });
    start_server();
  }

  // What a test adds to the database before the server starts.
  virtual db::ApiResult<void> prepare(sql::Conn&, int64_t /*project*/) { return {}; }

  // A request as `token` (none: anonymous).
  Answer call_as(const std::optional<std::string>& token, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body = {}, const char* content_type = "application/json") {
    std::vector<std::string> args = {"-X", method};
    if (token) args.insert(args.end(), {"-H", "Authorization: Bearer " + *token});
    if (body) args.insert(args.end(), {"-H", std::string("Content-Type: ") + content_type, "--data-binary", *body});
    return call_with(std::move(args), path);
  }
  // A request with a token: ann's admin token by default, none when empty.
  Answer call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
              const char* content_type = "application/json", const std::optional<std::string>& token = {}) {
    std::string bearer = token.value_or(admin);
    return call_as(bearer.empty() ? std::nullopt : std::optional<std::string>(bearer), method, path, body,
                   content_type);
  }
  Answer get(const std::string& path, const std::optional<std::string>& token = {}) {
    return call("GET", path, std::nullopt, "application/json", token);
  }

  // The body of a submit of the first two blobs as new files, ready to land.
  std::string submit_body() const {
    return submit_body("two files", {added("a.txt", blobs[0]), added("docs/b.txt", blobs[1])});
  }
  static std::string submit_body(const std::string& title, std::vector<FileChange> changes, bool draft = false,
                                 std::optional<std::string> topic = std::nullopt) {
    api::SubmitChangeset s;
    s.title = title;
    s.changes = std::move(changes);
    s.draft = draft;
    s.topic = std::move(topic);
    return json::to_json(s);
  }

  // Submits a changeset and answers its id.
  Uuid submit(const std::string& title, std::vector<FileChange> changes, bool draft = false,
              std::optional<std::string> topic = std::nullopt) {
    const Uuid id = Uuid::new_v4();
    Answer put = call("PUT", "/api/v1/projects/demo/changesets/" + id.to_string(),
                      submit_body(title, std::move(changes), draft, std::move(topic)));
    EXPECT_EQ(put.status, 200) << put.body;
    return id;
  }
  // Lands one changeset and answers the new revision.
  uint64_t land(const Uuid& id) {
    Answer a = call("POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", id.to_string()));
    EXPECT_EQ(a.status, 200) << a.body;
    auto r = json::from_str<api::LandResult>(a.body);
    return r ? r->seq : 0;
  }

  // One refused POST: its body, token (none: ann's), status and, when not
  // empty, the whole JSON answer.
  struct PostRefusal {
    const char* name;
    std::string body;
    std::optional<std::string> token;
    int status;
    std::string answer;
  };
  void expect_post_refusals(const std::string& path, std::initializer_list<PostRefusal> refusals) {
    for (const PostRefusal& r : refusals) {
      SCOPED_TRACE(r.name);
      Answer a = call("POST", path, r.body, "application/json", r.token);
      EXPECT_EQ(a.status, r.status) << a.body;
      if (!r.answer.empty()) {
        EXPECT_EQ(a.body, r.answer);
      }
    }
  }

  static std::string error(const char* code, const std::string& message, const char* hint = nullptr) {
    return error_json(code, message, hint);
  }

  std::string ann_read;  // ann's read-scoped token
  std::string dev;       // dev's token
  std::vector<Hash> blobs;
};

}  // namespace trov::test
