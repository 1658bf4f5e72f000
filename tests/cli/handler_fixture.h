#pragma once

// The fixture of the command handler tests: a fresh TROV_HOME, a context for
// the project "demo" on https://srv.test, and every client the handlers
// connect made by the test.

#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cli/context.h"
#include "cli/work/library.h"
#include "tests/temp_dir.h"

namespace trov::cli::cmd_work {

class HandlerTest : public ::testing::Test {
 protected:
  // The client of each connection a handler makes.
  virtual std::unique_ptr<client::Client> make_client() = 0;

  void SetUp() override {
    parser::Env env{{"TROV_HOME", home_.path().string()}};
    auto c = make_context(client_env(env), env, home_.path(), std::nullopt, std::string("https://srv.test"),
                          std::string("demo"));
    ASSERT_TRUE(c) << c.error().display();
    ctx_ = std::move(*c);
    client_factory() = [this](const ctx::Ctx&, std::string_view) -> client::Result<std::unique_ptr<client::Client>> {
      return make_client();
    };
  }
  void TearDown() override { client_factory() = nullptr; }

  test::TempDir home_;
  Ctx ctx_;
};

}  // namespace trov::cli::cmd_work
