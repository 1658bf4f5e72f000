#pragma once

// Project, member, role and namespace records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/admin_bodies.h"
#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// One member of a project.
struct Member {
  std::string user;
  Role role{};
  std::string role_name;
  std::vector<Ability> abilities;
  std::optional<std::string> avatar_url;
  bool operator==(const Member&) const = default;
};

// One role of a project.
struct ProjectRole {
  std::string name;
  std::vector<Ability> abilities;
  std::string description;
  bool builtin = false;
  uint32_t members = 0;
  bool operator==(const ProjectRole&) const = default;
};

// One namespace of a project as the caller sees it.
struct NamespaceInfo {
  std::string name;
  bool personal = false;
  bool listed = false;
  std::vector<Grant> grants;
  std::optional<Role> access;
  std::optional<std::string> parent;
  bool operator==(const NamespaceInfo&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<Member>);
const json::RecordDesc& json_record(std::type_identity<ProjectRole>);
const json::RecordDesc& json_record(std::type_identity<NamespaceInfo>);

}  // namespace trov::api
