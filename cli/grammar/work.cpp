// Sign-in, checkout and recording commands; changeset movement and landing.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// The URL is optional because login without one lists the servers you are signed in to. The token
// is bound to TROV_LOGIN_TOKEN and not to TROV_TOKEN, the variable that lets you act with a token
// without signing in, so setting one does not feed the other.
constexpr Arg login_args[] = {
    pos("url", "URL"),
    opt("token", "token", "TOKEN").bind("TROV_LOGIN_TOKEN").h("Use a token instead of single sign-on"),
    opt("ca_cert", "ca-cert", "CA_CERT").k(Kind::Path).h("Extra CA certificate (PEM) to trust, e.g. for a self-signed server"),
};

constexpr Arg logout_args[] = {
    pos("url", "URL"),
};

// The id paths belongs to the flag --path, and conflicts_with() names the id. A view is already a
// set of directories, so it cannot be combined with a list of paths. The rule is stated on one of
// the two options only.
constexpr Arg checkout_args[] = {
    pos("project", "PROJECT")
        .need()
        .h("A project on your default server, or a project URL from a server's web UI (e.g. "
           "http://127.0.0.1:7700/projects/demo); you are asked to sign in to that server if you have not"),
    pos("dir", "DIR").k(Kind::Path),
    opt("view", "view", "VIEW").conflicts_with("paths").h("Check out a named view (a set of directories)"),
    opt("paths", "path", "PATH").many().h("Check out only these paths (comma-separated or repeated)"),
};

// The grammar cannot tell a revision from a path, so both arrive in paths when -c is not used. For
// trov diff @12 src the list holds @12 and src, and the command has to look at the first word; for
// trov diff -c @12 src the id is @12 and the list holds only src. --rev and -r are other spellings
// of the same option.
constexpr Arg diff_args[] = {
    opt("id", "changeset", "ID").sh('c').alias("rev").short_alias("r").h("A revision (see above). Without it: unrecorded edits"),
    pos("paths", "PATHS").many().h("Limit to these paths. The first may be the revision instead of -c"),
};

// --completes needs --task, because without a task there is nothing for the landing to complete.
// The short flag -n means the namespace here but the note in record_args, so take care when moving
// options between the two tables.
constexpr Arg new_args[] = {
    pos("title", "TITLE").need(),
    opt("description", "description", "DESCRIPTION").sh('d').dflt(""),
    opt("topic", "topic", "TOPIC"),
    opt("namespace", "namespace", "NAMESPACE")
        .sh('n')
        .h("Namespace to put it in (default: your private ~<you>). `personal/<name>` is a private sub-namespace of "
           "yours, `~<you>/<name>`"),
    sw("empty", "empty").h("Do not record current edits"),
    opt("after", "after", "AFTER")
        .h("Build on another changeset (a series): it lands first, and this one's changes are on top of it. The "
           "series goes in a topic: the one given with `--topic` (the changesets it builds on join it too), or theirs"),
    opt("task", "task", "NUMBER").h("Link it to a task (`12` or `#12`)"),
    sw("completes", "completes").needs("task").h("Landing it completes the task given with `--task`"),
    sw("ready", "ready").h("Start it ready (it could land once its checks pass) instead of as a draft"),
};

// File paths and hunk ids share one positional list, so the command has to sort them, and an empty
// list means all edits. The title is -m here, while trov new takes it as a positional. Conflict
// markers stop a file from being recorded unless --force is given.
constexpr Arg record_args[] = {
    pos("paths", "PATHS")
        .many()
        .h("Limit to these paths, or to these hunks: the ids `trov diff` shows after each `@@` (e.g. `h3f9a12c`). "
           "Only those parts of a file are recorded; its other edits stay unrecorded"),
    opt("id", "changeset", "ID").sh('c'),
    opt("title", "title", "TITLE").sh('m').h("Also retitle the changeset"),
    opt("note", "note", "NOTE")
        .sh('n')
        .h("Why this version is needed: what changed since the last one and what prompted it (a review comment, a "
           "failing check, a bug found). Shown with the version in `trov show` and on the web. Notes from several "
           "records before a sync are kept together"),
    sw("force", "force").h("Record files even if they still contain conflict markers"),
};

// Shared by switch, apply and unapply. The id is required in all three: none of them falls back to
// the current changeset.
constexpr Arg id_arg[] = {pos("id", "ID").need()};

// The switch has an effect only on the first sync of a git repository, when the project is
// created.
constexpr Arg sync_args[] = {
    sw("no_git_history", "no-git-history")
        .h("In a git repository that becomes a new project: land the files as they are, without importing the git "
           "history"),
};

constexpr Arg goto_args[] = {
    pos("rev", "REV").need().h("`@12`, `@` (the tip), or a landed changeset"),
};

// conflicts_with() can take several ids separated by spaces: --dequeue excludes both --topic and
// --queue. The pair of queue and dequeue is stated once, on the second. Queuing works on
// changesets and not on topics, so both switches exclude --topic. No id is required, as the
// current changeset is the default.
constexpr Arg land_args[] = {
    pos("ids", "IDS").many().h("Changeset ids (default: the current changeset)"),
    opt("topic", "topic", "TOPIC").h("Land every in-flight changeset in this topic together"),
    sw("queue", "queue").conflicts_with("topic").h("Don't land now: queue it so the server lands it as soon as it is ready"),
    sw("dequeue", "dequeue").conflicts_with("topic queue").h("Take it out of the land queue"),
};

// At least one land is required, with no fallback to the latest, since this changes the mainline
// for everyone. --dry-run and --yes exclude each other: one stops after the plan, the other skips
// the question about it.
constexpr Arg unland_args[] = {
    pos("lands", "LANDS").need().many().h("The lands: revisions like @12, or changesets that landed. A land is undone whole"),
    sw("yes", "yes").h("Do it without asking (still checks that the tip has not moved since the plan was made)"),
    sw("dry_run", "dry-run").conflicts_with("yes").h("Only show what it would do"),
    opt("reason", "reason", "REASON").sh('m').dflt("").h("Why (kept with the revision that undoes them)"),
};

// The three switches are the ways to settle a divergence. The table does not require one, so trov
// resolve with only an id also parses, and the choice is left to the command.
constexpr Arg resolve_args[] = {
    pos("id", "ID").need(),
    sw("mine", "mine").h("Overwrite the server's version with yours"),
    sw("theirs", "theirs").h("Drop your unsynced edits and take the server's version"),
    sw("merge", "merge").h("Three-way merge your edits with the server's version"),
};

// The id is reference while the flag is --ref. Without it the check covers the tip and the other
// refs.
constexpr Arg check_args[] = {
    pos("id", "ID").h("Changeset id (default: the current one)"),
    opt("reference", "ref", "REFERENCE").h("Only this ref (e.g. production)"),
};

// These are top-level commands with no groups among them. In the text of sync, TROV_HOSTED_HOST is
// joined to the strings around it at compile time, so it must remain a macro for a string literal;
// a constant would not compile there. The overview shows only the start of each about text, up to
// the first period followed by a space and often up to a colon, so the first words have to say
// what the command does.
constexpr Command commands[] = {
    {.name = "login",
     .about = "Sign in to a server: in a browser (single sign-on, or the server's web UI), or with a token. Without "
              "a URL, list the servers you are signed in to",
     .record = "Login",
     .args = login_args},
    {.name = "logout", .about = "Forget the credentials for a server", .record = "Logout", .args = logout_args},
    {.name = "whoami", .about = "Show who you are, as which persona, on which server"},
    {.name = "checkout", .about = "Check out a project's tip into a new directory", .record = "Checkout", .args = checkout_args},
    {.name = "status", .about = "Show applied changesets and unrecorded edits"},
    {.name = "diff",
     .about = "Show unrecorded edits, or the changes in a revision: `trov diff @12`, `trov diff @10..@12`, `trov diff "
              "af13f842`, `af13f842/2` or `af13f842/1..3`",
     .record = "Diff",
     .args = diff_args},
    {.name = "new", .about = "Start a changeset and record current edits into it", .record = "New", .args = new_args},
    {.name = "record",
     .about = "Record edits (all, some files, or some hunks) into the current (or given) changeset",
     .record = "Record",
     .args = record_args},
    {.name = "switch", .about = "Make an applied changeset the one `trov record` writes to", .record = "Switch", .args = id_arg},
    {.name = "apply",
     .about = "Apply someone's (or your own) in-flight changeset to this worktree. After `trov goto`: put back a "
              "changeset that landed in the revision shown",
     .record = "Apply",
     .args = id_arg},
    {.name = "unapply",
     .about = "Take a changeset's changes out of this worktree. After `trov goto`: take out a changeset that landed "
              "in the revision shown, to find which one of several broke something",
     .record = "Unapply",
     .args = id_arg},
    {.name = "sync",
     .about = "Push changesets, move to the latest tip, re-apply changesets. In a folder that is not a worktree yet, "
              "make it a project (named after the folder, or --project) on your server (" TROV_HOSTED_HOST
              " if you are signed in nowhere), or connect it to the project if that is already there; a git "
              "repository brings its history",
     .record = "Sync",
     .args = sync_args},
    {.name = "goto",
     .about = "Look at an older mainline revision: put `@12` (or the revision a landed changeset landed in) in this "
              "worktree, to inspect, build or test it, e.g. to bisect. Applied changesets are set aside and "
              "unrecorded edits come along; `trov sync` returns to the tip and puts them back. When several "
              "changesets landed in the revision, `trov unapply <id>` takes one out and `trov apply <id>` puts it back",
     .record = "Goto",
     .args = goto_args},
    {.name = "land", .about = "Land changesets into mainline as one new revision", .record = "Land", .args = land_args},
    {.name = "unland",
     .about = "Undo lands (project admins): the changesets that landed go back in flight, ready but not queued, at "
              "the version that landed, and a new revision takes their changes out of the tip. Undoing the newest "
              "lands gives the tip the tree from before them (and abandons them, as a reset does); undoing older "
              "ones reverts their changes on top of what landed since, which stays. Shows what it does and asks you "
              "to type the project name to confirm",
     .record = "Unland",
     .args = unland_args},
    {.name = "resolve", .about = "Settle a changeset that diverged from the server", .record = "Resolve", .args = resolve_args},
    {.name = "check",
     .about = "Would a changeset (with its series) apply cleanly to the tip and to other refs?",
     .record = "Check",
     .args = check_args},
};

}  // namespace

std::span<const Command> work_commands() { return commands; }

}  // namespace trov::cli::grammar
