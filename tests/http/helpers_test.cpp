// The shared API routines: revision arguments, path lists, header offers,
// caller checks and the import guard.

#include <gtest/gtest.h>

#include "server/api/helpers.h"
#include "server/db_init.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

TEST(ApiHelpers, RevisionArguments) {
  struct Case {
    const char* text;
    // Refused rows carry nullopt too, so `ok` is what tells them from the newest revision.
    std::optional<uint64_t> want;  // nullopt: the newest
    bool ok;
  } cases[] = {
      {"@12", 12, true},   {"12", 12, true},    {"+12", 12, true},   {"@@+12", 12, true}, {"@", std::nullopt, true},
      {"", std::nullopt, true}, {"@tip", std::nullopt, true}, {"TIP", std::nullopt, false}, {"-1", std::nullopt, false},
      {"12a", std::nullopt, false}, {"+", std::nullopt, false}, {"18446744073709551616", std::nullopt, false},
  };
  // Leading @ signs and one plus are skipped, so "@@+12" reads as 12, while nothing after the @
  // means the newest. `tip` is matched in lower case only, and 18446744073709551616 is 2^64, one
  // more than a uint64_t can hold.
  for (const auto& c : cases) {
    auto r = api::parse_revision_text(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(*r, c.want) << c.text;
    else
      EXPECT_EQ(r.error().message, "revisions are written like @12 (or `tip`)");
  }
}

TEST(ApiHelpers, TipComesFromTheMainline) {
  test::TempDir dir;
  auto db = server::open_database(dir.path(), std::nullopt);
  ASSERT_TRUE(db) << db.error();
  auto r = sql::run_blocking(*db, sql::StopContext::none(), false, [](sql::Conn& c) -> sql::DbResult<std::vector<uint64_t>> {
    // Project 2 has the higher number 9, so a lookup that forgot to filter by project would answer
    // 9 instead of 2 for project 1.
    TROV_TRY(c.execute_batch("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES "
                             "(1, 1, x'00', 't'), (1, 2, x'00', 't'), (2, 9, x'00', 't')"));
    std::vector<uint64_t> out;
    for (const char* t : {"tip", "@", "@7"}) {
      auto v = api::parse_revision(c, 1, t);
      // A failed parse is stored as 0, which matches none of the expected values and so fails the
      // comparison below.
      out.push_back(v ? *v : 0);
    }
    return out;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<uint64_t>{2, 2, 7}));  // a number beyond the tip is returned unchanged
}

TEST(ApiHelpers, PathListsAndZstdOffers) {
  // The empty item between the commas is dropped, and "./b/" is reduced to "b".
  auto paths = api::parse_path_list(std::string("a,,./b/"));
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(api::parse_path_list(std::nullopt)->empty());
  // A ".." part is refused even where the path would stay inside the project, as x/../y does. One
  // bad item fails the whole list.
  auto bad = api::parse_path_list(std::string("a,x/../y"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);

  http::Headers h;
  h.add("x-trov-accept-encoding", "gzip, zstd");
  EXPECT_TRUE(api::header_lists_zstd(h, "x-trov-accept-encoding"));
  // This replaces the earlier value, so only the capital form is left; the name must match in
  // lower case. A header that is absent counts as not listing zstd.
  h.set("x-trov-accept-encoding", "ZSTD");
  EXPECT_FALSE(api::header_lists_zstd(h, "x-trov-accept-encoding"));
  EXPECT_FALSE(api::header_lists_zstd(h, "x-trov-encoding"));
  EXPECT_EQ(api::short_id("af13f842-1234"), "af13f842");
}

TEST(ApiHelpers, CallerChecks) {
  db::Caller anon = db::anonymous_caller();
  EXPECT_EQ(api::require_project_creator(anon).error().message, "this needs a signed-in user");
  EXPECT_EQ(api::require_project_creator(anon).error().hint, "run `trov login <url>`");
  db::Caller writer;
  writer.user_id = 3;
  writer.scope = Role::Write;
  EXPECT_TRUE(api::require_project_creator(writer));
  // The same writer was accepted one step earlier, so the refusal comes from the project limit
  // alone.
  writer.project_limit = 9;
  EXPECT_EQ(api::require_project_creator(writer).error().status, 403);
  writer.scope = Role::Read;
  // The limit is cleared again so that the read scope is the only reason left for the 403.
  writer.project_limit.reset();
  EXPECT_EQ(api::require_project_creator(writer).error().status, 403);

  db::Caller admin;
  admin.user_id = 1;
  admin.scope = Role::Admin;
  admin.admin = true;
  EXPECT_TRUE(api::require_server_admin(admin));
  EXPECT_TRUE(api::require_admin_token(admin));
  // An admin whose token is limited to one project loses the admin token check, though the admin
  // flag and scope are unchanged.
  admin.project_limit = 2;
  EXPECT_EQ(api::require_admin_token(admin).error().message, "this needs a server admin");
  EXPECT_EQ(api::require_server_admin(anon).error().status, 403);
}

TEST(ApiHelpers, OneImportPerUserAtATime) {
  // The guard remembers running imports between calls, keyed by user: 41 is refused a second time
  // while 42 may start. Finishing 41 frees it for another start.
  ASSERT_TRUE(api::start_import(41));
  auto second = api::start_import(41);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 429);
  EXPECT_EQ(second.error().error, "busy");
  EXPECT_TRUE(api::start_import(42));
  api::finish_import(41);
  EXPECT_TRUE(api::start_import(41));
  // Both users are released at the end, because the guard's state outlives this test and would
  // refuse them in a later one in the same process.
  api::finish_import(41);
  api::finish_import(42);
}

}  // namespace
}  // namespace trov
