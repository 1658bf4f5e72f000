#pragma once

// What `trov show` shows: a changeset (with its versions), a mainline
// revision (with its refs, attestations and changes) or a comparison (two
// versions of a changeset, or a range of mainline revisions).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/file_change.h"
#include "core/json.h"
#include "api/changeset.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::api {

struct ShowChangeset {
  ChangesetInfo changeset;
  std::vector<VersionInfo> versions;
  std::optional<std::string> diff;
};

struct ShowRevision {
  client::LogEntry entry;
  std::string project;
  std::vector<FileChange> changes;
  std::vector<RevisionAttestation> attestations;
  std::vector<std::string> refs;
  std::optional<std::string> diff;
};

struct ShowComparison {
  std::string label;
  std::optional<Uuid> id;
  std::optional<std::string> title;  // only for two versions of a changeset
  uint32_t from = 0;
  uint32_t to = 0;
  std::vector<FileChange> changes;
  std::optional<std::pair<uint64_t, uint64_t>> bases;  // when the versions build on different revisions
  std::optional<std::string> diff;
};

// A revision attestation with the client's check of its signature, as
// `show` prints it: the wire record's keys, then `verified` (null for an
// unsigned one) and `covers_text` (only when true).
json::Value serialize_verified_revision_attestation(const RevisionAttestation& a);

using ShowResult = std::variant<ShowChangeset, ShowRevision, ShowComparison>;

}  // namespace trov::api

namespace trov::changesets {

// Reads what a revision text names from the local store and the server.
client::Result<api::ShowResult> show(const ctx::Ctx& ctx, std::string_view rev, std::optional<uint32_t> version,
                                     bool diff);

// Checks a revision attestation's signature against the texts a signer may
// have signed (newest first): `verified` is none for an unsigned one, else
// whether it verifies with the key it names; `covers_text` whether the text
// it verifies covers the title and details.
void check_signature(api::RevisionAttestation& attestation, std::string_view project, const Hash& tree);

// GET /projects/{project}/changesets/{id}/projections
client::Result<std::vector<api::ProjectionInfo>> projections(const ctx::Ctx& ctx, std::string_view id);

}  // namespace trov::changesets
