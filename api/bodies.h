#pragma once

// Request bodies of changesets, attestations and the mainline: submitting a
// changeset version, attesting a changeset, a revision or a topic, queueing,
// resetting and unlanding. (Updating a changeset, topics and landing are in
// api/changeset.h, api/topic.h and api/land.h.)

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/file_change.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

struct SubmitChangeset {
  std::optional<uint32_t> parent_version;
  uint64_t base_seq = 0;
  std::string title;
  std::string description;
  std::optional<std::string> topic;
  std::optional<std::string> namespace_;  // `namespace`
  std::vector<FileChange> changes;
  bool force = false;
  std::optional<Uuid> after;
  std::optional<bool> draft;
  std::string note;
  bool operator==(const SubmitChangeset&) const = default;
};

// An attestation of a changeset version; `note` is a second name of `title`.
struct AddAttestation {
  std::string kind;
  bool passed = false;
  std::string title;
  std::string details;
  std::optional<uint32_t> version;
  std::optional<std::string> signature;
  bool operator==(const AddAttestation&) const = default;
};

struct AddRevisionAttestation {
  std::string kind;
  bool passed = false;
  std::string title;
  std::string details;
  std::optional<std::string> signature;
  bool operator==(const AddRevisionAttestation&) const = default;
};

// One changeset, at one version, covered by a topic attestation.
struct TopicAttestVersion {
  Uuid id;
  uint32_t version = 0;
  std::optional<std::string> signature;
  bool operator==(const TopicAttestVersion&) const = default;
};

struct AddTopicAttestation {
  std::string kind;
  bool passed = false;
  std::string title;
  std::string details;
  std::vector<TopicAttestVersion> changesets;
  bool operator==(const AddTopicAttestation&) const = default;
};

struct QueueRequest {
  bool queued = false;
  bool operator==(const QueueRequest&) const = default;
};

struct ResetRequest {
  uint64_t target = 0;
  std::optional<uint64_t> expect_tip;
  bool dry_run = false;
  std::string reason;
  bool operator==(const ResetRequest&) const = default;
};

struct UnlandRequest {
  std::vector<std::string> lands;
  std::optional<uint64_t> expect_tip;
  bool dry_run = false;
  std::string reason;
  bool operator==(const UnlandRequest&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<SubmitChangeset>);
const json::RecordDesc& json_record(std::type_identity<AddAttestation>);
const json::RecordDesc& json_record(std::type_identity<AddRevisionAttestation>);
const json::RecordDesc& json_record(std::type_identity<TopicAttestVersion>);
const json::RecordDesc& json_record(std::type_identity<AddTopicAttestation>);
const json::RecordDesc& json_record(std::type_identity<QueueRequest>);
const json::RecordDesc& json_record(std::type_identity<ResetRequest>);
const json::RecordDesc& json_record(std::type_identity<UnlandRequest>);

}  // namespace trov::api
