/*
 * Produces diffs as data and as text, both of the worktree's unrecorded edits and of the changes a
 * revision names. Unrecorded edits are read under the worktree's lock, by a quick path when it
 * serves and by a full load otherwise. A revision is first resolved to a list of file changes,
 * from the server or the local store; the blobs the store lacks are fetched next, and the text is
 * then built from the store alone. That order is needed because load_change_blobs fails on a blob
 * that is not there.
 */
#include "lib/work/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "core/diff.h"
#include "core/expected.h"
#include "core/merge.h"
#include "core/path.h"
#include "lib/local/changesets.h"
#include "lib/work/fetch.h"
#include "api/shared_records.h"
#include "lib/work/record.h"
#include "lib/worktree/expected.h"
#include "lib/worktree/worktree.h"

namespace trov::diff {

namespace {

// Absent and empty content look the same in the result, so callers that must tell them apart test
// the optional or the entry. The view borrows from `b` and must not outlive it.
BytesView view_or_empty(const std::optional<Bytes>& b) { return b ? BytesView(*b) : BytesView(); }

// An absent or null list means no changes, while any other value that is not a list is an error.
// Items go back to text because the record reader takes a string; one bad item fails the whole
// list.
client::Result<std::vector<FileChange>> changes_from_json(const json::Value* v) {
  std::vector<FileChange> out;
  if (!v || v->is_null()) return out;
  const json::Array* items = v->as_array();
  if (!items) return std::unexpected(client::Error::other("invalid type for `changes`, expected a list"));
  for (const json::Value& item : *items) {
    auto c = records::read_file_change_from_str(json::to_string(item));
    if (!c) return std::unexpected(client::Error(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- unrecorded

void compute_hunks(FileDiff& fd) {
  // Cleared first, so it can be run again on the same file. Afterwards a file has either line
  // hunks or one whole-file id, not both.
  fd.hunks.clear();
  fd.whole_file.reset();
  BytesView old_text = view_or_empty(fd.old_content);
  BytesView new_text = view_or_empty(fd.new_content);
  bool link = (fd.old_entry && fd.old_entry->link) || (fd.new_entry && fd.new_entry->link);
  if (link || merge::is_binary(old_text) || merge::is_binary(new_text)) {
    fd.whole_file = hunks::whole_file_hunk(fd.path, old_text, new_text);
    return;
  }
  fd.hunks = hunks::line_hunks(fd.path, old_text, new_text);
  // Equal texts give no line hunks, as with an added empty file or a changed executable bit. The
  // id is then made from the kind, so the file still has something to be named by.
  if (fd.hunks.empty()) fd.whole_file = hunks::whole_file_hunk(fd.path, fd.kind, new_text);
}

std::string file_text(const FileDiff& fd) {
  if (!fd.whole_file) {
    std::optional<BytesView> old_text, new_text;
    // An unset side stands for a file that is absent there, which differs from an empty text. The
    // old side goes by its entry, the new side by its content.
    if (fd.old_entry) old_text = view_or_empty(fd.old_content);
    if (fd.new_content) new_text = BytesView(*fd.new_content);
    return hunks::unified_diff(fd.path, old_text, new_text, fd.hunks);
  }
  const std::string& id = *fd.whole_file;
  // Links are tested first, so a change that involves one is told as a symlink whatever its kind.
  if ((fd.old_entry && fd.old_entry->link) || (fd.new_entry && fd.new_entry->link))
    return fmt::format("Symlink `{}` {} \u00b7 {}\n", fd.path, fd.kind, id);
  if (fd.kind == "mode")
    return fmt::format("`{}`: executable bit {} \u00b7 {}\n", fd.path,
                       fd.new_entry && fd.new_entry->exec ? "set" : "cleared", id);
  return fmt::format("Binary file `{}` {} \u00b7 {}\n", fd.path, fd.kind, id);
}

client::Result<UnrecordedDiff> unrecorded(const ctx::Ctx& ctx, const std::vector<std::string>& paths) {
  ctx::LockGuard lock = ctx::guard_lock(ctx);
  auto [root, state] = TROV_TRY(ctx::require_worktree_state(ctx));
  std::vector<std::string> filter;
  for (const std::string& p : paths) filter.push_back(TROV_TRY(ctx::worktree_path_in(ctx, root, p)));
  auto wanted = [&](std::string_view path) { return object::path_under(path, filter); };
  std::vector<FileDiff> diffs;
  // The kept composition and the index, when they serve; else the whole way.
  // The store they need is opened meanwhile.
  bool found = false;
  // `state` must not change while this runs. The future of std::async waits in its destructor, so
  // the references to ctx and state also hold when a TROV_TRY returns early.
  auto opened = std::async(std::launch::async, [&] { return worktree::open_store_of(ctx.client.data_dir, state); });
  std::optional<local::LocalStore> store;
  if (auto quick = TROV_TRY(worktree::quick_unrecorded(root, state))) {
    worktree::Worktree shell = worktree::unloaded(root, ctx.client.data_dir, state);
    store = TROV_TRY(opened.get());
    // May give nothing even though quick_unrecorded did; `found` then stays false and the full
    // load below takes over with the store already open.
    if (auto got = TROV_TRY(record::quick_file_diffs(shell, *store, std::move(quick->changes), wanted))) {
      diffs = std::move(*got);
      found = true;
    }
  }
  if (!found) {
    worktree::Worktree wt = TROV_TRY(worktree::load(root, ctx.client.data_dir));
    // A future can be read only once, so get is skipped when the quick path already took the
    // store.
    if (!store) store = TROV_TRY(opened.get());  // the worktree's store, as state names it
    diffs = TROV_TRY(record::unrecorded_file_diffs(wt, *store));
    // The cached stats only spare the next scan some hashing: on a full or
    // read-only disk they are not saved, and that is no error.
    (void)worktree::save(wt);
  }
  UnrecordedDiff out;
  for (const FileDiff& fd : diffs) {
    // Tested here as well because unrecorded_file_diffs is not given the filter.
    if (!wanted(fd.path)) continue;
    out.files.push_back({fd.path, fd.kind});
    if (fd.whole_file) {
      // A whole-file change has no line ranges: the four numbers are zero and the flag tells it
      // from a line hunk.
      out.hunks.push_back(PathHunk{fd.path, *fd.whole_file, 0, 0, 0, 0, true});
    } else {
      for (const Hunk& h : fd.hunks)
        out.hunks.push_back(PathHunk{fd.path, h.id, h.old_start, h.old_lines, h.new_start, h.new_lines, false});
    }
    out.diff += file_text(fd);
  }
  return out;
}

// ---------------------------------------------------------------- revisions

client::Result<uint64_t> tip_seq(client::Client& client, std::string_view project) {
  // One entry is enough, as the front of the log is taken for the tip. An empty log gives 0, for
  // which fetch_changes asks no diff.
  auto page = TROV_TRY(client.log(fmt::format("/projects/{}/log?limit=1", client::encode_component(project))));
  if (page.entries.empty()) return uint64_t{0};
  return page.entries.front().seq;
}

// Without `to` the parameter is left out and the server settles the end; the reply's own `to`
// tells which it was.
client::Result<client::TreeDiff> tree_diff(client::Client& client, std::string_view project, uint64_t from,
                                           std::optional<uint64_t> to) {
  std::string path = fmt::format("/projects/{}/diff?from={}", client::encode_component(project), from);
  if (to) path += fmt::format("&to={}", *to);
  return client.get_tree_diff(path);
}

// Each kind of revision fills in the changes and a label; changesets and version ranges also set
// the id. On success the blobs the changes refer to have been through fetch_missing, so the text
// can be built from the store.
client::Result<FetchedChanges> fetch_changes(client::Client& client, const local::LocalStore& store,
                                             std::string_view project, std::string_view text,
                                             const revision::RevSpec& spec) {
  FetchedChanges out;
  if (const auto* m = std::get_if<revision::Mainline>(&spec)) {
    uint64_t seq = m->seq ? *m->seq : TROV_TRY(tip_seq(client, project));
    // A single revision is the diff from the one before: @7 asks for from=6 and to=7. Revision 0
    // has none before it, and seq - 1 would wrap round, so its changes stay empty.
    if (seq > 0) out.changes = TROV_TRY(tree_diff(client, project, seq - 1, seq)).changes;
    out.label = fmt::format("@{}", seq);
  } else if (const auto* r = std::get_if<revision::MainlineRange>(&spec)) {
    auto td = TROV_TRY(tree_diff(client, project, r->from, r->to));
    out.changes = std::move(td.changes);
    // The end comes from the reply and not from the request, which may have named none.
    out.label = fmt::format("@{}..@{}", r->from, td.to);
  } else if (const auto* c = std::get_if<revision::Changeset>(&spec)) {
    Uuid id = TROV_TRY(ctx::resolve_changeset_id(store, client, project, c->id));
    out.id = id;
    std::optional<local::LocalChangeset> rec;
    // The local record serves only when no version is asked for. A given version, or a changeset
    // the store does not have, is read from the server, and the label then carries the version.
    if (!c->version) rec = TROV_TRY(local::get_changeset(store, id));
    if (rec) {
      out.changes = rec->changes;
      out.label = fmt::format("`{}`", local::short_id(id));
    } else {
      std::string path = client::changeset_path(project, id);
      if (c->version) path += fmt::format("?version={}", *c->version);
      auto info = TROV_TRY(client.get_changeset_info(path));
      if (info.changes) out.changes = std::move(*info.changes);
      out.label = fmt::format("`{}/{}`", local::short_id(id), info.version);
    }
  } else {
    // The one alternative left; std::get would throw for a further kind added to RevSpec without a
    // branch here.
    const auto& v = std::get<revision::VersionRange>(spec);
    Uuid id = TROV_TRY(ctx::resolve_changeset_id(store, client, project, v.id));
    out.id = id;
    auto resp = TROV_TRY(client.get(
        fmt::format("{}/interdiff?from={}&to={}", client::changeset_path(project, id), v.from, v.to)));
    out.changes = TROV_TRY(changes_from_json(resp.body.find("changes")));
    const json::Value* fb = resp.body.find("from_base");
    const json::Value* tb = resp.body.find("to_base");
    // Set only when both bases are numbers and differ, that is when the changeset moved to another
    // base between the two versions.
    if (fb && tb && fb->as_u64() && tb->as_u64() && *fb->as_u64() != *tb->as_u64())
      out.rebased = std::pair{*fb->as_u64(), *tb->as_u64()};
    out.label = fmt::format("`{}/{}..{}`", local::short_id(id), v.from, v.to);
  }
  (void)text;
  // Each blob is asked for once, in the order first seen, though several files may share it.
  std::vector<Hash> blobs;
  for (const FileChange& ch : out.changes)
    for (const FileRef& r : ch.file_refs())
      if (std::find(blobs.begin(), blobs.end(), r.blob) == blobs.end()) blobs.push_back(r.blob);
  TROV_TRY(fetch::fetch_missing(client, store, project, blobs));
  return out;
}

// One binary side is enough to give the single line instead of a diff. An absent side is diffed as
// empty text, and the a/ and b/ names are used for added and deleted files too.
std::string text_file_diff(std::string_view path, const std::optional<Bytes>& old_content,
                           const std::optional<Bytes>& new_content) {
  BytesView a = view_or_empty(old_content);
  BytesView b = view_or_empty(new_content);
  if (merge::is_binary(a) || merge::is_binary(b)) return fmt::format("Binary file `{}` differs\n", path);
  return diff::unified_diff(a, b, fmt::format("a/{}", path), fmt::format("b/{}", path));
}

client::Result<std::string> load_change_blobs(const local::LocalStore& store, const std::vector<FileChange>& changes) {
  std::string out;
  auto content = [&](const std::optional<FileRef>& r) -> client::Result<std::optional<Bytes>> {
    // A side without a file, as in an addition or a deletion, is no error; a file whose blob the
    // store lacks is one.
    if (!r) return std::optional<Bytes>{};
    auto raw = TROV_TRY(store.get_raw(r->blob));
    if (!raw) return std::unexpected(client::Error(CoreError::missing("blob", r->blob)));
    return raw;
  };
  for (const FileChange& c : changes) {
    auto a = TROV_TRY(content(c.old));
    auto b = TROV_TRY(content(c.new_));
    out += text_file_diff(c.path, a, b);
  }
  return out;
}

// Also works without a worktree: paths are then normalised as project paths instead of being
// resolved against the worktree.
client::Result<RevisionDiff> revision_diff(const ctx::Ctx& ctx, std::string_view rev,
                                           const std::vector<std::string>& paths) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  local::LocalStore store = TROV_TRY(ctx::open_store(ctx, sp.server, sp.project));
  std::vector<std::string> filter;
  for (const std::string& p : paths) {
    if (sp.wt) filter.push_back(TROV_TRY(ctx::worktree_path(ctx, *sp.wt, p)));
    else filter.push_back(object::normalize_path(p));
  }
  auto spec = TROV_TRY(revision::parse(rev));
  FetchedChanges fetched = TROV_TRY(fetch_changes(*client, store, sp.project, rev, spec));
  RevisionDiff out;
  out.label = std::move(fetched.label);
  out.id = fetched.id;
  // Filtered only after the fetch, so blobs of paths left out here have been fetched as well. The
  // text is built from the changes that remain.
  for (FileChange& c : fetched.changes)
    if (object::path_under(c.path, filter)) out.changes.push_back(std::move(c));
  out.diff = TROV_TRY(load_change_blobs(store, out.changes));
  return out;
}

}  // namespace trov::diff
