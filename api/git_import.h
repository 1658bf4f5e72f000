#pragma once

// Git import records.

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

// The state of one bundle upload and of the import that follows it..
struct BundleImport {
  std::string id;
  uint64_t size = 0;
  uint64_t received = 0;
  std::string state;
  std::string stage;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t merged = 0;
  uint64_t skipped_submodules = 0;
  uint64_t seq = 0;
  std::optional<std::string> error;
  bool operator==(const BundleImport&) const = default;
};

// The answer to a subtree import..
struct ImportSubtreeResult {
  uint64_t seq = 0;
  Hash tree;
  std::string commit;
  std::string url;
  std::string into;
  uint64_t files = 0;
  bool already = false;
  bool operator==(const ImportSubtreeResult&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<BundleImport>);
const json::RecordDesc& json_record(std::type_identity<ImportSubtreeResult>);

}  // namespace trov::api
