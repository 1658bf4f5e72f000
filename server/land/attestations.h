#pragma once

// Reading attestations back: plain listings, one attestation's details, and
// listings in which each signature is checked against the content of the
// version it speaks for and the attester's registered keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/uuid.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

struct Attestation {
  int64_t id = 0;
  std::string kind;
  bool passed = false;
  std::string title;
  std::string note;
  int64_t details_bytes = 0;
  std::optional<Hash> details_sha256;
  uint32_t version = 0;
  std::string user;
  std::string persona;
  std::string created_at;
  std::optional<std::string> signed_by;
  std::optional<Uuid> topic;
};

struct AttestationText {
  int64_t id = 0;
  std::string kind;
  bool passed = false;
  std::string title;
  std::string details;
  Hash details_sha256;
};

struct SignatureStatus {
  enum class Kind { Unsigned, Verified, Failed } kind = Kind::Unsigned;
  std::string reason;  // Failed only
};

struct VerifiedAttestation {
  Attestation attestation;
  SignatureStatus status;
};

struct SigningKey {
  std::string public_key, fingerprint, algorithm, label;
  std::optional<std::string> persona;
  std::string created_at;
  bool revoked = false;
};

db::ApiResult<std::vector<Attestation>> list_attestations(sql::Conn& conn, const Uuid& changeset);
db::ApiResult<std::vector<VerifiedAttestation>> list_verified_attestations(sql::Conn& conn, std::string_view project,
                                                                           const Uuid& changeset);
db::ApiResult<AttestationText> get_attestation_details(sql::Conn& conn, const Uuid& changeset, int64_t id);
db::ApiResult<std::optional<SigningKey>> find_signing_key(sql::Conn& conn, int64_t user_id, std::string_view fingerprint);
db::ApiResult<SignatureStatus> verify_attestation_signature(sql::Conn& conn, std::string_view project,
                                                            const Uuid& changeset, const Attestation& a,
                                                            const std::optional<std::string>& signature,
                                                            int64_t user_id, const std::optional<Hash>& content);

}  // namespace trov::ops
