/*
 * Provides the signature check and the land queue run that attestations call through
 * api::AttestationServices. install_attestation_services hands both over. The caller's keys are
 * queried anew at each check, so a key marked revoked no longer counts at the next one.
 */
#include "server/ops/attestation_services.h"

#include <fmt/format.h>

#include "core/signed_text.h"
#include "core/sshsig.h"
#include "server/api/attest.h"
#include "server/db/rows.h"
#include "server/land/land.h"

namespace trov::ops {

namespace {

// The fingerprint of the caller's unrevoked key, not bound to another
// persona, whose signature in the attestation namespace covers one of the
// texts.
std::expected<std::string, ApiError> verify_with_keys(sql::Conn& conn, const db::Caller& caller,
                                                      std::string_view signature, std::span<const std::string> texts) {
  // A key with no persona serves whichever one the caller acts as. If ?2 is null, the SQL
  // comparison is not true for any row, and only such unbound keys remain.
  auto keys = TROV_TRY(db::api(db::query_all<std::string>(
      conn,
      "SELECT fingerprint FROM signing_keys WHERE user_id = ?1 AND revoked = 0 AND (persona IS NULL OR persona = ?2)",
      {caller.user_id, caller.persona}, [](const sql::Row& r) { return r.get_string(0); })));
  object::AllowedKeys allowed;
  for (auto& k : keys) allowed.add_fingerprint(std::move(k));
  auto fp = object::verify_any_payload_by(allowed, ATTESTATION_NAMESPACE, texts, signature);
  if (!fp) return std::unexpected(db::bad_request(fmt::format("signature rejected: {}", fp.error().display())));
  return std::move(*fp);
}

}  // namespace

void install_attestation_services() {
  api::AttestationServices s;
  s.verify_signature = verify_with_keys;
  // The result of the attempt is discarded, so an error from the queue does not reach the caller
  // of this hook.
  s.process_land_queue = [](sql::Conn& conn, int64_t project_id) {
    (void)conn.attempt([&] { return process_land_queue(conn, project_id); });
  };
  api::set_attestation_services(std::move(s));
}

}  // namespace trov::ops
