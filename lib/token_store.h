#pragma once

// Where a server's bearer token is kept: the system's Secret Service
// (service "trov", account the server URL) with credentials.json as the
// fallback, or credentials.json alone. Stores keep no state between calls.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::tokens {

struct Stored {
  std::string store;  // "keychain" or "file"
  std::optional<std::string> notice;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual client::Result<Stored> set(std::string_view server, std::string_view token) = 0;
  virtual client::Result<std::optional<std::string>> get(std::string_view server, const ctx::ServerEntry& entry) = 0;
  virtual client::Result<void> del(std::string_view server, const ctx::ServerEntry& entry) = 0;
};

class FileTokenStore : public TokenStore {
 public:
  explicit FileTokenStore(std::filesystem::path file) : file_(std::move(file)) {}
  client::Result<Stored> set(std::string_view server, std::string_view token) override;
  client::Result<std::optional<std::string>> get(std::string_view server, const ctx::ServerEntry& entry) override;
  client::Result<void> del(std::string_view server, const ctx::ServerEntry& entry) override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

class KeychainTokenStore : public TokenStore {
 public:
  explicit KeychainTokenStore(std::filesystem::path file) : file_(std::move(file)) {}
  client::Result<Stored> set(std::string_view server, std::string_view token) override;
  client::Result<std::optional<std::string>> get(std::string_view server, const ctx::ServerEntry& entry) override;
  client::Result<void> del(std::string_view server, const ctx::ServerEntry& entry) override;

 private:
  FileTokenStore file_;
};

// The Secret Service itself: the secret of (service "trov", account), none
// when there is no such item, else the service's error text.
namespace keychain {
std::expected<void, std::string> store(std::string_view account, std::string_view secret);
std::expected<std::optional<std::string>, std::string> lookup(std::string_view account);
void remove(std::string_view account);
}  // namespace keychain

// The store the context's environment chose, over its credentials.json.
std::unique_ptr<TokenStore> store_for(const ctx::Ctx& ctx);

}  // namespace trov::tokens
