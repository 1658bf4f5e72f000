/*
 * Gives landing tests their store, their first user and project, and the steps they share; the
 * test parameter picks the back end and whether packs are on. SetUp opens the store, then makes
 * the user, then the project, and the helpers rely on all three. The usual path is `blob`, then
 * `submit`, then `land`: a submit that names a hash not yet uploaded is refused. `try_submit` and
 * `land` hand back their result so that refusals can be checked, while the other database helpers
 * record a failure and return a default value.
 */
#pragma once

// Landing tests on both back ends: a user "ann" (persona "human") who owns
// the project "demo", with helpers to upload blobs, submit changesets and
// land them the way the API does.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "server/db/projects.h"
#include "server/db/users.h"
#include "server/land/land.h"
#include "server/land/submit.h"
#include "server/store/conn_store.h"
#include "tests/store/db_fixture.h"

namespace trov::test {

// `old` stays unset, which marks the path as new.
inline FileChange add_file(const std::string& path, const Hash& blob) {
  FileChange c;
  c.path = path;
  c.new_ = FileRef{blob, false, false, std::nullopt};
  return c;
}
inline FileChange edit_file(const std::string& path, const Hash& from, const Hash& to) {
  FileChange c = add_file(path, to);
  c.old = FileRef{from, false, false, std::nullopt};
  return c;
}

class LandFixture : public ::testing::TestWithParam<std::tuple<Backend, bool>> {
 protected:
  void SetUp() override {
    auto s = packs::new_store(std::get<1>(GetParam()), nullptr);
    s->cache_dir = dir.path() / "cache";
    // The skip returns from this SetUp alone, so a derived SetUp must check IsSkipped before it
    // touches the database.
    if (!db.open(std::get<0>(GetParam()), s, dir.path())) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
    ann = make_user("ann");
    auto p = db.run([&](sql::Conn& c) { return db::create_project(c, ann, "demo", ""); });
    ASSERT_TRUE(p) << p.error().message;
    project = *p;
  }

  db::Caller make_user(const std::string& name) {
    auto r = db.run([&](sql::Conn& c) -> db::ApiResult<db::Caller> {
      auto id = TROV_TRY(db::create_user(c, name, false));
      auto persona = TROV_TRY(db::ensure_persona(c, id, "human"));
      return db::api(db::user_and_persona_names(c, id, persona));
    });
    // The streamed part is evaluated only when the check fails, so `error()` is not called on a
    // success.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : db::Caller{};
  }

  // A user who is a member of the project with the write role.
  db::Caller make_member(const std::string& name) {
    db::Caller who = make_user(name);
    auto r = db.run([&](sql::Conn& c) {
      return c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'write')",
                       {project, who.user_id});
    });
    EXPECT_TRUE(r) << r.error().display();
    return who;
  }

  db::ProjectAccess access(const db::Caller& who) {
    auto a = db.run([&](sql::Conn& c) { return db::project_for_role(c, who, "demo", Role::Read); });
    EXPECT_TRUE(a) << a.error().message;
    return a ? *a : db::ProjectAccess{};
  }

  Hash blob(const std::string& text) {
    auto h = db.run([&](sql::Conn& c) -> sql::DbResult<Hash> {
      auto tx = TROV_TRY(c.begin());
      db::ConnObjects objects(c);
      db::ProjectStore store(objects, project);
      auto id = store.put_blob(text);
      if (!id) return std::unexpected(sql::DbError::other(id.error().display()));
      // Without the commit the blob would be gone when a later submit looks for it.
      TROV_TRY(tx.commit());
      return *id;
    });
    EXPECT_TRUE(h) << h.error().display();
    return h ? *h : Hash{};
  }

  db::ApiResult<ops::SubmitResult> try_submit(const Uuid& id, ops::SubmitChangeset s, const db::Caller* who = nullptr) {
    const db::Caller& c = who ? *who : ann;
    auto a = access(c);
    return db.run([&](sql::Conn& conn) { return ops::submit_changeset(conn, c, a, id, s); });
  }

  // A ready changeset on `base` with these changes; its id.
  Uuid submit(std::vector<FileChange> changes, uint64_t base = 0, std::string title = "work",
              std::optional<Uuid> after = std::nullopt) {
    Uuid id = Uuid::new_v4();
    ops::SubmitChangeset s;
    s.base_seq = base;
    s.title = std::move(title);
    s.changes = std::move(changes);
    // Changesets are drafts unless told otherwise.
    s.draft = false;
    s.after = after;
    auto r = try_submit(id, s);
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }

  // Lands as ann. `versions` gives the version the caller expects of a changeset; one left out of
  // it is not checked.
  db::ApiResult<ops::LandResult> land(std::vector<Uuid> ids, std::optional<std::string> topic = std::nullopt,
                                      std::map<Uuid, uint32_t> versions = {}) {
    ops::LandRequest req;
    req.changesets = std::move(ids);
    req.topic = std::move(topic);
    req.versions = std::move(versions);
    return ops::land_request(db.db(), sql::StopContext::worker(), ann, "demo", std::move(req));
  }

  db::ChangesetRow row(const Uuid& id) {
    auto r = db.run([&](sql::Conn& c) { return db::load_changeset(c, id); });
    // Two failures count here: the query failing, and no changeset with this id.
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : db::ChangesetRow{};
  }

  std::string text(const std::string& sql) {
    auto r = db.run([&](sql::Conn& c) { return sql::query_row(c, sql, {}, sql::decode_text); });
    EXPECT_TRUE(r) << sql << ": " << r.error().display();
    return r ? *r : "";
  }

  bool sqlite() const { return std::get<0>(GetParam()) == Backend::Sqlite; }

  // Declared before `db` so that it is destroyed after it, because the store is opened inside this
  // directory.
  TempDir dir;
  StoreDb db;
  db::Caller ann;
  int64_t project = 0;
};

}  // namespace trov::test
