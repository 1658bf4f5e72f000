#pragma once

// The API root's answer and the recorded move of a project.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// Answer of GET "/api/v1".
struct ServerInfo {
  std::string name;
  std::string version;
  std::string api;
  uint32_t encoding = 1;  // a server that does not say stores encoding 1
  bool operator==(const ServerInfo&) const = default;
};

// The recorded move of a project.
struct ProjectMove {
  std::string state;
  std::string server;
  std::string project;
  bool operator==(const ProjectMove&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ServerInfo>);
const json::RecordDesc& json_record(std::type_identity<ProjectMove>);

}  // namespace trov::api
