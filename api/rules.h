#pragma once

// A project's rules: what a changeset needs before it lands, who owns which
// paths, protected refs, what named refs require, and whether the project is
// public. Every field has a default, so `{}` (and `[]`) is "no rules". The
// same form is stored in projects.rules, carried in ProjectInfo, recorded
// with the "rules.set" event and exported in the manifest's project record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/shared_records.h"

namespace trov::api {

using records::PathOwner;
using records::PathRule;

// What a named ref requires before it may point at a revision, and whether
// it moves forward by itself once those checks pass.
struct RefRule {
  std::string name;
  std::vector<std::string> require;
  bool advance = false;
  bool operator==(const RefRule&) const = default;
};

struct ProjectRules {
  std::vector<std::string> required_attestations;
  std::vector<PathOwner> path_owners;
  std::vector<std::string> protected_refs;
  bool shared_to_land = false;
  std::optional<std::string> ready_namespace;
  bool public_ = false;  // `public`
  uint32_t approvals = 0;
  std::vector<PathRule> path_rules;
  bool signed_attestations = false;
  std::vector<RefRule> ref_rules;
  bool operator==(const ProjectRules&) const = default;
};

// The project record of an export's manifest, as an import reads it.
struct ExportedProject {
  std::string name;
  std::string description;
  std::string created_at;
  ProjectRules rules;
  bool operator==(const ExportedProject&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<RefRule>);
const json::RecordDesc& json_record(std::type_identity<ProjectRules>);
const json::RecordDesc& json_record(std::type_identity<ExportedProject>);

}  // namespace trov::api
