#pragma once

// Who is calling: the user and persona a token names, or the anonymous caller.

#include <cstdint>
#include <optional>
#include <string>

namespace trov::api {

enum class TokenScope { read, write, admin };

struct Caller {
  std::optional<int64_t> user_id;
  std::string user = "anonymous";
  std::optional<int64_t> persona_id;
  std::string persona = "anonymous";
  std::optional<int64_t> token_id;
  TokenScope scope = TokenScope::read;
  std::optional<int64_t> project_limit;
  std::optional<std::string> expires_at;
  bool admin = false;
  bool site_admin = false;
};

inline Caller anonymous_caller() { return Caller{}; }

}  // namespace trov::api
