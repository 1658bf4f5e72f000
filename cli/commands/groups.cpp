/*
 * Turns the subcommand chosen under a command group into a typed record. Each converter takes the
 * name from `at`, steps to `s` with at.next() and reads the arguments there, then moves the filled
 * record into the group's variant. TROV_TRY hands a failed read straight back to the caller, so a
 * half-filled command never gets out. A name that matches no branch ends in
 * unrecognized_subcommand, which is given `at` and not `s`.
 */
#include "cli/commands/groups.h"

#include "core/expected.h"

namespace trov::cli::commands {

Conv<TopicCommand> TopicCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "list") return TopicCommand{topic::List{}};
  if (name == "show") return TopicCommand{topic::Show{TROV_TRY(req_text(s, "topic"))}};
  if (name == "new") {
    topic::New r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.description = TROV_TRY(req_text(s, "description"));
    r.separately = flag(s, "separately");
    return TopicCommand{std::move(r)};
  }
  if (name == "set") {
    topic::Set r;
    r.topic = TROV_TRY(req_text(s, "topic"));
    r.name = opt_text(s, "name");
    r.description = opt_text(s, "description");
    // opt_yes_no fills an optional<bool>, which keeps left out, yes and no apart. Reading this
    // with flag() would merge left out with no.
    r.together = opt_yes_no(s, "together");
    r.after = list_text(s, "after");
    r.not_after = list_text(s, "not_after");
    return TopicCommand{std::move(r)};
  }
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<WorktreeCommand> WorktreeCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "add") {
    worktree::Add r;
    r.dir = TROV_TRY(req_path(s, "dir"));
    r.view = opt_text(s, "view");
    return WorktreeCommand{std::move(r)};
  }
  if (name == "list") return WorktreeCommand{worktree::List{}};
  if (name == "remove") {
    worktree::Remove r;
    r.dir = TROV_TRY(req_path(s, "dir"));
    r.force = flag(s, "force");
    return WorktreeCommand{std::move(r)};
  }
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<ViewCommand> ViewCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "list") return ViewCommand{view::List{}};
  if (name == "set") {
    view::Set r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.paths = list_text(s, "paths");
    return ViewCommand{std::move(r)};
  }
  if (name == "delete") return ViewCommand{view::Delete{TROV_TRY(req_text(s, "name"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<ImageCommand> ImageCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "upload") {
    image::Upload r;
    r.files = list_path(s, "files");
    r.alt = opt_text(s, "alt");
    return ImageCommand{std::move(r)};
  }
  // A failed read of limit returns its error; it does not fall back to the 30 that image::List
  // declares.
  if (name == "list") return ImageCommand{image::List{TROV_TRY(req_u64(s, "limit"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

}  // namespace trov::cli::commands
