/*
 * Runs the checkout and worktree commands and renders their reports as Markdown text plus a JSON
 * value. Each command builds a library context, calls the checkout library and hands the report to
 * a renderer that looks nothing up itself. The checkout command does the most before its call: it
 * works out the server, the project and the target directory, and whether a missing sign-in could
 * explain a failure.
 */
#include "cli/work/checkout.h"

#include <fmt/format.h>

#include "cli/work/library.h"
#include "core/expected.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"
#include "lib/project_address.h"
#include "platform/console.h"

namespace trov::cli::cmd_work {

namespace {

std::string ticked(const std::filesystem::path& p) { return fmt::format("`{}`", p.string()); }

Json path_texts(const std::vector<std::string>& paths) {
  Json a = Json::array();
  for (const auto& p : paths) a.push(p);
  return a;
}

// The URL is normalized before the lookup, so config.servers has to be keyed by the same
// normalized form. A hit only says that the server has an entry, not that the server still accepts
// it.
bool signed_in_to(const ctx::Ctx& lctx, const std::string& server) {
  return lctx.config.servers.count(ctx::normalize_server_url(server)) > 0;
}

}  // namespace

std::string last_segment(std::string_view text) {
  // In "team/app" the last slash is at 4, so the text from 5 on, "app", is returned.
  size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

CommandOutput print_start_hint(const checkout::CheckoutReport& r) {
  CommandOutput out;
  const std::string dir = ticked(r.dir);
  out.value = Json::object();
  out.value.set("project", r.project);
  // The JSON prefers root and falls back to dir when root is empty; the text shows dir in both
  // cases.
  out.value.set("dir", r.root.empty() ? r.dir.string() : r.root.string());
  out.value.set("seq", r.seq);
  out.value.set("files", r.files);
  // This tests whether differs is set, not whether it is above zero: a folder adopted in place
  // with 0 differing paths still takes this branch and reads "Every file matches the tip." The
  // JSON gets `differs` here and `view` in the other branch, never both.
  if (r.differs) {
    out.markdown = fmt::format("{} is now a trov worktree of **{}** at seq {} ({} files).\n", dir, r.project, r.seq, r.files);
    out.markdown += *r.differs > 0
                        ? fmt::format("{} path(s) differ from the tip and show as unrecorded changes (`trov status`).\n",
                                      *r.differs)
                        : std::string("Every file matches the tip.\n");
    out.markdown += output::next_steps({"`trov new \"<title>\"` to start a changeset", "`trov status`"});
    out.value.set("differs", *r.differs);
  } else {
    std::string view;
    // The separator goes in front of each item but the first, so "src" and "docs" give "src,
    // docs".
    for (size_t i = 0; i < r.view.size(); ++i) view += (i ? ", " : "") + r.view[i];
    out.markdown = fmt::format("Checked out **{}** at seq {} into {} ({} files{}).\n", r.project, r.seq, dir, r.files,
                               r.view.empty() ? "" : ", view: " + view);
    out.markdown += output::next_steps({fmt::format("`cd {}`", r.dir.string()),
                                        "`trov new \"<title>\"` to start a changeset, edit files, then `trov record`",
                                        "`trov list` to see changesets in flight"});
    out.value.set("view", path_texts(r.view));
  }
  return out;
}

CommandOutput render_worktree_list(const checkout::WorktreeListing& listing, const std::filesystem::path& store_dir) {
  CommandOutput out;
  out.markdown = fmt::format("## Worktrees of {} (sharing {})\n\n", listing.project, ticked(store_dir));
  out.value = Json::array();
  for (const auto& e : listing.entries) {
    // An entry without state appears in the text as missing and is left out of the JSON, so the
    // array can be shorter than the listing.
    if (!e.state) {
      out.markdown += fmt::format("- {} (missing)\n", ticked(e.path));
      continue;
    }
    const auto& st = *e.state;
    out.markdown += fmt::format("- {}{} — seq {}, {} applied{}\n", ticked(e.path), e.current ? " (here)" : "",
                                st.base_seq, st.applied.size(),
                                st.current ? fmt::format(", current `{}`", local::short_id(*st.current)) : "");
    Json x = Json::object();
    x.set("path", e.path.string());
    x.set("seq", st.base_seq);
    Json applied = Json::array();
    for (const Uuid& id : st.applied) applied.push(id.to_string());
    x.set("applied", std::move(applied));
    // The key is set in either case; a default Json stands for having no current changeset.
    x.set("current", st.current ? Json(st.current->to_string()) : Json());
    out.value.push(std::move(x));
  }
  return out;
}

CommandOutput render_worktree_removal(const checkout::RemovedWorktree& r) {
  CommandOutput out;
  // A directory that was already gone changes only this sentence; the rest of the report is
  // rendered the same way.
  out.markdown = r.missing ? fmt::format("{} was already gone; {} no longer lists it.\n", ticked(r.path), r.project)
                           : fmt::format("Removed the worktree {} of **{}**.\n", ticked(r.path), r.project);
  if (!r.discarded.empty()) out.markdown += fmt::format("Deleted {} unrecorded edit(s) with it.\n", r.discarded.size());
  for (const auto& u : r.unsynced)
    out.markdown += fmt::format("- `{}` {} was not synced; its record stays in the local store\n", local::short_id(u.id), u.title);
  out.markdown += output::next_steps({"`trov worktree list`"});
  out.value = Json::object();
  out.value.set("project", r.project);
  out.value.set("path", r.path.string());
  out.value.set("missing", r.missing);
  out.value.set("discarded", path_texts(r.discarded));
  Json unsynced = Json::array();
  for (const auto& u : r.unsynced) {
    // Each unsynced changeset becomes a two-element array, full id first and title second. Readers
    // tell the two apart by position, so the order has to stay.
    Json pair = Json::array();
    pair.push(u.id.to_string());
    pair.push(u.title);
    unsynced.push(std::move(pair));
  }
  out.value.set("unsynced", std::move(unsynced));
  return out;
}

CommandResult<CommandOutput> checkout(const Ctx& ctx, const commands::Checkout& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  auto address = TROV_TRY(checkout::parse_project_address(args.project));
  // An argument that parses as an address brings its own server. Without an address the argument
  // is taken as the project name itself and the server comes from ctx::server_url. A parse error
  // is a third case and has already ended the command above.
  std::string project = address ? address->project : args.project;
  std::string server;
  if (address) server = address->server;
  else server = TROV_TRY(ctx::server_url(lctx, nullptr));
  // Signing in can help only when no token override is set and the server has no entry in the
  // config. After a failed checkout this flag chooses between the error that names `trov login`
  // and the library's own error.
  const bool may_sign_in = !lctx.client.token_override && !signed_in_to(lctx, server);
  if (address && may_sign_in && platform::console::stderr_is_terminal())
    return std::unexpected(not_available("login"));  // signing in from here comes with `trov login`

  // Joining with an absolute path drops the left side, so an absolute args.dir is used as given
  // and a relative one is placed under ctx.dir. Without it, "team/app" goes into "app" under
  // ctx.dir.
  std::filesystem::path dir = ctx.dir / (args.dir ? *args.dir : std::filesystem::path(last_segment(project)));
  // The result is kept whole instead of going through TROV_TRY, because the sign-in error below
  // quotes the failure's message.
  auto report = checkout::checkout(lctx, server, project, dir, args.view, args.paths, false);
  if (report) return print_start_hint(*report);
  if (may_sign_in)
    return std::unexpected(CommandError::user(
        fmt::format("could not check out {} from {} without signing in ({})", project, server, report.error().message()),
        fmt::format("run `trov login {}` first (it prints a link to approve in the web UI), or set TROV_TOKEN", server)));
  return std::unexpected(std::move(report).error());
}

CommandResult<CommandOutput> worktree_add(const Ctx& ctx, const commands::worktree::Add& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  return print_start_hint(TROV_TRY(checkout::add_worktree(lctx, args.dir, args.view)));
}

CommandResult<CommandOutput> worktree_list(const Ctx& ctx) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  auto listing = TROV_TRY(checkout::list_worktrees(lctx));
  // The store path is needed only for the heading. When either lookup gives no value it stays
  // empty and the worktrees are listed all the same.
  std::filesystem::path store;
  if (auto here = find_worktree(ctx.dir))
    if (auto dir = local::store_dir(lctx.client.data_dir, here->server, here->project)) store = *dir;
  return render_worktree_list(listing, store);
}

CommandResult<CommandOutput> worktree_delete(const Ctx& ctx, const commands::worktree::Remove& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  return render_worktree_removal(TROV_TRY(checkout::remove_worktree(lctx, args.dir.string(), args.force)));
}

CommandResult<CommandOutput> worktree(const Ctx& ctx, const commands::WorktreeCommand& cmd) {
  if (auto* a = std::get_if<commands::worktree::Add>(&cmd.v)) return worktree_add(ctx, *a);
  if (auto* r = std::get_if<commands::worktree::Remove>(&cmd.v)) return worktree_delete(ctx, *r);
  // Whatever is neither Add nor Remove ends up here, so a new subcommand needs its own test above
  // or it would just print the list.
  return worktree_list(ctx);
}

}  // namespace trov::cli::cmd_work
