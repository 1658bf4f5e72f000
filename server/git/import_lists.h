#pragma once

// Lists of the git import: the files a commit changes, the object names it
// writes as text, and the text of an object that a bundle lacks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/file_change.h"

namespace trov::gitimport {

// A git object name (SHA-1).
using GitId = std::array<uint8_t, 20>;
// Path -> the file there (absent when the path has no file), in path order.
using PathMap = std::map<std::string, std::optional<FileRef>>;

// One FileChange per path of `new_map` whose file differs from `old_map`'s
// (blob, exec and link compared; the graph is not), in path order. A path
// missing from `old_map` had no file.
std::vector<FileChange> changed_files(const PathMap& new_map, const PathMap& old_map);

// 40 lower-case hex digits per id after the first `skip` ids.
std::vector<std::string> git_id_texts(std::span<const GitId> ids, size_t skip);
std::vector<std::string> all_git_id_texts(std::span<const GitId> ids);

// An object read from a bundle that its object index does not hold.
std::string bundle_missing_object(const GitId& id);

}  // namespace trov::gitimport
