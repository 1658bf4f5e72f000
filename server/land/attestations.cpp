/*
 * Reads attestation rows into structs, fills in the log record for a new attestation, and decides
 * whether a stored signature still holds. Both listings share one column list, and its order has
 * to match the row reader, so the two must change together. The verified listing loads the rows
 * first, fetches the content hashes once per version, and passes each row through the signature
 * check, which looks up the signer's key. A signature that doesn't hold is an ordinary result with
 * a reason; the error channel is for failed queries.
 */
#include "server/land/attestations.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/signed_text.h"
#include "core/sshsig.h"
#include "server/db/changesets.h"
#include "server/db/rows.h"

namespace trov::ops {

namespace {

// Starts after the word SELECT, so a query can put columns of its own in front and give the row
// reader a matching offset. The inner joins leave out a row whose user or persona is gone.
constexpr std::string_view COLUMNS =
    "a.kind, a.passed, a.note, a.version, u.name, p.name, a.created_at, a.key_fingerprint, a.topic_id, a.id, "
    "a.details_bytes, a.details_sha256 FROM attestations a JOIN users u ON u.id = a.user_id JOIN personas p ON p.id "
    "= a.persona_id WHERE a.changeset_id = ?1 ORDER BY a.id";

SignatureStatus failed(std::string reason) { return {SignatureStatus::Kind::Failed, std::move(reason)}; }

}  // namespace

std::optional<Hash> hash_from_text(const std::optional<std::string>& t) {
  if (!t || t->size() != 64) return std::nullopt;
  auto h = hash::parse_hex(*t);
  return h ? std::optional<Hash>(*h) : std::nullopt;
}
std::optional<Uuid> uuid_from_text(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  auto u = Uuid::parse(*t);
  return u ? std::optional<Uuid>(*u) : std::nullopt;
}

// Reads by position, so the order here must match COLUMNS. With k = 3 the kind is column 3 and the
// digest column 14. The first column that can't be read ends the function with its error.
sql::DbResult<Attestation> read_attestation_row(const sql::Row& r, size_t k) {
  Attestation a;
  a.kind = TROV_TRY(r.get_string(k));
  a.passed = TROV_TRY(r.get_bool(k + 1));
  a.note = TROV_TRY(r.get_string(k + 2));
  // One column fills both fields; the signature check builds its newest signed text from the
  // title.
  a.title = a.note;
  a.version = TROV_TRY(r.get_u32(k + 3));
  a.user = TROV_TRY(r.get_string(k + 4));
  a.persona = TROV_TRY(r.get_string(k + 5));
  a.created_at = TROV_TRY(r.get_string(k + 6));
  a.signed_by = TROV_TRY(r.get_opt_string(k + 7));
  a.topic = uuid_from_text(TROV_TRY(r.get_opt_string(k + 8)));
  a.id = TROV_TRY(r.get_i64(k + 9));
  // A null or negative size becomes 0, since casting -1 to unsigned would give an enormous size.
  a.details_bytes = uint64_t(std::max<int64_t>(0, TROV_TRY(r.get_opt_i64(k + 10)).value_or(0)));
  a.details_sha256 = hash_from_text(TROV_TRY(r.get_opt_string(k + 11)));
  return a;
}


sql::DbResult<AttestationText> read_attestation_text_row(const sql::Row& r) {
  AttestationText t;
  t.id = TROV_TRY(r.get_i64(0));
  t.kind = TROV_TRY(r.get_string(1));
  t.passed = TROV_TRY(r.get_bool(2));
  t.title = TROV_TRY(r.get_string(3));
  t.details = TROV_TRY(r.get_opt_string(4)).value_or("");
  // Null details became empty text just above, so their digest is that of zero bytes, the same
  // value the signature check falls back on.
  t.details_sha256 = hash::sha256(t.details);
  return t;
}

// Fills in the record without touching the database. The title goes into the field called note,
// and the creation time is read from the clock here, so it is the time of this call and not of the
// later write.
codec::AttestationAdded new_attestation(codec::AttestationTarget target, const db::Caller& caller,
                                        std::string_view kind, bool passed, std::string_view title,
                                        std::string_view details, const std::optional<std::string>& signature,
                                        const std::optional<std::string>& key_fingerprint) {
  codec::AttestationAdded rec;
  rec.target = std::move(target);
  rec.kind = std::string(kind);
  rec.user_id = caller.user_id;
  rec.persona_id = caller.persona_id;
  rec.passed = passed;
  rec.note = std::string(title);
  rec.signature = signature;
  rec.key_fingerprint = key_fingerprint;
  rec.created_at = format_now_rfc3339();
  rec.details = std::string(details);
  return rec;
}

db::ApiResult<std::vector<Attestation>> list_attestations(sql::Conn& conn, const Uuid& changeset) {
  return db::api(db::query_all<Attestation>(conn, "SELECT " + std::string(COLUMNS), changeset.to_string(),
                                            [](const sql::Row& r) { return read_attestation_row(r, 0); }));
}

db::ApiResult<AttestationText> get_attestation_details(sql::Conn& conn, const Uuid& changeset, int64_t id) {
  auto r = sql::query_row(conn, "SELECT id, kind, passed, note, details FROM attestations WHERE changeset_id = ?1 AND id = ?2",
                          {changeset.to_string(), id}, read_attestation_text_row);
  if (!r) {
    // The query matches the changeset as well as the id, so an attestation of another changeset
    // gets the same 404 as an id that doesn't exist.
    if (r.error().kind() == sql::DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(db::refusal(404, "not_found", fmt::format("no attestation {} on that changeset", id)));
    return std::unexpected(db::internal(std::move(r).error()));
  }
  return *r;
}

// Returns at most one key. Sorting on revoked first puts a live key ahead of a revoked one with
// the same fingerprint, and the highest id wins among equals: of row 3, live, and row 7, revoked,
// row 3 is chosen. A revoked key still comes back when no live one matches, so the caller has to
// look at the flag.
db::ApiResult<std::optional<SigningKey>> find_signing_key(sql::Conn& conn, int64_t user_id, std::string_view fingerprint) {
  auto keys = TROV_TRY(db::api(db::query_all<SigningKey>(
      conn,
      "SELECT public_key, fingerprint, algorithm, label, persona, created_at, revoked FROM signing_keys WHERE user_id = "
      "?1 AND fingerprint = ?2 ORDER BY revoked, id DESC LIMIT 1",
      {user_id, std::string(fingerprint)}, [](const sql::Row& r) -> sql::DbResult<SigningKey> {
        return SigningKey{TROV_TRY(r.get_string(0)),     TROV_TRY(r.get_string(1)), TROV_TRY(r.get_string(2)),
                          TROV_TRY(r.get_string(3)),     TROV_TRY(r.get_opt_string(4)), TROV_TRY(r.get_string(5)),
                          TROV_TRY(r.get_bool(6))};
      })));
  if (keys.empty()) return std::optional<SigningKey>();
  return std::optional<SigningKey>(keys.front());
}

// Matches the signature against the signed texts, then its fingerprint against the recorded one,
// then looks at the key as it is registered now. A result can therefore change from verified to
// failed when the key is later revoked or removed. The first check that fails supplies the reason.
db::ApiResult<SignatureStatus> verify_attestation_signature(sql::Conn& conn, std::string_view project,
                                                            const Uuid& changeset, const Attestation& a,
                                                            const std::optional<std::string>& signature,
                                                            int64_t user_id, const std::optional<Hash>& content) {
  if (!signature) return SignatureStatus{};
  if (!content) return failed("the version it signs is gone");
  // Without a recorded digest the details count as empty, so the newest text can still be built.
  Hash digest = a.details_sha256 ? *a.details_sha256 : hash::sha256(std::string_view());
  // Signatures over any of three text forms are accepted. Only the first form takes the title and
  // the details digest, and only the last takes the project name.
  std::vector<std::string> texts{
      format_attestation_text_v3(changeset, a.version, *content, a.kind, a.passed, a.title, digest),
      format_attestation_text_v2(changeset, a.version, *content, a.kind, a.passed),
      format_attestation_text_v1(project, changeset, a.version, *content, a.kind, a.passed)};
  auto fp = object::verify_any_payload(ATTESTATION_NAMESPACE, texts, *signature);
  if (!fp) return failed("the signature does not match this version's content, verdict, title and details");
  if (!a.signed_by || *a.signed_by != *fp) return failed("signed by a different key than the one recorded");
  auto key = TROV_TRY(find_signing_key(conn, user_id, *fp));
  if (!key) return failed("the key is no longer registered to the attester");
  if (key->revoked) return failed("the key has been revoked");
  // A key with no persona serves any persona of its user; a bound key must match by name.
  if (key->persona && *key->persona != a.persona) return failed("the key is bound to another persona");
  return SignatureStatus{SignatureStatus::Kind::Verified, ""};
}

db::ApiResult<std::vector<VerifiedAttestation>> list_verified_attestations(sql::Conn& conn, std::string_view project,
                                                                           const Uuid& changeset) {
  struct Row {
    std::optional<std::string> signature;
    int64_t user_id;
    Attestation a;
  };
  // Three columns stand in front of the shared ones, so the signature is column 1, the user id
  // column 2, and the row reader starts at 3.
  auto rows = TROV_TRY(db::api(db::query_all<Row>(
      conn, "SELECT a.id, a.signature, a.user_id, " + std::string(COLUMNS), changeset.to_string(),
      [](const sql::Row& r) -> sql::DbResult<Row> {
        return Row{TROV_TRY(r.get_opt_string(1)), TROV_TRY(r.get_i64(2)), TROV_TRY(read_attestation_row(r, 3))};
      })));
  // Version number to its content hash and its legacy hash, either of which may be none. Ten
  // attestations of version 4 cost one pair of lookups instead of ten.
  std::map<uint32_t, std::pair<std::optional<Hash>, std::optional<Hash>>> contents;
  std::vector<VerifiedAttestation> out;
  for (auto& row : rows) {
    auto it = contents.find(row.a.version);
    if (it == contents.end()) {
      auto signed_id = TROV_TRY(db::api(db::version_content_hash(conn, changeset, row.a.version)));
      auto legacy_id = TROV_TRY(db::api(db::version_legacy_hash(conn, changeset, row.a.version)));
      it = contents.emplace(row.a.version, std::pair{signed_id, legacy_id}).first;
    }
    auto status = TROV_TRY(verify_attestation_signature(conn, project, changeset, row.a, row.signature, row.user_id,
                                                        it->second.first));
    // A signature may have been made over the legacy hash, so a failure is tried again with that
    // one. The second result counts only if it verifies; otherwise the reason from the first
    // attempt stands.
    if (status.kind == SignatureStatus::Kind::Failed && it->second.second) {
      auto second = TROV_TRY(verify_attestation_signature(conn, project, changeset, row.a, row.signature, row.user_id,
                                                          it->second.second));
      if (second.kind == SignatureStatus::Kind::Verified) status = second;
    }
    out.push_back({std::move(row.a), std::move(status)});
  }
  return out;
}

}  // namespace trov::ops
