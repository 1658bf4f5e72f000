/*
 * Holds a file map as one string of joined paths and an array of entries that point into it by
 * offset and length. Entries keep the order in which they were appended, which must be path order:
 * same_as and changes_to walk them beside a FileMap in one pass, without searching.
 */
#include "lib/worktree/stored_base.h"

namespace trov::worktree {

StoredBase::StoredBase(const FileMap& map) {
  entries_.reserve(map.size());
  for (const auto& [path, ref] : map) append(path, ref);
}

void StoredBase::append(std::string_view path, const FileRef& ref) {
  // The offset is the buffer's length before the path is added, so the entry must be made first.
  entries_.push_back(
      Entry{static_cast<uint32_t>(paths_.size()), static_cast<uint32_t>(path.size()), ref.blob, ref.exec, ref.link});
  paths_.append(path);
}

void StoredBase::clear() {
  paths_.clear();
  entries_.clear();
}

bool StoredBase::same_as(const FileMap& map) const {
  if (map.size() != entries_.size()) return false;
  auto e = entries_.begin();
  for (const auto& [p, ref] : map) {
    if (path(*e) != p || !same(*e, ref)) return false;
    ++e;
  }
  return true;
}

ChangeMap StoredBase::changes_to(const FileMap& map) const {
  ChangeMap out;
  auto e = entries_.begin();
  auto m = map.begin();
  while (e != entries_.end() || m != map.end()) {
    // A side that has run out compares as greater, which drains the other. Stored a, b against b,
    // c gives a as a removal, b only if it differs, and c as new.
    int c = e == entries_.end() ? 1 : m == map.end() ? -1 : path(*e).compare(m->first);
    if (c < 0) {
      out.emplace_hint(out.end(), std::string(path(*e)), std::nullopt);
      ++e;
    } else if (c > 0) {
      out.emplace_hint(out.end(), m->first, m->second);
      ++m;
    } else {
      if (!same(*e, m->second)) out.emplace_hint(out.end(), m->first, m->second);
      ++e;
      ++m;
    }
  }
  return out;
}

}  // namespace trov::worktree
