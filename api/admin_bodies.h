#pragma once

// Request bodies of project administration: projects, members, roles,
// namespaces and their grants, landing rules, moves, views, refs and
// webhooks.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// The project's description. Read by PUT /api/v1/projects/{project}.
struct UpdateProject {
  std::optional<std::string> description;
  bool operator==(const UpdateProject&) const = default;
};

// A member of the project and the member's role. Read by POST
// /api/v1/projects/{project}/members.
struct SetMember {
  std::string user;
  std::optional<std::string> role;
  bool operator==(const SetMember&) const = default;
};

// The abilities and description of a project role. Read by PUT
// /api/v1/projects/{project}/roles/{name} (the role's name is the path
// parameter).
struct SetProjectRole {
  std::vector<Ability> abilities;
  std::string description;
  bool operator==(const SetProjectRole&) const = default;
};

// One access grant of a namespace.
struct Grant {
  std::string principal;
  Role access;
  bool operator==(const Grant&) const = default;
};

// The listing flag and the grants of a namespace. Read by PUT
// /api/v1/projects/{project}/namespaces/{name}.
struct SetNamespace {
  bool listed = false;
  std::vector<Grant> grants;
  bool operator==(const SetNamespace&) const = default;
};

// The state of the project's move to another server, with the target server
// and project. Read by PUT /api/v1/projects/{project}/move.
struct MoveRequest {
  std::string state;
  std::string server;
  std::string project;
  bool operator==(const MoveRequest&) const = default;
};

// A saved view, a named set of paths. Read by PUT
// /api/v1/projects/{project}/views/{name}; the body carries the name again.
struct ViewInfo {
  std::string name;
  std::vector<std::string> paths;
  bool operator==(const ViewInfo&) const = default;
};

// Set the ref named in the path; `tag` asks for a tag. Read by PUT
// /api/v1/projects/{project}/refs/{name}.
struct SetRef {
  std::optional<uint64_t> seq;
  bool tag = false;
  std::optional<std::string> signature;
  bool force = false;
  bool operator==(const SetRef&) const = default;
};

// A new webhook of the project. Read by POST
// /api/v1/projects/{project}/webhooks.
struct AddWebhook {
  std::string url;
  std::vector<std::string> events;
  std::optional<std::string> secret;
  bool operator==(const AddWebhook&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<UpdateProject>);
const json::RecordDesc& json_record(std::type_identity<SetMember>);
const json::RecordDesc& json_record(std::type_identity<SetProjectRole>);
const json::RecordDesc& json_record(std::type_identity<Grant>);
const json::RecordDesc& json_record(std::type_identity<SetNamespace>);
const json::RecordDesc& json_record(std::type_identity<MoveRequest>);
const json::RecordDesc& json_record(std::type_identity<ViewInfo>);
const json::RecordDesc& json_record(std::type_identity<SetRef>);
const json::RecordDesc& json_record(std::type_identity<AddWebhook>);

}  // namespace trov::api
