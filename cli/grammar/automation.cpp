// Signing keys, imports from git, undo and redo, self-update and the daemon.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// This persona option has the same id and flag as the global one in root.cpp but, by its help
// text, another meaning: it limits which signatures count for the key instead of saying who is
// acting now. Keep that difference in mind when changing either of them.
constexpr Arg key_add_args[] = {
    pos("file", "FILE").need().k(Kind::Path),
    opt("label", "label", "LABEL").dflt(""),
    opt("persona", "persona", "PERSONA").h("Only count signatures made while acting as this persona"),
};

// Keys are removed by numeric id, not by label or file, so the argument is an integer, unlike the
// text ids that changesets use.
constexpr Arg key_remove_args[] = {pos("id", "ID").need().k(Kind::I64)};

// The fields of an entry have to stay in the order Command declares them, because C++20 rejects
// designated initializers that are out of order. An entry without arguments, such as `list`, sets
// neither record nor args.
constexpr Command key_table[] = {
    {.name = "add",
     .about = "Register an SSH public key (e.g. ~/.ssh/id_ed25519.pub)",
     .record = "Add",
     .args = key_add_args},
    {.name = "list"},
    {.name = "remove", .record = "Remove", .args = key_remove_args},
};

// A Command refers to its subcommands by function address, so the table of groups further down can
// stay constexpr. The span points at static storage and remains valid for the whole run.
std::span<const Command> key_subcommands() { return key_table; }

// With both defaults, a bare `trov import git` takes HEAD of the repository in the current
// directory. A shallow import keeps the revision number a full import would give, so a later run
// can fill in the history below it without renumbering.
constexpr Arg git_args[] = {
    pos("repo", "REPO").k(Kind::Path).dflt(".").h("The git repository (default: the current directory)"),
    opt("branch", "branch", "BRANCH").dflt("HEAD").h("Branch or commit to import"),
    sw("create", "create").h("Create the project if it does not exist"),
    sw("adopt", "adopt")
        .h("Then make the git checkout itself a trov worktree at the new tip (as soon as the tip is in, before the "
           "history)"),
    sw("shallow", "shallow")
        .h("Only import the branch's last commit, as the revision number a full import would give it, and leave the "
           "history for later (run the import again without --shallow to bring it in)"),
};

// Unlike `import git`, the repository has to be named here. The url option has no default in the
// table because its fallback is read from the repository's own origin remote and is not a fixed
// string.
constexpr Arg subtree_args[] = {
    pos("repo", "REPO").need().k(Kind::Path).h("The git repository"),
    opt("into", "into", "INTO").need().h("The new subdirectory the commit's files land in"),
    opt("commit", "commit", "COMMIT").dflt("HEAD").h("Commit or ref to import (default: HEAD)"),
    opt("url", "url", "URL").h("Where the repository can be fetched later. Defaults to its origin remote"),
};

// The long texts are adjacent literals that the compiler joins with nothing in between, so each
// break needs its own space at the end of a piece.
constexpr Command import_table[] = {
    {.name = "git",
     .about = "Import a git branch's first-parent history into a project (an empty one; re-run to continue an "
              "interrupted or newer import). The history goes to the server as one git bundle (`git bundle create`), "
              "uploaded in parts that resume where they stopped, and the server imports it. A long history comes in "
              "two phases: the last commit first, so the project is usable at once, then the bundle fills in the "
              "history below it. Needs project admin rights, and `--project` outside a worktree of the project",
     .record = "Git",
     .args = git_args},
    {.name = "subtree",
     .about = "Import one commit of a git repository into a new subdirectory of an existing project. One land, no "
              "changeset; the revision records the commit and a URL so the history can be fetched later. The commits "
              "below it are not imported. Needs project admin rights",
     .record = "Subtree",
     .args = subtree_args},
};

std::span<const Command> import_subcommands() { return import_table; }

constexpr Arg undo_args[] = {sw("list", "list").h("List recorded operations instead")};

// `--to` may name an older release, so this command can also go backwards; `--force` covers the
// case where the binary already has the wanted version or a newer one.
constexpr Arg update_args[] = {
    sw("check", "check").h("Only say whether a newer release is out"),
    opt("to", "to", "VERSION").h("Move to this release instead (it may be older)"),
    sw("force", "force").h("Replace this binary even when it is that version already (or newer)"),
};

// Defaults are written as text, as a user would type them, so this one has to be readable as an
// unsigned number: "30" means 30 seconds between syncs.
constexpr Arg daemon_args[] = {
    opt("interval", "interval", "INTERVAL").k(Kind::U64).dflt("30").h("Seconds between syncs"),
    sw("record", "record").h("Record file edits into the current changeset when files go quiet"),
    sw("once", "once").h("Do one pass and exit"),
};

// A group entry sets subcommands and group, a plain command sets record and args when it takes
// any. The order here does not decide the order under `trov`: assemble() in root.cpp sorts by its
// word list and leaves out a name that is not in that list, so a new command has to be added there
// too.
constexpr Command commands[] = {
    {.name = "key",
     .about = "Your SSH keys for signing attestations and tags",
     .subcommands = &key_subcommands,
     .group = true},
    {.name = "import",
     .about = "Bring history in from another version control system",
     .subcommands = &import_subcommands,
     .group = true},
    {.name = "undo",
     .about = "Undo the last command that changed this worktree (files, applied changesets and local records); repeat "
              "to go further back",
     .record = "Undo",
     .args = undo_args},
    {.name = "redo", .about = "Reverse the last `trov undo`"},
    {.name = "update",
     .about = "Move to the newest release of trov: download it for this platform, check its SHA-256, and replace this "
              "binary",
     .record = "Update",
     .args = update_args},
    {.name = "daemon",
     .about = "Keep this worktree synced in the background: push edits made offline, follow the mainline tip, and "
              "optionally record edits as you save. A worktree looking at an older revision (`trov goto`) stays there",
     .record = "Daemon",
     .args = daemon_args},
};

}  // namespace

std::span<const Command> automation_commands() { return commands; }

}  // namespace trov::cli::grammar
