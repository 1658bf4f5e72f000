// Project administration: projects, members, roles and landing rules;
// reset, export, import and moving a project.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// The description defaults to empty text, so a project can be created with a name alone.
constexpr Arg create_args[] = {
    pos("name", "NAME").need(),
    opt("description", "description", "DESCRIPTION").sh('d').dflt(""),
};

// The name is optional here, unlike in `create`. The array shares its name with one in
// changesets.cpp, which is fine because both are local to their source file.
constexpr Arg show_args[] = {pos("name", "NAME")};

// `member add` also changes the role of someone who is already a member, and a left-out `--role`
// stands for developer. The role is free text and not a fixed choice, because a project can define
// roles of its own.
constexpr Arg member_add_args[] = {
    pos("user", "USER").need(),
    opt("role", "role", "ROLE")
        .dflt("developer")
        .h("viewer, developer, admin, or a role the project defined (`trov project role list`)"),
};

constexpr Arg member_remove_args[] = {pos("user", "USER").need()};

constexpr Command member_table[] = {
    {.name = "add", .about = "Add a user or change their role", .record = "Add", .args = member_add_args},
    {.name = "remove", .record = "Remove", .args = member_remove_args},
    {.name = "list"},
};

std::span<const Command> member_subcommands() { return member_table; }

// The delimiter splits one value into several, so `--can approve,tasks` gives the two abilities
// approve and tasks, the same as giving `--can` twice.
constexpr Arg role_add_args[] = {
    pos("name", "NAME").need(),
    opt("can", "can", "CAN")
        .many()
        .delim(',')
        .h("Comma-separated abilities, e.g. `approve,tasks` (a reviewer who does not push code) or "
           "`tasks,manage-tasks` (a planner)"),
    opt("description", "description", "DESCRIPTION").sh('d').dflt("").h("What the role is for, shown with it"),
};

constexpr Arg role_remove_args[] = {pos("name", "NAME").need()};

// `add` defines a role or changes an existing one, and the hidden alias lets `role set` reach the
// same entry. The abilities are listed here as help text, so a new ability has to be added to that
// sentence by hand. `remove` applies to roles that no member holds.
constexpr Command role_table[] = {
    {.name = "list",
     .about = "The project's roles and what each can do: viewer, developer and admin, and any it defined"},
    {.name = "add",
     .about = "Define a role (or change one) as a set of abilities: code, land, approve, check, tasks, manage-tasks, "
              "admin. Project admins",
     .hidden_aliases = "set",
     .record = "Add",
     .args = role_add_args},
    {.name = "remove", .about = "Remove a role no member has. Project admins", .record = "Remove", .args = role_remove_args},
};

std::span<const Command> role_subcommands() { return role_table; }

// The list is deliberately not marked as needed: `trov project require` with no kinds is how the
// rule is cleared, and requiring one would take that away.
constexpr Arg require_args[] = {
    pos("kinds", "KINDS").many().h("e.g. `tests review` or `tests,review`; none clears the rule"),
};

// `--yes` skips the question but not the check that the tip stayed put, so a land that arrives in
// between still stops the reset. It conflicts with `--dry-run` because one acts without asking and
// the other does not act. The id `dry_run` has an underscore where the flag has a hyphen;
// constraints refer to ids.
constexpr Arg reset_args[] = {
    pos("rev", "REV").need().k(Kind::MainlineSeq).h("The revision to go back to: @12 (or 12)"),
    sw("yes", "yes").h("Do it without asking (still checks that the tip has not moved since the warning was made)"),
    sw("dry_run", "dry-run").conflicts_with("yes").h("Only show what it would do"),
    opt("reason", "reason", "REASON").sh('m').dflt("").h("Why (kept with the reset revision and in its git commit)"),
};

// The default is a directory, so the file name is made up from the project and its tip: project
// `web` at revision 12 is written to `web-@12.trov-export.tar.zst` in the current directory.
constexpr Arg export_args[] = {
    opt("output", "output", "OUTPUT")
        .sh('o')
        .k(Kind::Path)
        .dflt(".")
        .h("The file to write, or a directory to put `<project>-@<tip>.trov-export.tar.zst` in (default: here)"),
};

// `--yes` needs `--replace` because replacing is the step that asks for confirmation: it deletes
// what the server keeps for the existing project before the export takes its place. The flag
// `--as` has the id `name`, and `--map-user` is repeated for each person, with the name in the
// export on the left: `--map-user ann=ann2`.
constexpr Arg import_args[] = {
    pos("file", "FILE").need().k(Kind::Path).h("The export (`trov project export`)"),
    opt("name", "as", "NAME").h("Its name here (default: its name in the export)"),
    opt("map_user", "map-user", "OLD=NEW").many().h("Someone in the export who has another name here: OLD=NEW (repeatable)"),
    sw("create_users", "create-users")
        .h("Make accounts, without credentials, for people in the export with no account here (server admins on "
           "`trov serve`)"),
    sw("replace", "replace")
        .h("Replace the project of that name: delete it (everything the server keeps for it) and put the export in "
           "its place, to bring it back to a known state. Its admins or a server admin; asks you to type the name"),
    sw("yes", "yes").needs("replace").h("With --replace: don't ask"),
};

// The command has two forms, and the constraints keep them apart. The target URL is required
// unless `--cancel` is given, and `--cancel` conflicts with that URL and with the options that
// shape a move. `--yes` is left out of the conflict list, so it can go with either form. An option
// added for moving should be added to that list by its id.
constexpr Arg migrate_args[] = {
    pos("to", "TO").need().unless("cancel").h("The new server's URL (sign in there first with `trov login`)"),
    opt("name", "as", "NAME").h("Its name there (default: the same name)"),
    opt("map_user", "map-user", "OLD=NEW").many().h("Someone who has another name there: OLD=NEW (repeatable)"),
    sw("create_users", "create-users")
        .h("Make accounts, without credentials, for people with none there (when you are a server admin there, on "
           "`trov serve`)"),
    opt("keep", "keep", "DIR").k(Kind::Path).h("Where to keep the export (default: trov's data directory)"),
    sw("yes", "yes").h("Do it without asking"),
    sw("cancel", "cancel")
        .conflicts_with("to name map_user create_users keep")
        .h("Call off a move: this server takes changes to the project again"),
};

// The true/false rules are options with a value and not switches, which gives three cases: not
// given, turned on, turned off. A switch could not express the last one. `--clear-owners` works
// before the new owners are set, so `--clear-owners --owner src=ann` leaves src as the one owned
// path. Refs have a separate option for each direction, protect and unprotect.
constexpr Arg rules_args[] = {
    opt("owners", "owner", "PATH=USERS")
        .many()
        .h("Path owners: `<path>=<user>[,<user>]` (repeatable); they must approve changes there"),
    sw("clear_owners", "clear-owners").h("Remove all path owners first"),
    opt("protect", "protect", "PROTECT").many().h("Refs only project admins can move (repeatable)"),
    opt("unprotect", "unprotect", "UNPROTECT").many(),
    opt("shared_to_land", "shared-to-land", "SHARED_TO_LAND")
        .k(Kind::Bool)
        .h("Changesets must be in a shared namespace to land (true/false)"),
    opt("ready_namespace", "ready-namespace", "NAMESPACE")
        .h("Move a changeset marked ready from a personal namespace to this shared one (e.g. `team`); `\"\"` stops"),
    opt("public", "public", "PUBLIC").k(Kind::Bool).h("Anyone, even signed out, can read the project (true/false)"),
    opt("approvals", "approvals", "APPROVALS").k(Kind::U32).h("Approvals needed from people other than the owner"),
    opt("path_rules", "path-rule", "PATH=KINDS")
        .many()
        .h("Attestations required when a changeset touches a path: `<path>=<kind>[,<kind>]` (repeatable)"),
    sw("clear_path_rules", "clear-path-rules"),
    opt("signed", "signed", "SIGNED").k(Kind::Bool).h("Only signed attestations count toward rules (true/false)"),
};

// TROV_HOSTED_HOST has to be a macro that expands to a literal, since the compiler joins it to the
// texts on both sides; a constexpr variable would not compile there. The spaces around the host
// name come from those neighbouring texts. `migrate` combines the export and import steps and
// leaves a mark on the old server, which is how other people's worktrees find the new one.
constexpr Command project_table[] = {
    {.name = "create", .about = "Create a project (server admins)", .record = "Create", .args = create_args},
    {.name = "list", .about = "Projects you can access"},
    {.name = "show", .about = "Details and members", .record = "Show", .args = show_args},
    {.name = "member", .about = "Project membership", .subcommands = &member_subcommands, .group = true},
    {.name = "role",
     .about = "Roles: the built-in viewer, developer and admin, and ones the project defines as sets of abilities",
     .subcommands = &role_subcommands,
     .group = true},
    {.name = "require",
     .about = "Attestation kinds that must pass before a changeset can land",
     .record = "Require",
     .args = require_args},
    {.name = "reset",
     .about = "Reset the mainline tip to an older revision (project admins). The tip gets that revision's tree as a "
              "new revision; the revisions in between are abandoned, what landed in them is archived, the tasks they "
              "completed reopen, and refs pointing at them move back. Shows what it abandons and asks you to type the "
              "project name to confirm",
     .record = "Reset",
     .args = reset_args},
    {.name = "export",
     .about = "Export everything the server keeps for the project (project admins) as a versioned tarball: its "
              "history, changesets, attestations, refs, tasks, events, webhooks and the people in them. API tokens "
              "stay behind",
     .record = "Export",
     .args = export_args},
    {.name = "import",
     .about = "Import a project export as a new project on the server (`--server`, else the default one). It reads "
              "which export version the file is first. Server admins on `trov serve`; on " TROV_HOSTED_HOST
              " anyone signed in may import",
     .record = "Import",
     .args = import_args},
    {.name = "migrate",
     .about = "Move the project to another server: pause changes, export it, import it there, then mark it moved "
              "here so every client follows it. Your worktrees of it switch now; other people's switch the next time "
              "they talk to this server. The export is kept as a backup",
     .record = "Migrate",
     .args = migrate_args},
    {.name = "rules", .about = "Show or change landing and access rules", .record = "Rules", .args = rules_args},
};

// Defined before the table below because that table takes its address.
std::span<const Command> project_subcommands() { return project_table; }

// A table of one entry, so that root.cpp can handle this group like the others.
constexpr Command commands[] = {
    {.name = "project",
     .about = "Projects, members and landing rules",
     .subcommands = &project_subcommands,
     .group = true},
};

}  // namespace

// The one name this source shares with the rest of the grammar; the tables are reached through it.
std::span<const Command> project_commands() { return commands; }

}  // namespace trov::cli::grammar
