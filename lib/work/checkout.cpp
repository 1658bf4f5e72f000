/*
 * Builds a worktree from a server's tree listing, and adds, lists and removes the worktrees that
 * share one local store. A checkout settles the view and verifies the listed paths first, fetches
 * the blobs next, and only then creates the directory. It journals the files to write before the
 * state is saved, and registers the root with the store after that. Removal runs its checks under
 * the worktree's lock, deletes the tree and drops the registration last. Adding a worktree is a
 * checkout with the server, project and, unless one is named, the view of the current one.
 */
#include "lib/work/checkout.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/json_record.h"
#include "api/admin_bodies.h"
#include "api/project.h"
#include "core/path.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/local/store.h"
#include "lib/work/fetch.h"
#include "lib/work/migrate.h"
#include "lib/worktree/compose.h"
#include "lib/worktree/file_map.h"
#include "lib/worktree/journal.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/paths.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/update.h"
#include "lib/worktree/upgrade.h"
#include "lib/worktree/worktree.h"
#include "platform/fs.h"

namespace trov::checkout {

namespace fs = std::filesystem;

namespace {

// Turns the parsed body back into text because json::from_str reads a string. A body of the wrong
// shape becomes an http error that names `what`, such as "reading the views: ...".
template <class T>
client::Result<T> read_body(const json::Value& body, std::string_view what) {
  auto r = json::from_str<T>(json::to_string(body));
  if (!r) return std::unexpected(client::Error::http(fmt::format("reading {}: {}", what, r.error().display())));
  return std::move(*r);
}

client::Error io_at(std::error_code code, std::string_view what, const fs::path& p) {
  return client::Error::io(code).context(fmt::format("{} {}", what, p.string()));
}

// Component by component ("a/b/" is "a/b").
bool same_path(const fs::path& a, const fs::path& b) {
  // Joining "" adds a trailing separator to both sides, so "a/b" and "a/b/" both compare as
  // "a/b/". Nothing is read from disk: two spellings through a symlink differ unless the caller
  // made them canonical.
  return a.lexically_normal().string() == b.lexically_normal().string() ||
         (a / "").lexically_normal() == (b / "").lexically_normal();
}

// Whether `inner` lies strictly below `outer`.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // The separator at the end of `os` keeps siblings apart: against "/a/b/", the path "/a/b/c"
  // matches, while "/a/bc" does not. The size test leaves out `outer` itself.
  auto i = inner.lexically_normal(), o = (outer / "").lexically_normal();
  std::string os = o.string();
  if (!os.empty() && os.back() != '/') os.push_back('/');
  std::string is = i.string();
  return is.size() > os.size() && is.compare(0, os.size(), os) == 0;
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// The first five, then " and {} more".
std::string first_five(const std::vector<std::string>& list) {
  // The min keeps the end iterator inside a shorter list. Seven entries give five names and " and
  // 2 more".
  std::vector<std::string> head(list.begin(), list.begin() + static_cast<ptrdiff_t>(std::min<size_t>(5, list.size())));
  std::string out = joined(head, ", ");
  if (list.size() > 5) out += fmt::format(" and {} more", list.size() - 5);
  return out;
}

}  // namespace

// Order and duplicates are kept. Since "," always separates, a path that itself holds a comma
// cannot be given this way.
std::vector<std::string> view_paths(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    size_t start = 0;
    for (;;) {
      // For "a,b" the first turn finds the comma at 1 and cuts "a", then start becomes 2; the
      // second finds none, cuts "b" and ends. Breaking only after the push is what lets the last
      // piece, or a value without a comma, through.
      size_t comma = v.find(',', start);
      std::string piece = object::normalize_path(
          std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// A failure up to the fetch of the blobs leaves the target directory as it was. With `adopt` the
// files already there are kept: no writes are journalled, and the report counts the paths that
// differ. Without it the target must be missing or empty.
client::Result<CheckoutReport> checkout(const ctx::Ctx& ctx, std::string_view server, std::string_view project,
                                        const fs::path& dir_arg, const std::optional<std::string>& view_name,
                                        const std::vector<std::string>& paths, bool adopt) {
  // A relative directory is taken from the directory the command works in;
  // messages name it as passed.
  const fs::path dir = dir_arg.is_absolute() ? dir_arg : ctx.dir / dir_arg;
  auto shown = [&] { return dir_arg.string(); };
  // The name rules first: the name becomes a folder and a URL segment.
  TROV_TRY(local::store_dir(ctx.client.data_dir, server, project));
  const std::string enc = client::encode_component(project);
  auto client = TROV_TRY(ctx::client_for(ctx, server));

  auto project_body = TROV_TRY(client->get(fmt::format("/projects/{}", enc)));
  auto info = TROV_TRY(read_body<api::ProjectInfo>(project_body.body, "the project"));

  std::vector<std::string> view;
  // A named view wins over `paths`, which are then not looked at. Its paths are used as the server
  // gives them, without passing through view_paths.
  if (view_name) {
    auto views_body = TROV_TRY(client->get(fmt::format("/projects/{}/views", enc)));
    auto views = TROV_TRY(read_body<std::vector<api::ViewInfo>>(views_body.body, "the views"));
    auto it = std::find_if(views.begin(), views.end(), [&](const api::ViewInfo& v) { return v.name == *view_name; });
    if (it == views.end()) {
      return std::unexpected(client::Error::user(fmt::format("no view named {}", *view_name),
                                                 fmt::format("list views with `trov view list --project {}`", project)));
    }
    view = it->paths;
  } else {
    view = view_paths(paths);
  }

  if (adopt) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link named .trov counts as a
    // worktree here.
    if (fs::symlink_status(dir / ".trov", ec).type() != fs::file_type::not_found && !ec) {
      return std::unexpected(client::Error::user(fmt::format("{} is already a trov worktree", shown()),
                                                 "run `trov status` there"));
    }
  } else {
    std::error_code ec;
    // An existing empty directory is accepted. A plain file at this path makes the iterator fail
    // and is reported as a reading error.
    if (fs::exists(dir, ec)) {
      fs::directory_iterator it(dir, ec);
      if (ec) return std::unexpected(io_at(ec, "reading", dir));
      if (it != fs::directory_iterator()) {
        return std::unexpected(client::Error::user(fmt::format("{} already exists and is not empty", shown()),
                                                   "pick another directory"));
      }
    }
  }

  auto listing = TROV_TRY(
      client->get_tree_listing(fmt::format("/projects/{}/tree?view={}", enc, client::encode_component(joined(view, ",")))));
  // Every listed path is checked before anything is fetched or written.
  FileMap base;
  for (const auto& f : listing.files) {
    if (auto c = worktree::checked_components(f.path); !c) {
      return std::unexpected(std::move(c).error().context("the server's tree listing"));
    }
    // Keyed by path: should the listing name a path twice, the last entry stands.
    base.insert_or_assign(f.path, f.file);
  }

  // Fetched before the target directory is made, so a failed download leaves no new directory
  // behind.
  auto store = TROV_TRY(ctx::open_store(ctx, server, project));
  TROV_TRY(fetch::fetch_listing_objects(*client, store, project, listing.files));

  if (auto c = platform::create_dirs(dir.string()); !c) return std::unexpected(io_at(c.error(), "creating", dir));
  // Canonical only now, since the directory has to exist for it. From here on `root` and not `dir`
  // is locked, journalled and registered, which lets later comparisons by path match.
  auto canon = platform::canonical(dir.string());
  if (!canon) return std::unexpected(io_at(canon.error(), "reading", dir));
  fs::path root = *canon;

  worktree::WorktreeState state;
  state.server = std::string(server);
  state.project = std::string(project);
  state.view = view;
  state.view_name = view_name;
  // Sequence number and tree hash come from the same listing as the files in `base`; the three
  // must stay together to describe one revision.
  state.base_seq = listing.seq;
  state.base_tree = listing.tree;
  state.encoding = worktree::CURRENT_ENCODING;
  // The files are written as one change of the worktree, its journal in
  // place before the state is first saved: a checkout stopped part-way is
  // finished by the next command rather than showing the files it had not
  // written yet as deleted.
  worktree::Worktree pending;
  // Stands in for the worktree until create makes the real one. What begin_change leaves in its
  // index and change_open is carried over to `wt` below.
  pending.root = root;
  pending.data_dir = ctx.client.data_dir;
  pending.state = state;
  pending.base = base;
  TROV_TRY(worktree::store_base(pending));
  // Only a checkout without a view is compared with the server's tree hash, as a view may leave
  // files out of `base`. A mismatch ends here, before the journal, the saved state and the
  // registration.
  if (view.empty() && (!pending.state.base_root || *pending.state.base_root != listing.tree)) {
    return std::unexpected(client::Error::other(
        fmt::format("checked-out tree hash does not match the server's ({})", hash::short_hex(listing.tree))));
  }
  if (!adopt) {
    // Locked before the journal goes in, so that other commands on this root wait rather than meet
    // a half-written change.
    TROV_TRY(worktree::lock(root));
    worktree::Journal change;
    // No step has a previous file, because the target was found missing or empty above.
    for (const auto& [path, ref] : base) change.steps.push_back(worktree::FileStep{path, std::nullopt, ref});
    TROV_TRY(worktree::begin_change(pending, store, std::move(change)));
  }
  auto wt = TROV_TRY(worktree::create(root, ctx.client.data_dir, std::move(state), base));
  // create returns a fresh Worktree. Without these two lines the save would not carry the index
  // and the open change that begin_change set up.
  wt.index = std::move(pending.index);
  wt.change_open = pending.change_open;
  TROV_TRY(worktree::save(wt));
  // Registered after the save, so that a root the store lists has a state to load.
  TROV_TRY(local::add_worktree(store, root));

  CheckoutReport report;
  report.project = info.name;
  report.dir = dir_arg;
  report.root = root;
  report.view = view;
  report.seq = listing.seq;
  report.files = wt.base.size();
  if (adopt) {
    // The files on disk are compared with the composed ones and only counted, not overwritten. The
    // save afterwards keeps the stats the scan cached, which spare the next scan some hashing.
    auto composed = TROV_TRY(worktree::apply_changesets(wt, store));
    auto working = TROV_TRY(worktree::scan(wt));
    report.differs = worktree::diff_file_maps(composed.files, working).size();
    TROV_TRY(worktree::save(wt));
  }
  return report;
}

// The view is taken from `view_name`, else from the current worktree's named view, else from its
// path list. A named view is looked up on the server again, so the new worktree can get other
// paths than the current one has saved. The target must be missing or empty, as `adopt` is false.
client::Result<CheckoutReport> add_worktree(const ctx::Ctx& ctx, const fs::path& target,
                                            const std::optional<std::string>& view_name) {
  auto current = TROV_TRY(ctx::require_worktree(ctx));
  // An absolute target replaces ctx.dir in this join; a relative one is taken from it.
  fs::path dir = ctx.dir / target;
  std::optional<std::string> name = view_name;
  std::vector<std::string> paths;
  if (!name) {
    if (current.state.view_name) name = current.state.view_name;
    else paths = current.state.view;
  }
  return checkout(ctx, current.state.server, current.state.project, dir, name, paths, false);
}

client::Result<WorktreeListing> list_worktrees(const ctx::Ctx& ctx) {
  auto current = TROV_TRY(ctx::require_worktree(ctx));
  auto store = TROV_TRY(worktree::open_store(current));
  auto registered = TROV_TRY(local::list_worktrees(store));
  // Falls back to the root as loaded when it cannot be made canonical.
  fs::path here = platform::canonical(current.root.string()).value_or(current.root.string());
  WorktreeListing out;
  out.project = current.state.project;
  out.root = current.root;
  for (const auto& p : registered) {
    WorktreeListEntry e;
    e.path = p;
    // Compared with both forms of the root because same_path resolves no links.
    e.current = same_path(p, here) || same_path(p, current.root);
    // A failed load does not fail the listing: the entry stays without a state, so a worktree
    // whose directory is gone still shows and can be removed by name.
    if (auto wt = worktree::load(p, ctx.client.data_dir)) e.state = std::move(wt->state);
    out.entries.push_back(std::move(e));
  }
  return out;
}

namespace {

// The lexical form of the path joined to the directory, with its deepest
// existing ancestor made canonical.
fs::path normalize_missing(const fs::path& dir, std::string_view target) {
  // If /l links to /data and /l/a is missing, "/l/a/b" climbs to /l with "a/b" collected in `rest`
  // and gives "/data/a/b". A trailing separator gets lost on the way, as its file name is empty.
  fs::path lexical = (dir / fs::path(target)).lexically_normal();
  if (!lexical.is_absolute()) {
    std::error_code ec;
    auto abs = fs::absolute(lexical, ec);
    if (!ec) lexical = abs.lexically_normal();
  }
  fs::path rest;
  fs::path cur = lexical;
  while (!cur.empty()) {
    if (auto c = platform::canonical(cur.string())) return rest.empty() ? fs::path(*c) : fs::path(*c) / rest;
    // A filesystem root is its own parent; without this test the climb would not end there.
    if (cur == cur.parent_path()) break;
    rest = rest.empty() ? cur.filename() : cur.filename() / rest;
    cur = cur.parent_path();
  }
  return lexical;
}

}  // namespace

// A target that is gone only loses its registration, whatever `force` says. An existing one is
// checked, deleted and then unregistered; `force` lifts the refusal over content but not the one
// over a nested worktree.
client::Result<RemovedWorktree> remove_worktree(const ctx::Ctx& ctx, std::string_view target_text, bool force) {
  fs::path target = ctx.dir / fs::path(target_text);
  std::error_code ec;
  bool exists = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;

  if (!exists) {
    auto current = TROV_TRY(ctx::require_worktree(ctx));
    auto store = TROV_TRY(worktree::open_store(current));
    // Checkout registers canonical roots, so the missing target is brought to the same form as far
    // as its existing ancestors allow.
    fs::path normal = normalize_missing(ctx.dir, target_text);
    for (const auto& p : TROV_TRY(local::list_worktrees(store))) {
      if (same_path(p, normal)) {
        TROV_TRY(local::remove_worktree(store, p));
        RemovedWorktree out;
        out.project = current.state.project;
        out.path = p;
        out.missing = true;
        return out;
      }
    }
    return std::unexpected(
        client::Error::user(fmt::format("{} is not a worktree of {}", target_text, current.state.project),
                            "list them with `trov worktree list`"));
  }

  auto canon = platform::canonical(target.string());
  if (!canon) return std::unexpected(io_at(canon.error(), "reading", target));
  fs::path root = *canon;
  // Only a directory with its own state file goes on, which keeps remove_tree away from ordinary
  // folders and from subfolders of a worktree.
  auto st = platform::stat_path(worktree::state_path(root).string());
  if (!st || st->kind != platform::EntryKind::File) {
    auto outer = worktree::find_root(root);
    std::string hint = outer ? fmt::format("it is inside the worktree {}; name that", outer->string())
                             : std::string("name a directory `trov worktree list` shows");
    return std::unexpected(client::Error::user(fmt::format("{} is not a trov worktree", target_text), hint));
  }
  {
    // Both sides are canonical here, so reaching the worktree through a link does not hide that it
    // is the one in use.
    fs::path here = platform::canonical(ctx.dir.string()).value_or(ctx.dir.string());
    if (auto mine = worktree::find_root(here)) {
      fs::path mine_canon = platform::canonical(mine->string()).value_or(mine->string());
      if (same_path(mine_canon, root)) {
        return std::unexpected(client::Error::user(fmt::format("{} is the worktree you are in", root.string()),
                                                   "run it from another directory (or with `-C <dir>`)"));
      }
    }
  }

  // The store's conversion and the server's id map, as for any command: a
  // worktree stamped current with ids left old would lose its base.
  TROV_TRY(worktree::upgrade_worktree_encoding(ctx, root, migrate::encoding_hooks()));
  // Read before locking: a refusal then gives back only a lock taken here and leaves one the
  // caller already held.
  bool held = worktree::holds_lock(root);
  TROV_TRY(worktree::lock(root));
  auto release = [&] {
    if (!held) worktree::unlock(root);
  };
  // Copied out of the lambda because the saved state is deleted with the tree, yet still names the
  // store to unregister from.
  worktree::WorktreeState target_state;
  // The checks run in a lambda so that each of their returns, those inside TROV_TRY included,
  // reaches the release below.
  auto checked = [&]() -> client::Result<RemovedWorktree> {
    auto wt = TROV_TRY(worktree::load(root, ctx.client.data_dir));
    target_state = wt.state;
    auto store = TROV_TRY(worktree::open_store(wt));
    for (const auto& p : TROV_TRY(local::list_worktrees(store))) {
      if (!same_path(p, root) && strictly_inside(p, root)) {
        return std::unexpected(client::Error::user(
            fmt::format("the worktree {} is inside {}", p.string(), root.string()), "remove that one first"));
      }
    }
    auto composed = TROV_TRY(worktree::apply_changesets(wt, store));
    std::vector<platform::WalkSkip> skipped;
    auto working = TROV_TRY(worktree::scan(wt, &skipped));
    RemovedWorktree out;
    out.project = wt.state.project;
    out.path = root;
    for (const auto& [path, kind] : worktree::diff_file_maps(composed.files, working)) out.discarded.push_back(path);
    // What the scan did not look at would go unseen: a worktree nested
    // inside (registered or not) always stops the removal; other skipped
    // entries count as unrecorded content.
    for (const auto& s : skipped) {
      // The worktree's own .trov is expected to be skipped, and paths in `working` were already
      // compared above.
      if (s.rel == ".trov" || working.contains(s.rel)) continue;
      if (s.reason == platform::SkipReason::NestedWorktree) {
        return std::unexpected(client::Error::user(
            fmt::format("the worktree {} is inside {}", (root / s.rel).string(), root.string()),
            "remove that one first"));
      }
      out.untracked.push_back(s.rel);
    }
    // Sorted so that the five names shown in the message do not depend on the order of the walk.
    std::sort(out.untracked.begin(), out.untracked.end());
    for (const auto& id : wt.state.applied) {
      auto rec = TROV_TRY(local::get_changeset_head(store, id));
      // An applied changeset without a local record is passed over. Any one of the three marks
      // makes the others unsynced.
      if (!rec) continue;
      if (rec->dirty || !rec->conflicts.empty() || rec->diverged) out.unsynced.push_back({id, rec->title});
    }
    if (!force && (!out.discarded.empty() || !out.unsynced.empty() || !out.untracked.empty())) {
      // Reads, for example, "7 unrecorded edit(s) (a, b, c, d, e and 2 more) and 1 ignored or
      // untracked item(s) (out)". With `force` the same three lists go back in the result, so the
      // caller can tell what was deleted.
      std::vector<std::string> parts;
      if (!out.discarded.empty()) {
        parts.push_back(fmt::format("{} unrecorded edit(s) ({})", out.discarded.size(), first_five(out.discarded)));
      }
      if (!out.unsynced.empty()) {
        std::vector<std::string> ids;
        for (const auto& u : out.unsynced) ids.push_back(fmt::format("`{}`", local::short_id(u.id)));
        parts.push_back(fmt::format("changeset(s) not synced with the server ({})", joined(ids, ", ")));
      }
      if (!out.untracked.empty()) {
        parts.push_back(
            fmt::format("{} ignored or untracked item(s) ({})", out.untracked.size(), first_five(out.untracked)));
      }
      return std::unexpected(client::Error::user(
          fmt::format("{} has {}", root.string(), joined(parts, " and ")),
          fmt::format("record and `trov sync` in {} first, or pass --force to delete them", root.string())));
    }
    return out;
  }();
  release();
  if (!checked) return checked;
  // Unlike release, this also drops a lock held on entry, as its root is about to go.
  worktree::unlock(root);
  // The tree goes before the registration: if deleting fails, the worktree stays listed. If
  // unregistering fails instead, a second call finds the target missing and drops the entry.
  if (auto r = platform::remove_tree(root.string()); !r) return std::unexpected(io_at(r.error(), "removing", root));
  auto store = TROV_TRY(worktree::open_store_of(ctx.client.data_dir, target_state));
  TROV_TRY(local::remove_worktree(store, root));
  return checked;
}

}  // namespace trov::checkout
