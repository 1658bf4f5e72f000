#pragma once

// Attestations: a signed-in user records that a check of some kind passed or
// failed on one version of a changeset, or on every changeset of a topic at
// once; `approve` is an approval. The access check by kind and the texts a
// signature may cover are shared with the web pages.

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "api/bodies.h"
#include "api/changeset.h"
#include "api/topic.h"
#include "core/hash.h"
#include "core/uuid.h"
#include "server/api/error.h"
#include "server/db/caller.h"
#include "server/db/changesets.h"
#include "server/sql/conn.h"

namespace trov::api {

// What attesting needs of the signing keys, the land queue and the changeset
// answers. Until they are installed, attestations are not taken.
struct AttestationServices {
  // The fingerprint of the caller's key (for their user and persona) whose
  // signature in namespace "trov-attestation" verifies over one of `texts`.
  std::function<std::expected<std::string, ApiError>(sql::Conn&, const db::Caller&, std::string_view signature,
                                                     std::span<const std::string> texts)>
      verify_signature;
  // Lands what the project's queue now allows; its outcome is not the
  // attester's concern.
  std::function<void(sql::Conn&, int64_t project_id)> process_land_queue;
  // The changeset as answered after an attestation: its current projection
  // with its attestations and the stored hash of its current version.
  std::function<std::expected<ChangesetInfo, ApiError>(sql::Conn&, const db::Caller&, const db::ProjectAccess&,
                                                       const db::ChangesetRow&)>
      changeset_answer;
};
void set_attestation_services(AttestationServices services);

// `approve` needs the approve ability (a path owner passes too); every other
// kind the check ability. A moving or moved project refuses both.
std::expected<db::ProjectAccess, ApiError> project_for_attestation(sql::Conn& conn, const db::Caller& caller,
                                                                   std::string_view project, std::string_view kind);

// The v3, v2 and v1 texts, in that order; a signature over any one counts.
std::array<std::string, 3> attestation_texts(std::string_view project, const Uuid& changeset, uint32_t version,
                                             const Hash& content, std::string_view kind, bool passed,
                                             std::string_view title, std::string_view details);

std::expected<ChangesetInfo, ApiError> attest_changeset(sql::Conn& conn, const db::Caller& caller,
                                                        std::string_view project, std::string_view changeset,
                                                        const AddAttestation& body);
std::expected<TopicInfo, ApiError> attest_topic(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                std::string_view topic, const AddTopicAttestation& body);

}  // namespace trov::api
