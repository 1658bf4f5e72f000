/*
 * Carries out edit, move and archive through the changesets library and renders what comes back.
 * Editing and moving share print_updated, which accepts either a LocalChangeset or an
 * api::ChangesetInfo and words the two differently.
 */
#include "cli/work/edit.h"

#include <fmt/format.h>

#include "cli/work/apply.h"
#include "cli/work/library.h"
#include "core/expected.h"

namespace trov::cli::cmd_work {

CommandOutput print_updated(const changesets::UpdateOutcome& outcome) {
  // A LocalChangeset without a namespace is described as being in "personal"; the changeset itself
  // is not altered.
  if (const auto* local = std::get_if<local::LocalChangeset>(&outcome))
    return CommandOutput{fmt::format("Updated `{}` {} (in {}).", short_id(local->id), local->title,
                                     local->namespace_.value_or("personal")),
                         local::changeset_value(*local)};
  const auto& info = std::get<api::ChangesetInfo>(outcome);
  // Privacy and topic are mentioned only where they apply: a changeset in `team` that is not
  // shared and has topic `ui` ends in "in `team` (private), topic `ui`."
  return CommandOutput{fmt::format("Updated `{}` **{}** — in `{}`{}{}.", short_id(info.id), info.title,
                                   info.namespace_, info.shared ? "" : " (private)",
                                   info.topic ? fmt::format(", topic `{}`", *info.topic) : std::string()),
                       record_json(info)};
}

CommandOutput print_archived(const changesets::ArchiveOutcome& outcome) {
  std::string text = fmt::format("Archived `{}` {}.", short_id(outcome.changeset.id), outcome.changeset.title);
  // When archiving also unapplied the changeset, that report follows after a blank line. The JSON
  // holds the changeset alone.
  if (outcome.unapplied) text += "\n\n" + print_unapplied(*outcome.unapplied);
  return CommandOutput{std::move(text), record_json(outcome.changeset)};
}

CommandResult<CommandOutput> edit(const Ctx& c, const commands::Edit& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  auto outcome = TROV_TRY(changesets::edit(lib, args.id, args.title, args.description, args.topic, args.stack));
  return print_updated(outcome);
}

CommandResult<CommandOutput> move_changeset(const Ctx& c, const commands::Move& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  auto outcome = TROV_TRY(changesets::move_to_namespace(lib, args.id, args.namespace_, args.history));
  return print_updated(outcome);
}

CommandResult<CommandOutput> archive(const Ctx& c, const std::string& reference) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  auto outcome = TROV_TRY(changesets::archive(lib, reference));
  return print_archived(outcome);
}

}  // namespace trov::cli::cmd_work
