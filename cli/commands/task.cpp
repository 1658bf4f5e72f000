/*
 * Converts `task` and its subcommands into TaskCommand. The branch is picked by name, its
 * arguments are read from at.next(), and the record is moved into the variant. Subcommands that
 * need nothing but a task number and a note share one reader, and the `state` template gives its
 * result the type that tells them apart. Required reads stop at the first failure, and an unknown
 * name falls through to the error at the end.
 */
#include "cli/commands/task.h"

#include "core/expected.h"

namespace trov::cli::commands {

Conv<TaskStateArgs> TaskStateArgs::from_matches(const At& at) {
  TaskStateArgs r;
  r.number = TROV_TRY(req_text(at, "number"));
  r.note = opt_text(at, "note");
  return r;
}

namespace {

// T must be one of the empty structs derived from TaskStateArgs and also an alternative of
// TaskCommand. T{std::move(a)} initializes the base part of the aggregate, so adding a constructor
// to such a struct can break this. Without the wrap into T the variant could not tell `close` from
// `complete`, as both carry the same fields.
template <class T>
Conv<TaskCommand> state(const At& s) {
  TaskStateArgs a = TROV_TRY(TaskStateArgs::from_matches(s));
  return TaskCommand{T{std::move(a)}};
}

}  // namespace

Conv<TaskCommand> TaskCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "list") {
    task::List r;
    r.state = opt_text(s, "state");
    r.kind = opt_text(s, "kind");
    r.search = opt_text(s, "search");
    r.mine = flag(s, "mine");
    r.parent = opt_text(s, "parent");
    r.subtasks = flag(s, "subtasks");
    r.tag = list_text(s, "tag");
    return TaskCommand{std::move(r)};
  }
  if (name == "tags") return TaskCommand{task::Tags{}};
  if (name == "show") return TaskCommand{task::Show{TROV_TRY(req_text(s, "number"))}};
  if (name == "new") {
    task::New r;
    r.title = TROV_TRY(req_text(s, "title"));
    r.description = TROV_TRY(req_text(s, "description"));
    r.writeup = opt_text(s, "writeup");
    r.kind = opt_text(s, "kind");
    // Stays unset when no priority is given, so the receiver can tell that from a chosen one.
    r.priority = opt_priority(s, "priority");
    r.visibility = opt_text(s, "visibility");
    // private_ and visibility are stored side by side; this step does not fold the flag into the
    // visibility text.
    r.private_ = flag(s, "private");
    r.draft = flag(s, "draft");
    r.changeset = opt_text(s, "changeset");
    r.completes = flag(s, "completes");
    r.parent = opt_text(s, "parent");
    r.assignee = opt_text(s, "assignee");
    r.tag = list_text(s, "tag");
    return TaskCommand{std::move(r)};
  }
  if (name == "split") {
    task::Split r;
    r.parent = TROV_TRY(req_text(s, "parent"));
    // Kept as text and not as a Path, unlike the file arguments of several other commands.
    r.file = TROV_TRY(req_text(s, "file"));
    r.assignee = opt_text(s, "assignee");
    r.kind = opt_text(s, "kind");
    r.priority = opt_priority(s, "priority");
    r.draft = flag(s, "draft");
    r.tag = list_text(s, "tag");
    return TaskCommand{std::move(r)};
  }
  if (name == "edit") {
    task::Edit r;
    // Only the number is required. An edit that names no change still converts, with its other
    // fields unset, empty or false.
    r.number = TROV_TRY(req_text(s, "number"));
    r.title = opt_text(s, "title");
    r.description = opt_text(s, "description");
    r.writeup = opt_text(s, "writeup");
    r.kind = opt_text(s, "kind");
    r.priority = opt_priority(s, "priority");
    r.visibility = opt_text(s, "visibility");
    r.parent = opt_text(s, "parent");
    // A left-out parent and a wish to have none would both be an empty optional, so the second
    // needs this flag.
    r.no_parent = flag(s, "no_parent");
    r.assignee = opt_text(s, "assignee");
    r.tag = list_text(s, "tag");
    r.untag = list_text(s, "untag");
    r.note = opt_text(s, "note");
    return TaskCommand{std::move(r)};
  }
  // Filled by position. All three are optional text, so a swapped order would compile and put,
  // say, the kind into number.
  if (name == "claim") return TaskCommand{task::Claim{opt_text(s, "number"), opt_text(s, "kind"), opt_text(s, "parent")}};
  // For `task release` with number 12 and no note, state reads "12" and an unset note, then
  // returns a TaskCommand holding task::Release.
  if (name == "release") return state<task::Release>(s);
  if (name == "complete") return state<task::Complete>(s);
  if (name == "close") return state<task::Close>(s);
  if (name == "invalid") return state<task::Invalid>(s);
  if (name == "ready") return state<task::Ready>(s);
  if (name == "draft") return state<task::Draft>(s);
  if (name == "reopen") return state<task::Reopen>(s);
  if (name == "note") {
    task::Note r;
    r.number = TROV_TRY(req_text(s, "number"));
    r.text = TROV_TRY(req_text(s, "text"));
    return TaskCommand{std::move(r)};
  }
  if (name == "link") {
    task::Link r;
    r.number = TROV_TRY(req_text(s, "number"));
    r.changeset = opt_text(s, "changeset");
    r.completes = flag(s, "completes");
    return TaskCommand{std::move(r)};
  }
  if (name == "unlink") {
    task::Unlink r;
    r.number = TROV_TRY(req_text(s, "number"));
    r.changeset = opt_text(s, "changeset");
    return TaskCommand{std::move(r)};
  }
  if (name == "delete") return TaskCommand{task::Delete{TROV_TRY(req_text(s, "number"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

}  // namespace trov::cli::commands
