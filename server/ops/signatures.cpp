/*
 * Takes an SSH signature through a series of checks and gives back a key fingerprint or the first
 * refusal. The signature is parsed, its namespace compared, and its key looked up among the user's
 * rows and matched with the persona. Only then is it verified against the candidate texts, so
 * until that last step the fingerprint is merely what the signature claims.
 */
#include "server/ops/signatures.h"

#include <fmt/format.h>

#include "core/sshsig.h"
#include "server/db/rows.h"

namespace trov::ops {

namespace {

ApiError rejected(std::string_view reason, std::optional<std::string> hint = std::nullopt) {
  return db::bad_request(fmt::format("signature rejected: {}", reason), std::move(hint));
}

}  // namespace

db::ApiResult<std::string> verify_ssh_signature(sql::Conn& conn, int64_t user_id, std::string_view persona,
                                                std::string_view ns, std::span<const std::string> texts,
                                                std::string_view signature) {
  auto parsed = object::parse_ssh_signature(signature);
  if (!parsed) return std::unexpected(rejected(parsed.error().text()));
  if (parsed->sig_namespace != ns)
    return std::unexpected(rejected(fmt::format("namespace is {}, expected {}", parsed->sig_namespace, ns)));
  std::string fingerprint = parsed->fingerprint();
  auto keys = TROV_TRY(db::api(db::query_all<std::optional<std::string>>(
      conn, "SELECT persona FROM signing_keys WHERE user_id = ?1 AND fingerprint = ?2 AND revoked = 0",
      {user_id, fingerprint}, [](const sql::Row& r) { return r.get_opt_string(0); })));
  if (keys.empty())
    return std::unexpected(rejected(fmt::format("key {} is not registered to you", fingerprint),
                                    "register it with `trov key add <key.pub>`"));
  // A key registered twice counts when any of its rows lets this persona use it.
  bool usable = false;
  // A row without a persona lets every persona use the key, and one fitting row is enough.
  for (const auto& bound : keys) usable = usable || !bound || *bound == persona;
  // Here every row names a persona, so the first one can be read; the message names that one
  // alone.
  if (!usable)
    return std::unexpected(
        rejected(fmt::format("key {} is registered for persona {}, not {}", fingerprint, *keys.front(), persona)));
  auto verified = object::verify_any_payload(ns, texts, signature);
  if (!verified) return std::unexpected(rejected(verified.error().text()));
  return *verified;
}

}  // namespace trov::ops
