/*
 * Builds the git import's lists: the files that differ between two path maps, and git ids as hex
 * text, with git_hex behind both the id lists and the missing-object message.
 */
#include "server/git/import_lists.h"

#include <fmt/format.h>

namespace trov::gitimport {
namespace {

// Two absent files are equal; a present and an absent one differ.
bool same_file(const std::optional<FileRef>& a, const std::optional<FileRef>& b) {
  if (!a || !b) return !a && !b;
  return a->same_content(*b);
}

std::string git_hex(const GitId& id) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint8_t b : id) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

}  // namespace

std::vector<FileChange> changed_files(const PathMap& new_map, const PathMap& old_map) {
  std::vector<FileChange> out;
  // Only new_map is walked, so a path found in old_map alone gives no entry; a deletion has to
  // appear in new_map as nullopt.
  for (const auto& [path, now] : new_map) {
    auto it = old_map.find(path);
    const std::optional<FileRef> before = it == old_map.end() ? std::nullopt : it->second;
    if (same_file(before, now)) continue;
    out.push_back(FileChange{path, before, now, std::nullopt, {}});
  }
  return out;
}

std::vector<std::string> git_id_texts(std::span<const GitId> ids, size_t skip) {
  std::vector<std::string> out;
  for (size_t i = skip; i < ids.size(); ++i) out.push_back(git_hex(ids[i]));
  return out;
}

std::vector<std::string> all_git_id_texts(std::span<const GitId> ids) { return git_id_texts(ids, 0); }

std::string bundle_missing_object(const GitId& id) { return fmt::format("the bundle has no object {}", git_hex(id)); }

}  // namespace trov::gitimport
