#pragma once

// Reading attestations back: plain listings, one attestation's details, and
// listings in which each signature is checked against the content of the
// version it speaks for and the attester's registered keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/changeset.h"
#include "core/hash.h"
#include "core/log_record.h"
#include "core/uuid.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

using Attestation = api::Attestation;

using AttestationText = api::AttestationText;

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

// An optional text as an object id (64 hex digits) or a topic id; anything
// else gives none.
std::optional<Hash> hash_from_text(const std::optional<std::string>& t);
std::optional<Uuid> uuid_from_text(const std::optional<std::string>& t);
// The attestation in the twelve columns from k on: kind, passed, note,
// version, user name, persona name, created_at, key_fingerprint, topic_id,
// id, details_bytes, details_sha256.
sql::DbResult<Attestation> read_attestation_row(const sql::Row& r, size_t k);

// One attestation with its details from the columns id, kind, passed, note,
// details; the digest is of the details as read.
sql::DbResult<AttestationText> read_attestation_text_row(const sql::Row& r);

// The log record of a new attestation of `target` by the caller, made now.
codec::AttestationAdded new_attestation(codec::AttestationTarget target, const db::Caller& caller,
                                        std::string_view kind, bool passed, std::string_view title,
                                        std::string_view details, const std::optional<std::string>& signature,
                                        const std::optional<std::string>& key_fingerprint);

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
