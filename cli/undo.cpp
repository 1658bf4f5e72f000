/*
 * Runs undo and redo against the operation log and turns the outcome into a command's answer. The
 * log does its work first; then report builds the JSON and calls describe for the Markdown, so the
 * state read back there is the one after the operation. With `list` set, undo asks the log for its
 * listing and returns before anything is undone.
 */
#include "cli/undo.h"

#include <fmt/format.h>

#include "core/expected.h"

namespace trov::cli::cmd_undo {

CommandResult<std::string> describe(std::string_view verb, const oplog::OpOutcome& outcome, const Ctx& ctx,
                                    oplog::OpLog& log) {
  std::string md = fmt::format("{} `{}`.\n", verb, outcome.command);
  // With no state to show, the text is just the verb line and the notes.
  std::optional<oplog::Restored> state = TROV_TRY(log.restored(ctx));
  if (state) {
    if (state->current_short_id)
      md += fmt::format("Current changeset: `{}` {}.\n", *state->current_short_id, state->current_title);
    if (state->any_dirty) md += "Restored edits sync with your next command (or `trov sync`).\n";
  }
  for (const auto& note : outcome.notes) md += fmt::format("- note: {}\n", note);
  return md;
}

namespace {

CommandResult<CommandOutput> report(std::string_view verb, std::string_view key, const oplog::OpOutcome& o,
                                    const Ctx& ctx, oplog::OpLog& log) {
  CommandOutput out;
  out.markdown = TROV_TRY(describe(verb, o, ctx, log));
  Json notes = Json::array();
  for (const auto& n : o.notes) notes.push(Json(n));
  Json v = Json::object();
  // The caller picks the key that holds the operation's id, so scripts can tell the two apart:
  // {"undone": id, ...} or {"redone": id, ...}.
  v.set(std::string(key), o.id);
  v.set("command", o.command);
  v.set("notes", std::move(notes));
  out.value = std::move(v);
  return out;
}

}  // namespace

CommandResult<CommandOutput> undo(const Ctx& ctx, bool list, oplog::OpLog& log) {
  if (list) {
    oplog::Listing l = TROV_TRY(log.list(ctx));
    CommandOutput out;
    out.markdown = "## Operations (newest first)\n\n";
    Json ops = Json::array();
    for (const auto& op : l.entries) {
      out.markdown += fmt::format("- #{} {} `{}`\n", op.id, op.at, op.command);
      Json o = Json::object();
      o.set("id", op.id);
      o.set("at", op.at);
      o.set("command", op.command);
      ops.push(std::move(o));
    }
    // Damaged entries and the redo candidate appear in the Markdown only; the JSON is the plain
    // array of readable operations, empty when there are none.
    for (const auto& d : l.damaged) out.markdown += fmt::format("- damaged entry: {}\n", d);
    if (l.redo) out.markdown += fmt::format("\n`trov redo` would redo `{}`.\n", *l.redo);
    out.value = std::move(ops);
    return out;
  }
  oplog::OpOutcome o = TROV_TRY(log.undo(ctx));
  return report("Undid", "undone", o, ctx, log);
}

CommandResult<CommandOutput> redo(const Ctx& ctx, oplog::OpLog& log) {
  oplog::OpOutcome o = TROV_TRY(log.redo(ctx));
  return report("Redid", "redone", o, ctx, log);
}

}  // namespace trov::cli::cmd_undo
