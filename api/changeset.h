#pragma once

// The client's records of a changeset as the server answers it: the
// changeset itself with its attestations, its versions, its stored
// projections and one attestation's details, and the body of a changeset
// update. Each has its JSON record table (core/json_record.h); the tables
// write the keys the API writes.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// One attestation of a changeset version.
struct Attestation {
  int64_t id = 0;
  std::string kind;
  bool passed = false;
  std::string title;
  std::string note;
  uint64_t details_bytes = 0;
  std::optional<Hash> details_sha256;
  uint32_t version = 0;
  std::string user;
  std::string persona;
  std::string created_at;
  std::optional<std::string> signed_by;
  std::optional<Uuid> topic;
  bool operator==(const Attestation&) const = default;
};

// The server's view of one changeset.
struct ChangesetInfo {
  Uuid id;
  std::string owner;
  std::string title;
  std::string description;
  std::optional<std::string> topic;
  std::optional<Uuid> topic_id;
  std::string namespace_;  // `namespace`
  bool shared = true;
  std::string state;  // active, conflicted, landed, archived
  uint32_t version = 0;
  uint64_t base_seq = 0;
  std::vector<Conflict> conflicts;
  std::string created_at;
  std::string updated_at;
  std::optional<uint64_t> landed_seq;
  std::string persona;
  std::vector<std::string> files;
  std::vector<Uuid> conflicts_with;
  std::vector<Uuid> blocked_by;
  std::vector<Attestation> attestations;
  std::optional<std::vector<FileChange>> changes;
  std::optional<Uuid> after;
  std::optional<Hash> version_hash;
  bool queued = false;
  bool draft = false;
  std::string stack;
  std::string topic_description;
  bool operator==(const ChangesetInfo&) const = default;
};

// One version of a changeset.
struct VersionInfo {
  uint32_t version = 0;
  uint64_t base_seq = 0;
  std::string namespace_;
  std::string user;
  std::string persona;
  std::string created_at;
  std::vector<FileChange> changes;
  std::string note;
  bool operator==(const VersionInfo&) const = default;
};

// One stored projection: a version applied onto the tip of its time.
struct ProjectionInfo {
  uint32_t version = 0;
  uint64_t at_seq = 0;
  uint64_t tip_seq = 0;
  Hash record;
  bool conflicted = false;
  std::optional<uint64_t> stale_seq;
  std::string created_at;
  bool operator==(const ProjectionInfo&) const = default;
};

// One attestation with its details text.
struct AttestationText {
  int64_t id = 0;
  std::string kind;
  bool passed = false;
  std::string title;
  std::string details;
  Hash details_sha256;
  bool operator==(const AttestationText&) const = default;
};

// One attestation of a mainline revision. The wire record has the first 13
// members; `verified` (none for an unsigned one) and `covers_text` (whether
// the signature covers the title and details) are what the client found when
// it checked the signature, and are printed by the client alone
// (lib/api/show.h).
struct RevisionAttestation {
  int64_t id = 0;
  uint64_t seq = 0;
  std::string kind;
  bool passed = false;
  std::string title;
  std::string note;
  uint64_t details_bytes = 0;
  std::optional<Hash> details_sha256;
  std::string user;
  std::string persona;
  std::string created_at;
  std::optional<std::string> signed_by;
  std::optional<std::string> signature;
  std::optional<bool> verified;
  bool covers_text = false;
  bool operator==(const RevisionAttestation&) const = default;
};

// The body of a changeset update: each field given changes one setting.
struct UpdateChangeset {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> topic;
  std::optional<std::string> namespace_;
  bool history = false;
  std::optional<bool> draft;
  std::optional<std::string> stack;
  bool operator==(const UpdateChangeset&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<Attestation>);
const json::RecordDesc& json_record(std::type_identity<ChangesetInfo>);
const json::RecordDesc& json_record(std::type_identity<VersionInfo>);
const json::RecordDesc& json_record(std::type_identity<ProjectionInfo>);
const json::RecordDesc& json_record(std::type_identity<AttestationText>);
const json::RecordDesc& json_record(std::type_identity<RevisionAttestation>);
const json::RecordDesc& json_record(std::type_identity<UpdateChangeset>);

}  // namespace trov::api
