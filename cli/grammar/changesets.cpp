// Changeset listing and editing commands.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// The conflict between `--ready` and `--draft` is declared once, on ready, by the other option's
// id; with neither given there is no filter on that mark. The defaults of `--state` and
// `--against` appear in the help text alone, and the one for `--against` depends on what the
// worktree has applied, so it could not be a fixed value here.
constexpr Arg list_args[] = {
    opt("state", "state", "STATE").h("inflight (default), active, conflicted, landed, archived or all"),
    sw("mine", "mine"),
    opt("topic", "topic", "TOPIC"),
    sw("ready", "ready")
        .conflicts_with("draft")
        .h("Only those marked ready: their authors think they could land once their checks pass"),
    sw("draft", "draft").h("Only drafts"),
    opt("by", "by", "USER|NAMESPACE").h("Only those by this user, or in this namespace (`team`, `~ann`)"),
    opt("against", "against", "SET")
        .h("Check each changeset in flight against `applied` (what this worktree has applied; the default when "
           "something is), changeset ids joined by commas, `topic:<name>`, or `none`"),
};

// The argument stays plain text because it takes several forms, such as `af13f842/1..3` or
// `@10..@12`. `--version` can take a number here because the root's switch of that name is not
// marked as valid everywhere.
constexpr Arg show_args[] = {
    pos("id", "REV").need(),
    opt("version", "version", "VERSION").k(Kind::U32),
    sw("diff", "diff").h("Include the full diff"),
    sw("projections", "projections")
        .h("List the projections the server stored: each version applied to the tip of its time, and the files a "
           "land re-anchored"),
    sw("details", "details")
        .h("Print each attestation's details in full (test output, a report), checked against the SHA-256 its "
           "signature covers"),
};

// None of the options has a default, which keeps "not given" apart from the \"\" that clears a
// topic or stack. `--stack` reaches beyond the named changeset, to those in flight in the same
// series.
constexpr Arg edit_args[] = {
    pos("id", "ID").need(),
    opt("title", "title", "TITLE"),
    opt("description", "description", "DESCRIPTION").sh('d'),
    opt("topic", "topic", "TOPIC").h("Topic name (\"\" clears it)"),
    opt("stack", "stack", "STACK")
        .h("Describe the stack (series) it is part of, for its folded row: set on every changeset in flight in the "
           "series (\"\" clears it)"),
};

constexpr Arg move_args[] = {
    pos("id", "ID").need(),
    pos("namespace", "NAMESPACE").need(),
    sw("history", "history").h("Move earlier versions too (default: only the current one)"),
};

// These are commands directly under `trov`, as in `trov show @12`, so none of them sets group or
// subcommands.
constexpr Command commands[] = {
    {.name = "list",
     .about = "List changesets you can see. In a worktree with changesets applied, those in flight are sorted by "
              "whether each applies cleanly on top of them (`--against` checks against others instead)",
     .record = "List",
     .args = list_args},
    {.name = "show",
     .about = "Show a changeset (`af13f842`), one of its versions (`af13f842/2`), two versions compared "
              "(`af13f842/1..3`), a mainline revision (`@12`, `@` for the tip) or a range (`@10..@12`)",
     .record = "Show",
     .args = show_args},
    {.name = "edit",
     .about = "Change a changeset's title, description or topic, or describe its stack",
     .record = "Edit",
     .args = edit_args},
    {.name = "move",
     .about = "Move a changeset to another namespace (`team`, `team/backend`, `personal`, `personal/design`, ...). "
              "Sub-namespaces need no setup",
     .record = "Move",
     .args = move_args},
};

}  // namespace

// The array sits in the unnamed namespace, which is why the other grammar sources can each have
// their own `commands` without a clash at link time; this function is what root.cpp links to.
std::span<const Command> changeset_commands() { return commands; }

}  // namespace trov::cli::grammar
