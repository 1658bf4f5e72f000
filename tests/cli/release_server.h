#pragma once

// The self-update tests' release location: the loopback test server
// answering GET requests from a fixed table of paths.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/http/http_server.h"

namespace trov::test {

class ReleaseServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  ReleaseServer()
      : server_([this](const SeenRequest& r) {
          std::lock_guard lock(mu_);
          auto it = replies_.find(r.target);
          if (it == replies_.end()) return test::Reply{404, "X", {}, "not found"};
          return test::Reply{it->second.status, "X", {}, it->second.body};
        }) {}

  std::string base() const { return server_.base(); }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  // The paths asked for, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(r.target);
    return paths;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  HttpServer server_;
};

}  // namespace trov::test
