#pragma once

// Refs, signed tags and revision attestations of a project's mainline.
//
// A ref of kind `ref` moves; a `tag` is set once, never moves and may carry
// an SSH signature over its tag text. `tip` is the newest revision and is
// never stored. Project rules protect refs (only project admins move or
// delete them) and attach ref rules: attestation kinds that must pass on a
// revision before the ref may point at it, and refs that advance by
// themselves once a revision passes.
//
// Every operation runs on the caller's connection and writes rows only
// through log records; on PostgreSQL the caller's transaction holds it all.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/attest.h"
#include "api/bodies.h"
#include "api/changeset.h"
#include "api/mainline.h"
#include "api/rules.h"
#include "core/hash.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/land/attestations.h"
#include "server/sql/conn.h"

namespace trov::refs {

using db::ApiResult;

// What writing a ref stores. `signature` and `key_fingerprint` only on tags,
// already accepted by ops::verify_ssh_signature.
struct RefUpdate {
  std::optional<std::string> signature;
  std::optional<std::string> key_fingerprint;  // shown as `signed_by`
  std::string name;
  uint64_t seq = 0;
  Hash tree;
  bool tag = false;
  bool automatic = false;  // a ref rule advanced it
  bool reset = false;      // a reset moved it
};
// The mainline operations call the same record a target.
using RefTarget = RefUpdate;

// The outcome of checking a stored signature again when it is shown.
using SignatureCheck = ops::SignatureStatus;

// One ref of the revision and history pages, tags with their signature
// checked again.
struct CheckedRef {
  std::string name;
  uint64_t seq = 0;
  std::string user;
  std::string created_at;
  std::optional<std::string> signed_by;
  bool tag = false;
  SignatureCheck check;
};

struct CheckedRevisionAttestation {
  api::RevisionAttestation attestation;
  SignatureCheck check;
};

// The row of the ref lookups from column k on: name, kind, seq, tree, user
// name, created_at, signature, key fingerprint, legacy tree.
sql::DbResult<api::RefInfo> read_ref_row(const sql::Row& r, size_t k = 0);
ApiResult<std::optional<api::RefInfo>> find_ref(sql::Conn& conn, int64_t project_id, std::string_view name);

// Sets a ref or makes a tag after the project's checks: `tip`, protected
// refs, tags never moving, abandoned revisions and ref rules (a project
// admin may force a rule whose checks have not passed). The caller has
// checked the name, resolved seq and tree and accepted any signature.
ApiResult<api::RefInfo> set_ref(sql::Conn& conn, const db::ProjectAccess& access, const db::Caller& caller,
                                std::string_view name, const RefUpdate& update, bool force);
// Writes without checks and records "ref.set".
ApiResult<api::RefInfo> write_ref(sql::Conn& conn, const db::Caller& caller, int64_t project_id,
                                  const RefUpdate& update);
// Deletes a ref; protected refs and tags only by project admins.
ApiResult<api::RefInfo> delete_ref(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                   std::string_view name);
// Every ref of the project, all `ref`s before all `tag`s, each by name.
ApiResult<std::vector<api::RefInfo>> list_ref_infos(sql::Conn& conn, int64_t project_id);
// The same refs with the signature of each tag checked again.
ApiResult<std::vector<CheckedRef>> refs_at_revision(sql::Conn& conn, int64_t project_id, std::string_view project);

// The rule's required kinds that the revision has not passed (the newest
// attestation of the kind decides; under signed rules only signed ones count).
ApiResult<std::vector<std::string>> missing_checks(sql::Conn& conn, int64_t project_id,
                                                   const api::ProjectRules& rules, const api::RefRule& rule,
                                                   uint64_t seq);
// Moves every advancing ref whose checks now pass on seq (and that is not a
// tag nor already at seq or later) to it; gives the names moved.
ApiResult<std::vector<std::string>> advance_refs(sql::Conn& conn, const db::Caller& caller,
                                                 const db::ProjectAccess& access, uint64_t seq, const Hash& tree);

// The texts a revision attestation's signature may cover: v3, v2, v1.
std::array<std::string, 3> revision_payloads(std::string_view project, uint64_t seq, const Hash& tree,
                                             std::string_view kind, bool passed, std::string_view title,
                                             const Hash& details_digest);

// Records an attestation of revision seq (signature accepted first), its
// "revision.attestation" event, and the refs it advances. The caller has
// refused revisions still reserved for git history being imported.
ApiResult<api::RevisionChecks> add_revision_attestation(sql::Conn& conn, const db::Caller& caller,
                                                        const db::ProjectAccess& access, uint64_t seq,
                                                        const api::AddRevisionAttestation& body);
ApiResult<api::AttestationText> get_revision_attestation(sql::Conn& conn, int64_t project_id, uint64_t seq,
                                                         int64_t id);
// In recording order; a revision without attestations (or without a
// revision) gives an empty list.
ApiResult<std::vector<api::RevisionAttestation>> list_revision_attestations(sql::Conn& conn, int64_t project_id,
                                                                            uint64_t seq);
// The same with every signature checked again.
ApiResult<std::vector<CheckedRevisionAttestation>> list_verified_revision_attestations(sql::Conn& conn,
                                                                                       int64_t project_id,
                                                                                       std::string_view project,
                                                                                       uint64_t seq);

}  // namespace trov::refs
