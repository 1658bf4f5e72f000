// Blame, extra worktrees, refs, views, personas and this machine's settings.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// The seq kind takes a revision with or without the @, so `--seq @12` and `--seq 12` mean the
// same. `ref set` and `project reset` use the same kind.
constexpr Arg blame_args[] = {
    pos("path", "PATH").need(),
    opt("seq", "seq", "SEQ").k(Kind::MainlineSeq).h("A mainline revision: @12 (or 12)"),
};

constexpr Arg worktree_add_args[] = {
    pos("dir", "DIR").need().k(Kind::Path),
    opt("view", "view", "VIEW"),
};

// `--force` gives up work: it lifts the refusal that protects unrecorded edits and changesets the
// server does not have yet.
constexpr Arg worktree_remove_args[] = {
    pos("dir", "DIR").need().k(Kind::Path),
    sw("force", "force").h("Delete it even with unrecorded edits or changesets not synced with the server"),
};

constexpr Command worktree_table[] = {
    {.name = "add", .about = "Check out another worktree of this project", .record = "Add", .args = worktree_add_args},
    {.name = "list", .about = "List worktrees sharing this store"},
    {.name = "remove",
     .about = "Delete a worktree and forget it (refuses unrecorded edits and unsynced changesets unless --force)",
     .record = "Remove",
     .args = worktree_remove_args},
};

// The returned span stays valid for the whole run, since worktree_table has static storage.
std::span<const Command> worktree_subcommands() { return worktree_table; }

// Shared by `ref delete`, `ref verify`, `view delete`, `persona add`, `persona default` and
// `config unset`. An option added here would show up in all six, so give a command its own table
// once it needs more than a name.
constexpr Arg name_arg[] = {pos("name", "NAME").need()};

// The constraints chain together: `--sign` needs `--tag`, and `--force` conflicts with `--tag`, so
// `--sign` and `--force` can't be combined either. That fits their meaning, since a signature
// belongs to an immutable tag while force moves a ref past its rule. Leaving out `--seq` means the
// tip.
constexpr Arg ref_set_args[] = {
    pos("name", "NAME").need(),
    opt("seq", "seq", "SEQ").k(Kind::MainlineSeq).h("A mainline revision: @12 (or 12)"),
    sw("tag", "tag").h("Make it an immutable tag"),
    opt("sign", "sign", "KEY")
        .k(Kind::SigningKey)
        .needs("tag")
        .h("Sign the tag with this SSH private key (default: the `signing.key` setting, else TROV_SIGNING_KEY)"),
    sw("force", "force")
        .conflicts_with("tag")
        .h("Move it even though its rule's checks have not passed there (project admins)"),
};

// conflicts_with takes several ids in one string, separated by spaces. `--clear` drops the rule as
// a whole, so it can't go with either option that would set part of one.
constexpr Arg ref_rule_args[] = {
    pos("name", "NAME").need(),
    opt("require", "require", "REQUIRE")
        .many()
        .h("Attestation kinds that must pass on the revision (repeatable or comma-separated)"),
    sw("advance", "advance").h("Move the ref by itself to each newer revision on which they all pass"),
    sw("clear", "clear").conflicts_with("require advance").h("Drop the ref's rule"),
};

// A ref's rule and its moves are separate steps. With `trov ref rule stable --require tests,e2e
// --advance`, a revision that has passed tests but not e2e leaves `stable` where it is; once both
// pass, the ref moves there and the move is sent as an event. `delete` and `verify` take just a
// name.
constexpr Command ref_table[] = {
    {.name = "list", .about = "The tip, refs, tags and ref rules"},
    {.name = "set",
     .about = "Point a ref (or create a tag) at a mainline seq (default: tip)",
     .record = "Set",
     .args = ref_set_args},
    {.name = "delete",
     .about = "Delete a ref (tags: project admins only). `tip` can't be deleted",
     .record = "Delete",
     .args = name_arg},
    {.name = "rule",
     .about = "The checks a revision must pass before a ref can point at it, e.g. `trov ref rule stable --require "
              "tests,e2e --advance`: then `stable` follows the newest revision with passing `trov attest <kind> -c "
              "@N`, and each move is a `ref.set` event a webhook can deploy from",
     .record = "Rule",
     .args = ref_rule_args},
    {.name = "verify", .about = "Check a signed tag's signature", .record = "Verify", .args = name_arg},
};

std::span<const Command> ref_subcommands() { return ref_table; }

// The repeatable positional comes last because it takes the words that remain: in `trov view set
// docs guide api`, docs is the name, and guide and api are the paths.
constexpr Arg view_set_args[] = {
    pos("name", "NAME").need(),
    pos("paths", "PATHS").many(),
};

constexpr Command view_table[] = {
    {.name = "list"},
    {.name = "set", .record = "Set", .args = view_set_args},
    {.name = "delete", .record = "Delete", .args = name_arg},
};

std::span<const Command> view_subcommands() { return view_table; }

// `add` and `default` both take one name, but `default` is a setting of this machine, used when no
// persona is given by flag or otherwise.
constexpr Command persona_table[] = {
    {.name = "list"},
    {.name = "add", .record = "Add", .args = name_arg},
    {.name = "default", .about = "Set the persona this machine uses when none is given", .record = "Default", .args = name_arg},
};

std::span<const Command> persona_subcommands() { return persona_table; }

// The name is optional here because `config get` without one shows all the settings; `set` and
// `unset` require it.
constexpr Arg config_get_args[] = {pos("name", "NAME")};

// Both words are required, so a setting is cleared with `config unset` and not by leaving out the
// value.
constexpr Arg config_set_args[] = {
    pos("name", "NAME").need(),
    pos("value", "VALUE").need(),
};

// The signing key is looked for in a fixed order: `--sign` on the command, then the `signing.key`
// setting, then TROV_SIGNING_KEY. The help of `ref set --sign` states the same order, so change
// the two texts together.
constexpr Command config_table[] = {
    {.name = "get", .about = "Show a setting, or all of them", .record = "Get", .args = config_get_args},
    {.name = "set",
     .about = "Change a setting. `signing.key` must be an SSH private key whose public key is registered (`trov key "
              "add`); it then signs attestations and tags when `--sign` is not given, ahead of TROV_SIGNING_KEY",
     .record = "Set",
     .args = config_set_args},
    {.name = "unset", .about = "Clear a setting", .record = "Unset", .args = name_arg},
};

std::span<const Command> config_subcommands() { return config_table; }

// Apart from `blame`, these are groups, which carry no record or args of their own; the arguments
// belong to the commands in their tables.
constexpr Command commands[] = {
    {.name = "blame",
     .about = "Who/what last changed each line of a file (from the server)",
     .record = "Blame",
     .args = blame_args},
    {.name = "worktree",
     .about = "Extra worktrees sharing this checkout's local store",
     .subcommands = &worktree_subcommands,
     .group = true},
    {.name = "ref",
     .about = "Named mainline references (production, tags...)",
     .subcommands = &ref_subcommands,
     .group = true},
    {.name = "view",
     .about = "Named views: sets of directories to check out",
     .subcommands = &view_subcommands,
     .group = true},
    {.name = "persona",
     .about = "Agent personas acting on your behalf",
     .subcommands = &persona_subcommands,
     .group = true},
    {.name = "config",
     .about = "Settings for this machine (`~/.config/trov/config.json`): `server`, `persona` and `signing.key`",
     .subcommands = &config_subcommands,
     .group = true},
};

}  // namespace

// root.cpp picks entries out of this span by name, so moving one within the table does not change
// where it is shown.
std::span<const Command> place_commands() { return commands; }

}  // namespace trov::cli::grammar
