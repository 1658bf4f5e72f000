#pragma once

// A project "demo" of alice (user 1) with bob (user 2), both acting as
// "human", on both back ends, and the changeset ids the tests give out.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "server/db/access.h"
#include "server/db/migrate.h"
#include "server/db/projects.h"
#include "server/db/users.h"
#include "tests/db/db_fixture.h"

namespace trov::db::testing {

inline std::string cs_id(int n) { return fmt::format("3f2a{:04d}-0000-4000-8000-{:012d}", n, n); }

class DemoProjectTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("INSERT INTO users (name, created_at) VALUES ('alice', 't'), ('bob', 't')");
    project_ = must(run([&](sql::Conn& c) { return create_project(c, alice, "demo", ""); }));
    must(run([&](sql::Conn& c) -> ApiResult<void> {
      TROV_TRY(ensure_persona(c, 1, "human"));
      TROV_TRY(ensure_persona(c, 2, "human"));
      return {};
    }));
    access_ = must(run([&](sql::Conn& c) { return resolve_project_access(c, alice, "demo", Role::Read); }));
  }

  Caller alice = person(1, "alice"), bob = person(2, "bob");
  int64_t project_ = 0;
  ProjectAccess access_;
};

}  // namespace trov::db::testing
