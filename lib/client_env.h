#pragma once

// Where the client keeps its configuration, data and tokens, as the process
// environment sets it. Light on purpose: the command line's context holds it
// without the rest of the client context.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace trov::ctx {

// The process environment, read once at start.
using Env = std::map<std::string, std::string>;

enum class TokenStoreKind { Credential, File };

struct ClientEnv {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  TokenStoreKind token_store = TokenStoreKind::Credential;
  std::optional<std::string> token_override;
};

// The directories and token settings from TROV_HOME, TROV_TOKEN_STORE and
// TROV_TOKEN (a blank token counts as none). Never fails.
ClientEnv client_env(const Env& env);

}  // namespace trov::ctx
