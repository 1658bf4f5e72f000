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

struct GraftStatus {
  uint64_t head_seq = 0;
  uint64_t imported = 0;
  bool done = false;
};

struct ImportStatus {
  std::optional<std::string> last_commit;
  std::optional<GraftStatus> graft;
};

const json::RecordDesc& json_record(std::type_identity<ProjectInfo>);
const json::RecordDesc& json_record(std::type_identity<CreateProject>);

json::Value serialize_create_project(const CreateProject& p);
// None when a field is missing or of the wrong kind.
std::optional<ProjectInfo> read_project_info(const json::Value& v);
std::optional<ImportStatus> read_import_status(const json::Value& v);

}  // namespace trov::api
