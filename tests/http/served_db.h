#pragma once

// A fixture for tests of the real `trov serve` on each back end: `serve init`
// (admin ann) on a temporary data directory or a PostgreSQL database of its
// own, work on that database from the test, then the server, spoken to with
// the curl command.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "tests/db/db_fixture.h"
#include "tests/http/serve_process.h"

namespace trov::test {

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string response;  // the whole answer, head included
};

// The JSON body of a refusal.
inline std::string error_json(const std::string& code, const std::string& message, const char* hint = nullptr) {
  std::string out = fmt::format(R"({{"error":"{}","message":{})", code, json::to_json(message));
  if (hint) out += fmt::format(R"(,"hint":{})", json::to_json(std::string(hint)));
  return out + "}";
}

class ServedDbTest : public ::testing::TestWithParam<sql::testing::Backend> {
 protected:
  // `serve init` on the case's back end; the test is skipped when the
  // PostgreSQL address is not set.
  void init_db() {
    if (GetParam() == sql::testing::Backend::Postgres) {
      pg_ = sql::testing::PgDatabase::create();
      if (!pg_) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
      db_args_ = {"--database", pg_->url()};
    }
    auto token = serve_init(data(), db_args_);
    ASSERT_TRUE(token) << token.error();
    admin = *token;
  }

  void start_server() {
    server_ = std::make_unique<ServeProcess>(dir_.path(), db_args_);
    ASSERT_NE(server_->port(), 0) << server_->stderr_text();
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path dir() const { return dir_.path(); }

  // Runs work on the server's database from the test.
  template <class F>
  void with_db(F&& work) {
    auto d = db::open(data(), pg_ ? std::optional<std::string>(pg_->url()) : std::nullopt);
    ASSERT_TRUE(d) << d.error().display();
    auto r = sql::run_blocking(*d, sql::StopContext::worker(), false,
                               [&](sql::Conn& c) -> sql::DbResult<db::ApiResult<void>> { return work(c); });
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(*r) << r->error().message;
  }

  // The one number a query gives (a COUNT), read from the server's database.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    with_db([&](sql::Conn& c) -> db::ApiResult<void> {
      n = TROV_TRY(db::api(sql::query_row(c, sql, {}, sql::decode_i64)));
      return {};
    });
    return n;
  }

  Answer call(const std::string& method, const std::string& path, const std::optional<std::string>& token,
              const std::optional<std::string>& body = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method};
    if (token) args.insert(args.end(), {"-H", "Authorization: Bearer " + *token});
    if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    args.insert(args.end(), extra.begin(), extra.end());
    return call_with(std::move(args), path);
  }
  // curl with these arguments on the path of this server.
  Answer call_with(std::vector<std::string> args, const std::string& path) {
    args.push_back(server_->url(path));
    auto r = curl(args);
    return Answer{status_of(r.out), body_of(r.out), header_of(r.out, "content-type").value_or(""), r.out};
  }
  ServeProcess& server() { return *server_; }

  std::string admin;  // ann's token from `serve init`

 protected:
  TempDir dir_;
  std::unique_ptr<sql::testing::PgDatabase> pg_;
  std::vector<std::string> db_args_;
  std::unique_ptr<ServeProcess> server_;
};

}  // namespace trov::test
