/*
 * Shows either the unrecorded edits of a worktree or the changes of one revision, as a fenced diff
 * with a JSON value beside it. Whether an id was given picks the library call and the renderer
 * that belongs to it.
 */
#include "cli/work/diff.h"

#include <fmt/format.h>

#include "cli/work/library.h"
#include "core/expected.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::cli::cmd_work {

CommandOutput render_unrecorded_diff(const diff::UnrecordedDiff& d) {
  CommandOutput out;
  if (d.diff.empty()) {
    out.markdown = "No unrecorded changes.";
  } else {
    // The closing fence follows the diff directly, so d.diff has to end in a line break for the
    // fence to stand on its own line.
    out.markdown = fmt::format("```diff\n{}```\n", d.diff);
    // A single hunk leaves nothing to choose, so the hints start at two and use the first hunk's
    // id as the example.
    if (d.hunks.size() > 1)
      out.markdown += output::next_steps(
          {fmt::format("`trov record {} ...` to record only some hunks (each id follows its `@@`)", d.hunks[0].id),
           "`trov record -c <id> <hunk>...` to record them into another applied changeset"});
  }
  Json hunks = Json::array();
  for (const auto& h : d.hunks) {
    Json x = Json::object();
    x.set("id", h.id);
    x.set("path", h.path);
    x.set("old_start", h.old_start);
    x.set("old_lines", h.old_lines);
    x.set("new_start", h.new_start);
    x.set("new_lines", h.new_lines);
    x.set("whole_file", h.whole_file);
    hunks.push(std::move(x));
  }
  out.value = Json::object();
  out.value.set("files", path_kind_json(d.files));
  out.value.set("hunks", std::move(hunks));
  out.value.set("diff", d.diff);
  return out;
}

CommandOutput render_revision_diff(const diff::RevisionDiff& d, std::string_view rev) {
  CommandOutput out;
  out.markdown = d.diff.empty() ? fmt::format("No changes in {}.", d.label) : fmt::format("```diff\n{}```\n", d.diff);
  Json changes = Json::array();
  for (const auto& c : d.changes) changes.push(json::to_value(c));
  out.value = Json::object();
  out.value.set("rev", std::string(rev));
  // The key stays present without an id and then holds a default Json.
  out.value.set("id", d.id ? Json(d.id->to_string()) : Json());
  out.value.set("changes", std::move(changes));
  out.value.set("diff", d.diff);
  return out;
}

CommandResult<CommandOutput> diff(const Ctx& ctx, const commands::Diff& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  if (!args.id) return render_unrecorded_diff(TROV_TRY(diff::unrecorded(lctx, args.paths)));
  return render_revision_diff(TROV_TRY(diff::revision_diff(lctx, *args.id, args.paths)), *args.id);
}

}  // namespace trov::cli::cmd_work
