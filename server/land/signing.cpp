/*
 * Registers SSH signing keys to users and decides whether an arriving signature is accepted. A key
 * is parsed and checked for use before it is stored with its fingerprint, and that fingerprint
 * later links a signature to its row in signing_keys. Verification first compares what the
 * signature says about itself with the request and that table, and only then checks it against the
 * texts. Both lookups ignore revoked rows.
 */
#include "server/land/signing.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "server/db/rows.h"

namespace trov::ops {

namespace {

ApiError rejected(std::string reason, std::optional<std::string> hint = {}) {
  return db::bad_request(fmt::format("signature rejected: {}", reason), std::move(hint));
}

}  // namespace

db::ApiResult<ParsedPublicKey> parse_ssh_public_key(std::string_view text) {
  auto key = object::parse_openssh_public_key(text);
  if (!key)
    return std::unexpected(db::bad_request(fmt::format("not an OpenSSH public key: {}", key.error().text()),
                                           "pass the .pub file, e.g. ~/.ssh/id_ed25519.pub"));
  if (auto usable = object::check_signing_key(*key); !usable)
    return std::unexpected(
        db::bad_request(fmt::format("this key cannot sign here: {}", usable.error().text()),
                        "make an Ed25519 key with `ssh-keygen -t ed25519` and pass its .pub file"));
  ParsedPublicKey out;
  // Fingerprint and algorithm are read before the key is moved into the result.
  out.fingerprint = key->fingerprint();
  out.algorithm = key->algorithm;
  out.key = std::move(*key);
  return out;
}

db::ApiResult<RegisteredKey> add_signing_key(sql::Conn& conn, int64_t user_id, std::string_view public_key,
                                             std::string_view label, const std::optional<std::string>& persona) {
  ParsedPublicKey parsed = TROV_TRY(parse_ssh_public_key(public_key));
  // A revoked row does not match, so a key can be registered again after it was revoked. Another
  // user's row does not match either.
  auto existing = TROV_TRY(db::api(db::optional_row(sql::query_row(
      conn, "SELECT id FROM signing_keys WHERE user_id = ?1 AND fingerprint = ?2 AND revoked = 0",
      {user_id, parsed.fingerprint}, sql::decode_i64))));
  if (existing)
    return std::unexpected(
        db::refusal(409, "exists", fmt::format("key {} is already registered", parsed.fingerprint)));
  std::string stored_label = label.empty() ? parsed.key.comment : std::string(label);
  // A null persona leaves the key open to whichever persona the user acts as, because
  // verify_ssh_signature then skips its persona test.
  int64_t id = TROV_TRY(db::api(sql::query_row(
      conn,
      "INSERT INTO signing_keys (user_id, persona, public_key, fingerprint, algorithm, label, created_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7) RETURNING id",
      {user_id, persona ? sql::Value::text(*persona) : sql::Value::null(), parsed.key.to_openssh_line(),
       parsed.fingerprint, parsed.algorithm, stored_label, format_now_rfc3339()},
      sql::decode_i64)));
  return RegisteredKey{id, std::move(parsed)};
}

db::ApiResult<std::string> verify_ssh_signature(sql::Conn& conn, int64_t user_id, std::string_view persona,
                                                std::string_view ns, std::span<const std::string> texts,
                                                std::string_view signature) {
  auto sig = object::parse_ssh_signature(signature);
  if (!sig) return std::unexpected(rejected(sig.error().text()));
  // A signature made for another namespace is refused here even when its key is registered.
  if (sig->sig_namespace != ns)
    return std::unexpected(rejected(fmt::format("namespace is {}, expected {}", sig->sig_namespace, ns)));
  std::string fingerprint = sig->fingerprint();
  // Two levels of optional: the outer one is empty when no unrevoked row matches, the inner one
  // when the row has no persona.
  auto bound = TROV_TRY(db::api(db::optional_row(sql::query_row(
      conn, "SELECT persona FROM signing_keys WHERE user_id = ?1 AND fingerprint = ?2 AND revoked = 0",
      {user_id, fingerprint}, sql::decode_opt_text))));
  if (!bound)
    return std::unexpected(rejected(fmt::format("key {} is not registered to you", fingerprint),
                                    "register it with `trov key add <key.pub>`"));
  if (*bound && **bound != persona)
    return std::unexpected(
        rejected(fmt::format("key {} is registered for persona {}, not {}", fingerprint, **bound, persona)));
  // Up to here only the signature's own claims were compared. This call ties them to one of the
  // texts, and the fingerprint it gives is the one returned.
  auto fp = object::verify_any_payload(ns, texts, signature);
  if (!fp) return std::unexpected(rejected(fp.error().text()));
  return *fp;
}

}  // namespace trov::ops
