/*
 * Keeps tokens per server in a credentials file or in the keychain. store_for picks the store; the
 * keychain one holds a file store and falls back to it when saving fails. Reading and deleting
 * follow the place named in the server's entry, so that entry must carry the store name that set
 * returned.
 */
#include "lib/token_store.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "lib/config.h"

namespace trov::tokens {

client::Result<Stored> FileTokenStore::set(std::string_view server, std::string_view token) {
  // The whole map is read and written back to keep the other servers' tokens; if reading fails,
  // nothing is written.
  credentials::Tokens all = TROV_TRY(credentials::read(file_));
  all[std::string(server)] = std::string(token);
  TROV_TRY(credentials::write(file_, all));
  return Stored{"file", std::nullopt};
}

client::Result<std::optional<std::string>> FileTokenStore::get(std::string_view server, const ctx::ServerEntry&) {
  credentials::Tokens all = TROV_TRY(credentials::read(file_));
  auto it = all.find(std::string(server));
  if (it == all.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

client::Result<void> FileTokenStore::del(std::string_view server, const ctx::ServerEntry&) {
  credentials::Tokens all = TROV_TRY(credentials::read(file_));
  all.erase(std::string(server));
  return credentials::write(file_, all);
}

client::Result<Stored> KeychainTokenStore::set(std::string_view server, std::string_view token) {
  auto kept = keychain::store(server, token);
  if (kept) return Stored{"keychain", std::nullopt};
  TROV_TRY(file_.set(server, token));
  return Stored{"file", fmt::format("keychain unavailable ({}); storing the token in {}", kept.error(),
                                    file_.file().string())};
}

client::Result<std::optional<std::string>> KeychainTokenStore::get(std::string_view server,
                                                                   const ctx::ServerEntry& entry) {
  if (entry.token_store != "keychain") return file_.get(server, entry);
  auto secret = keychain::lookup(server);
  // A keychain error is returned and the file is not tried; a missing item is a success with no
  // value.
  if (!secret) return std::unexpected(client::Error::other(fmt::format("reading token from keychain: {}", secret.error())));
  return std::move(*secret);
}

client::Result<void> KeychainTokenStore::del(std::string_view server, const ctx::ServerEntry& entry) {
  if (entry.token_store != "keychain") return file_.del(server, entry);
  // remove has no result to pass on, so deleting from the keychain reports success in every case.
  keychain::remove(server);
  return {};
}

std::unique_ptr<TokenStore> store_for(const ctx::Ctx& ctx) {
  std::filesystem::path file = credentials::path(ctx.client.config_dir);
  if (ctx.client.token_store == ctx::TokenStoreKind::File) return std::make_unique<FileTokenStore>(file);
  return std::make_unique<KeychainTokenStore>(file);
}

}  // namespace trov::tokens
