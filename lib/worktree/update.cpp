#include "lib/worktree/update.h"

#include <fmt/format.h>

#include "core/merge.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/journal.h"
#include "lib/worktree/paths.h"

namespace trov::worktree {

namespace {

client::Error at(std::error_code code, std::string_view what, std::string_view path) {
  return client::Error::io(code).context(fmt::format("{} {}", what, path));
}

// Opens the parent of the path, creating the directories on the way.
client::Result<ParentDir> parent_for_write(const std::filesystem::path& root, std::string_view path,
                                           const std::vector<std::string_view>& parts) {
  auto parent = open_parent(root, parts, true);
  if (!parent) return std::unexpected(at(parent.error(), "creating directory for", path));
  return std::move(*parent);
}

// Clears the name for a new file or link: a link or any non-directory is
// removed (only links when `links_only`); a directory is in the way.
client::Result<void> clear_name(const ParentDir& p, std::string_view path, bool links_only) {
  auto st = p.dir.stat(p.name);
  if (!st) return {};
  if (st->kind == platform::EntryKind::Dir) {
    return std::unexpected(client::Error::other(fmt::format("cannot write {}: a directory is in the way", path)));
  }
  if (links_only && st->kind != platform::EntryKind::Link) return {};
  if (auto u = p.dir.unlink(p.name); !u) return std::unexpected(at(u.error(), "removing", path));
  return {};
}

client::Result<Bytes> blob_bytes(const Store& store, const Hash& id) {
  auto b = store.get_blob(id);
  if (!b) return std::unexpected(client::Error(std::move(b).error()));
  return std::move(*b);
}

}  // namespace

client::Result<void> write_file(const std::filesystem::path& root, std::string_view path, BytesView bytes, bool exec) {
  auto parts = TROV_TRY(checked_components(path));
  auto parent = TROV_TRY(parent_for_write(root, path, parts));
  TROV_TRY(clear_name(parent, path, true));
  if (auto w = parent.dir.write_file(parent.name, bytes, exec); !w) {
    if (w.error() == std::errc::is_a_directory) {
      return std::unexpected(client::Error::other(fmt::format("cannot write {}: a directory is in the way", path)));
    }
    return std::unexpected(at(w.error(), "writing", path));
  }
  return {};
}

void note_written(Worktree& wt, std::string_view path, const FileRef& ref) {
  auto parts = checked_components(path);
  if (!parts) return;
  auto parent = open_parent(wt.root, *parts, false);
  if (!parent) return;
  auto st = parent->dir.stat(parent->name);
  if (!st) return;
  wt.index[std::string(path)] = IndexEntry{ref.blob, st->size, st->mtime_ns, st->exec && !ref.link, ref.link};
}

client::Result<void> apply_path(Worktree& wt, const Store& store, std::string_view path,
                                const std::optional<FileRef>& target) {
  auto parts = TROV_TRY(checked_components(path));
  if (!target) {
    auto parent = open_parent(wt.root, parts, false);
    if (parent) {
      if (auto u = parent->dir.unlink(parent->name); !u && u.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(at(u.error(), "removing", path));
      }
    } else if (!is_absent(parent.error())) {
      return std::unexpected(at(parent.error(), "removing", path));
    }
    wt.index.erase(std::string(path));
    // Emptied parents go, up to (not including) the root.
    for (size_t k = parts.size() - 1; k >= 1; --k) {
      std::vector<std::string_view> upto(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(k));
      auto dir = open_parent(wt.root, upto, false);
      if (!dir || !dir->dir.rmdir(dir->name)) break;
    }
    return {};
  }
  Bytes bytes = TROV_TRY(blob_bytes(store, target->blob));
  if (target->link) {
    auto parent = TROV_TRY(parent_for_write(wt.root, path, parts));
    TROV_TRY(clear_name(parent, path, false));
    if (auto s = parent.dir.symlink(parent.name, bytes); !s) return std::unexpected(at(s.error(), "writing", path));
  } else {
    TROV_TRY(write_file(wt.root, path, bytes, target->exec));
  }
  note_written(wt, path, *target);
  return {};
}

namespace {

// Whether a save now would leave worktree.json and applied.json as they are.
bool saved_as_is(const Worktree& wt) {
  if (!wt.applied_on_disk || applied_digest(wt.applied) != *wt.applied_on_disk) return false;
  auto on_disk = platform::read_file(state_path(wt.root).string());
  return on_disk && *on_disk == state_json(wt.state);
}

}  // namespace

client::Result<UpdateResult> update_files(Worktree& wt, const Store& store, const FileMap& working,
                                          const FileMap& old_tree, const FileMap& new_tree,
                                          std::string_view theirs_label) {
  auto lookup = [](const FileMap& m, const std::string& p) -> std::optional<FileRef> {
    auto it = m.find(p);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> removals, writes;
  {
    // Both trees in path order: one pass over the two.
    auto o = old_tree.begin(), n = new_tree.begin();
    while (o != old_tree.end() || n != new_tree.end()) {
      if (n == new_tree.end() || (o != old_tree.end() && o->first < n->first)) {
        removals.push_back((o++)->first);
      } else if (o == old_tree.end() || n->first < o->first) {
        writes.push_back((n++)->first);
      } else {
        if (!o->second.same_content(n->second)) writes.push_back(n->first);
        ++o;
        ++n;
      }
    }
  }
  // Every path is checked before any file is touched.
  for (const auto* list : {&removals, &writes}) {
    for (const auto& p : *list) TROV_TRY(checked_components(p));
  }

  // The plan first: what each path is to hold, merged contents stored as
  // blobs. Then one change of the worktree (lib/worktree/journal.h) carries
  // it out, so that a command killed part-way is finished by the next one.
  UpdateResult out;
  Journal journal;
  auto step = [&](const std::string& p, const std::optional<FileRef>& from, std::optional<FileRef> to) {
    journal.steps.push_back(FileStep{p, from, std::move(to)});
    ++out.updated;
  };
  auto stored = [&](BytesView bytes, bool exec) -> client::Result<FileRef> {
    auto id = store.put_blob(bytes);
    if (!id) return std::unexpected(client::Error(std::move(id).error()));
    return FileRef{*id, exec, false, std::nullopt};
  };
  const MergeLabels labels{"working tree", "base", std::string(theirs_label)};
  auto merge = [&](const std::string& p, const std::optional<FileRef>& o, const std::optional<FileRef>& n,
                   const std::optional<FileRef>& c) -> client::Result<void> {
    if ((o && o->link) || (n && n->link) || (c && c->link)) {
      out.conflicts.push_back(Conflict{p, fmt::format("symlink changed here and in {}; kept yours", theirs_label), {}});
      return {};
    }
    std::optional<Bytes> base, ours, theirs;
    if (o) base = TROV_TRY(blob_bytes(store, o->blob));
    ours = TROV_TRY(read_file(wt, p));
    if (n) theirs = TROV_TRY(blob_bytes(store, n->blob));
    MergeOutcome m = merge::merge_texts(base, ours, theirs, labels);
    bool exec = n ? n->exec : (c && c->exec);
    // The user's content is stored too, so that a failed update can put it back.
    std::optional<FileRef> from = c;
    if (c && ours) from = TROV_TRY(stored(*ours, c->exec));
    if (m.is_clean()) {
      if (m.content) step(p, from, TROV_TRY(stored(*m.content, exec)));
      else step(p, from, std::nullopt);
    } else {
      step(p, from, TROV_TRY(stored(m.content.value_or(Bytes{}), exec)));
      out.conflicts.push_back(Conflict{p, m.message, {}});
    }
    return {};
  };
  for (const auto* list : {&removals, &writes}) {
    for (const auto& p : *list) {
      auto o = lookup(old_tree, p), n = lookup(new_tree, p), c = lookup(working, p);
      if (!c) {
        if (!o) {
          step(p, c, n);
        } else if (n) {
          TROV_TRY(merge(p, o, n, c));
        }
        continue;
      }
      if (o && c->same_content(*o)) {
        step(p, c, n);
        continue;
      }
      if (n && c->same_content(*n)) continue;
      TROV_TRY(merge(p, o, n, c));
    }
  }
  // No file to touch, and worktree.json and applied.json to stay as they
  // are: nothing for a journal to finish (it would hold the whole applied
  // set, written durably).
  if (journal.steps.empty() && saved_as_is(wt)) return out;
  TROV_TRY(begin_change(wt, store, std::move(journal)));
  return out;
}

}  // namespace trov::worktree
