#pragma once

// The client's records of a project as the first sync of a folder uses
// them: the project, the body that creates one, and how far an import
// from git got.

#include <cstdint>
#include <optional>
#include <string>

#include <type_traits>

#include "api/enums.h"
#include "api/rules.h"
#include "api/server_info.h"
#include "core/json.h"

namespace trov::api {

// One project as the caller sees it.
struct ProjectInfo {
  std::string name;
  std::string description;
  std::string created_at;
  uint64_t tip = 0;  // 0: no revision yet
  Role role = Role::Read;
  ProjectRules rules;
  std::optional<ProjectMove> moving;
  bool operator==(const ProjectInfo&) const = default;
};

struct CreateProject {
  std::string name;
  std::string description;
  bool operator==(const CreateProject&) const = default;
};

// The second phase of a two-phase git import.
struct GraftStatus {
  uint64_t head_seq = 0;
  std::string head_commit;
  uint64_t imported = 0;
  std::optional<std::string> last_commit;
  bool done = false;
  bool operator==(const GraftStatus&) const = default;
};

// The state of a project's git import.
struct ImportStatus {
  uint64_t seq = 0;
  std::optional<std::string> last_commit;
  uint64_t imported = 0;
  std::optional<GraftStatus> graft;
  bool operator==(const ImportStatus&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ProjectInfo>);
const json::RecordDesc& json_record(std::type_identity<CreateProject>);
const json::RecordDesc& json_record(std::type_identity<GraftStatus>);
const json::RecordDesc& json_record(std::type_identity<ImportStatus>);

json::Value serialize_create_project(const CreateProject& p);
// None when a field is missing or of the wrong kind.
std::optional<ProjectInfo> read_project_info(const json::Value& v);
std::optional<ImportStatus> read_import_status(const json::Value& v);

}  // namespace trov::api
