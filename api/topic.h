#pragma once

// The client's records of topics: a topic with its changesets in flight,
// the topics it lands after and before and the checks made on it, and the
// bodies that start and change a topic.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// A changeset of a topic, in short.
struct ChangesetRef {
  Uuid id;
  std::string title;
  std::string state;
  std::string owner;
  uint32_t version = 0;
  std::optional<Uuid> after;
  std::vector<Uuid> conflicts_with;
  std::vector<Uuid> blocked_by;
  bool operator==(const ChangesetRef&) const = default;
};

// Another topic this one lands after or before.
struct TopicDep {
  Uuid id;
  std::string name;
  uint64_t in_flight = 0;
  bool operator==(const TopicDep&) const = default;
};

struct TopicCheckRef {
  Uuid changeset;
  int64_t attestation = 0;
  bool operator==(const TopicCheckRef&) const = default;
};

struct TopicVersion {
  Uuid id;
  uint32_t version = 0;
  bool operator==(const TopicVersion&) const = default;
};

// A check made on the whole topic.
struct TopicCheck {
  std::string kind;
  bool passed = false;
  std::string title;
  uint64_t details_bytes = 0;
  std::optional<TopicCheckRef> attestation;
  std::string user;
  std::string persona;
  std::string created_at;
  std::optional<std::string> signed_by;
  std::vector<TopicVersion> changesets;
  bool current = false;
  bool operator==(const TopicCheck&) const = default;
};

struct TopicInfo {
  Uuid id;
  std::string name;
  std::string description;
  bool land_together = true;
  std::vector<ChangesetRef> changesets;
  std::vector<TopicDep> after;
  std::vector<TopicDep> before;
  std::vector<TopicCheck> checks;
  bool operator==(const TopicInfo&) const = default;
};

struct NewTopic {
  std::string name;
  std::string description;
  std::optional<bool> land_together;
  bool operator==(const NewTopic&) const = default;
};

// Fields left unset change nothing.
struct SetTopic {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> land_together;
  std::vector<std::string> after;
  std::vector<std::string> not_after;
  bool operator==(const SetTopic&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ChangesetRef>);
const json::RecordDesc& json_record(std::type_identity<TopicDep>);
const json::RecordDesc& json_record(std::type_identity<TopicCheckRef>);
const json::RecordDesc& json_record(std::type_identity<TopicVersion>);
const json::RecordDesc& json_record(std::type_identity<TopicCheck>);
const json::RecordDesc& json_record(std::type_identity<TopicInfo>);
const json::RecordDesc& json_record(std::type_identity<NewTopic>);
const json::RecordDesc& json_record(std::type_identity<SetTopic>);

}  // namespace trov::api
