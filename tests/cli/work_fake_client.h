#pragma once

// A server of canned answers for the worktree command tests: GETs answered
// from a map of paths (unknown paths are the server's "not_found"), every
// other request recorded and answered with an empty object.

#include <map>
#include <string>
#include <vector>

#include "lib/client.h"

namespace trov::cmd_work_test {

class CannedServer : public client::OfflineClient {
 public:
  CannedServer() : OfflineClient("https://srv.test") {}

  std::map<std::string, json::Value> answers;
  std::vector<std::string> sent;  // "METHOD path body"
  std::map<std::string, json::Value> send_answers;  // by "METHOD path"
  bool fail_sends = false;

  client::Result<client::Response> get(std::string_view path) override {
    auto it = answers.find(std::string(path));
    if (it == answers.end()) {
      client::UserError u;
      u.code = "not_found";
      u.message = "no such thing: " + std::string(path);
      return std::unexpected(client::Error(u));
    }
    return client::Response{200, it->second, {}};
  }
  client::Result<client::Response> send(std::string_view method, std::string_view path,
                                        const json::Value* body) override {
    sent.push_back(std::string(method) + " " + std::string(path) + " " + (body ? json::to_string(*body) : ""));
    if (fail_sends) return std::unexpected(client::Error::user("forbidden"));
    auto it = send_answers.find(std::string(method) + " " + std::string(path));
    return client::Response{200, it == send_answers.end() ? json::Value::object() : it->second, {}};
  }
};

}  // namespace trov::cmd_work_test

namespace trov::work_test {
using FakeClient = cmd_work_test::CannedServer;
}  // namespace trov::work_test
