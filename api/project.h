#pragma once

// The client's records of a project as the first sync of a folder uses
// them: the project, the body that creates one, and how far an import
// from git got.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace trov::api {

struct ProjectInfo {
  std::string name;
  uint64_t tip = 0;  // 0: no revision yet
};

struct CreateProject {
  std::string name;
  std::string description;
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

json::Value serialize_create_project(const CreateProject& p);
// None when a field is missing or of the wrong kind.
std::optional<ProjectInfo> read_project_info(const json::Value& v);
std::optional<ImportStatus> read_import_status(const json::Value& v);

}  // namespace trov::api
