// The task tracker's commands.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// The state is plain text without a Kind because it takes three forms: a group name such as open,
// a single state, or several joined by commas. The default of open is not set with dflt(), so the
// help text is the only place in this table that tells of it.
constexpr Arg list_args[] = {
    opt("state", "state", "STATE").h("`open` (draft, ready, claimed; the default), `done`, `all`, or states joined by commas"),
    opt("kind", "type", "TYPE").h("Only tasks of this type: task, bug, feature, chore or plan"),
    opt("search", "search", "SEARCH").sh('s').h("Words in the title, description or writeup, or `#12`"),
    sw("mine", "mine").h("Only the tasks you claimed, or that are for you and unclaimed"),
    opt("parent", "parent", "NUMBER").h("Only subtasks of this task"),
    sw("subtasks", "subtasks")
        .h("Include subtasks (left out otherwise, except with `--parent`, `--mine`, `--search` or `--tag`)"),
    opt("tag", "tag", "TAG").many().h("Only tasks with this tag; give it more than once (or `a,b`) for tasks with all of them"),
};

// Shared by show and delete, which have records of their own. An argument added here appears in
// both commands.
constexpr Arg number_arg[] = {pos("number", "NUMBER").need()};

// Two ids differ from their flags: kind is typed as --type and assignee as --for. conflicts_with()
// uses ids, so look at the first string when adding a rule. --private and --visibility set the
// same thing and exclude each other, even when they would agree. The description defaults to an
// empty string, so leaving it out and giving an empty one look the same here; edit_args differs on
// purpose of use, since there an omitted option means no change.
constexpr Arg new_args[] = {
    pos("title", "TITLE").need(),
    opt("description", "description", "DESCRIPTION").sh('d').dflt("").h("What it is, in a few lines"),
    opt("writeup", "writeup", "FILE").h("The detailed spec or plan, in Markdown: a file, or `-` for standard input"),
    opt("kind", "type", "TYPE").h("task (the default), bug, feature, chore or plan"),
    opt("priority", "priority", "PRIORITY").sh('p').k(Kind::Priority).h("0 (P0, the most urgent) to 4; default 2"),
    opt("visibility", "visibility", "VISIBILITY").h("public (the default), unlisted or private"),
    sw("private", "private")
        .conflicts_with("visibility")
        .h("Short for `--visibility private`: only you and your agents see it"),
    sw("draft", "draft").h("Start it as a draft, not ready to claim yet"),
    opt("changeset", "changeset", "CHANGESET").sh('c').h("Link it to a changeset (an id, or `.` for the current one)"),
    sw("completes", "completes").h("Landing the linked changeset completes the task"),
    opt("parent", "parent", "NUMBER")
        .h("Make it a subtask of this task (it takes the parent's priority and visibility unless given)"),
    opt("assignee", "for", "WHO")
        .h("Who it is for: a member (`alice`), one of their agents (`alice/claude-2`), or one of yours "
           "(`me/claude-2`). Only they claim it"),
    opt("tag", "tag", "TAG").many().h("Tag it (`cli`, `web-ui`); give it more than once, or `a,b`"),
};

// The task to split has the id parent although the help shows NUMBER, because the new tasks become
// its subtasks. The file has no Kind::Path, as a single dash for standard input is also a valid
// value. The options apply to the whole list: with --for me/claude-2 and five items, all five are
// for that agent.
constexpr Arg split_args[] = {
    pos("parent", "NUMBER").need(),
    pos("file", "FILE").need().h("The list: a file, or `-` for standard input"),
    opt("assignee", "for", "WHO").h("Who they are all for (see `trov task new --for`)"),
    opt("kind", "type", "TYPE"),
    opt("priority", "priority", "PRIORITY").sh('p').k(Kind::Priority),
    sw("draft", "draft"),
    opt("tag", "tag", "TAG").many().h("Tag them all (see `trov task new --tag`)"),
};

// Only the number is required, and no option has a default, so the command can tell a field that
// was not given from one set to an empty string. A dflt("") on the description, as new_args has,
// would remove that difference. Tags are changed one by one: --tag adds and --untag removes, so
// tags that are not named stay. --parent and --no-parent contradict each other and cannot be
// combined.
constexpr Arg edit_args[] = {
    pos("number", "NUMBER").need(),
    opt("title", "title", "TITLE"),
    opt("description", "description", "DESCRIPTION").sh('d'),
    opt("writeup", "writeup", "FILE").h("A file, or `-` for standard input"),
    opt("kind", "type", "TYPE"),
    opt("priority", "priority", "PRIORITY").sh('p').k(Kind::Priority),
    opt("visibility", "visibility", "VISIBILITY"),
    opt("parent", "parent", "NUMBER").conflicts_with("no_parent").h("Make it a subtask of this task"),
    sw("no_parent", "no-parent").h("Make it a task of its own again"),
    opt("assignee", "for", "WHO").h("Who it is for (`alice`, `alice/claude-2`, `me/claude-2`); `anyone` clears it"),
    opt("tag", "tag", "TAG").many().h("Add a tag; give it more than once, or `a,b`"),
    opt("untag", "untag", "TAG").many().h("Take a tag off"),
    opt("note", "note", "NOTE").h("Also add this note"),
};

// With a number, the command claims that task; without one, it picks the most urgent task that is
// ready, and --type and --parent narrow the choice. --parent cannot go with a number, because a
// named task leaves nothing to choose from.
constexpr Arg claim_args[] = {
    pos("number", "NUMBER"),
    opt("kind", "type", "TYPE").h("Only tasks of this type"),
    opt("parent", "parent", "NUMBER").conflicts_with("number").h("Only subtasks of this task"),
};

// The arguments the seven state commands share (record TaskStateArgs).
constexpr Arg task_state_args[] = {
    pos("number", "NUMBER").need(),
    opt("note", "note", "NOTE").h("Also add this note"),
};

// The text is one required word as far as the shell is concerned, without many(), so a note of
// several words has to be quoted.
constexpr Arg note_args[] = {
    pos("number", "NUMBER").need(),
    pos("text", "TEXT").need(),
};

// Positionals are filled in order, so the required number comes before the optional changeset. In
// trov task link 12 af13f842 the 12 is the task; with only 12, the current changeset is linked.
constexpr Arg link_args[] = {
    pos("number", "NUMBER").need(),
    pos("changeset", "CHANGESET").h("A changeset id or prefix (default: the current one)"),
    sw("completes", "completes").h("Landing the changeset completes the task"),
};

// The same positionals in the same order as link_args, so that a link can be undone by changing
// only the verb. There is no --completes, since that belongs to a link being made.
constexpr Arg unlink_args[] = {
    pos("number", "NUMBER").need(),
    pos("changeset", "CHANGESET"),
};

// The seven commands from release to reopen, without note, share one record and one argument list.
// What was parsed is therefore the same for each of them, and only the command name says which
// state change is wanted. Giving one of them an option of its own means giving it its own record
// as well. tags takes no arguments and has no record.
constexpr Command task_table[] = {
    {.name = "list",
     .about = "List tasks, the most urgent first: open ones unless `--state` says otherwise",
     .record = "List",
     .args = list_args},
    {.name = "tags", .about = "List the project's task tags, with how many tasks have each"},
    {.name = "show",
     .about = "Show a task in full: its description, writeup, changesets and notes",
     .record = "Show",
     .args = number_arg},
    {.name = "new", .about = "Add a task: ready to claim, or a draft. Prints its number", .record = "New", .args = new_args},
    {.name = "split",
     .about = "Add a subtask of a task for each item of a Markdown list: `- Title` lines, with each description "
              "indented under its title",
     .aliases = "breakdown",
     .record = "Split",
     .args = split_args},
    {.name = "edit",
     .about = "Change a task's title, description, writeup, type, priority, visibility, parent, tags or who it is for",
     .record = "Edit",
     .args = edit_args},
    {.name = "claim",
     .about = "Claim a task: the one given, or the most urgent one ready for you. Prints it in full",
     .record = "Claim",
     .args = claim_args},
    {.name = "release", .about = "Give a claimed task back: ready for someone else", .record = "TaskStateArgs", .args = task_state_args},
    {.name = "complete",
     .about = "Mark a task completed; say what was done with `--note`",
     .record = "TaskStateArgs",
     .args = task_state_args},
    {.name = "close", .about = "Close a task: it won't be done", .record = "TaskStateArgs", .args = task_state_args},
    {.name = "invalid", .about = "Mark a task invalid", .record = "TaskStateArgs", .args = task_state_args},
    {.name = "ready", .about = "Make a draft ready to claim", .record = "TaskStateArgs", .args = task_state_args},
    {.name = "draft", .about = "Make a task a draft again", .record = "TaskStateArgs", .args = task_state_args},
    {.name = "reopen", .about = "Make a finished task ready again", .record = "TaskStateArgs", .args = task_state_args},
    {.name = "note", .about = "Add a note: progress, a question, what was done", .record = "Note", .args = note_args},
    {.name = "link",
     .about = "Link a task and a changeset (the current one unless given)",
     .record = "Link",
     .args = link_args},
    {.name = "unlink",
     .about = "Unlink a task and a changeset (the current one unless given)",
     .record = "Unlink",
     .args = unlink_args},
    {.name = "delete",
     .about = "Delete a task (its author or a project admin). Closing it keeps it",
     .record = "Delete",
     .args = number_arg},
};

std::span<const Command> task_subcommands() { return task_table; }

// long_about opens with the same sentence as about, so a change to one belongs in both. Its
// examples use flags from the tables above, such as -p, -d, --note, --for and --parent, and
// nothing checks them: when a flag is renamed there, the text here has to be changed by hand.
constexpr Command commands[] = {
    {.name = "task",
     .about = "Tasks: the project's work, for people and their agents",
     .long_about =
         "Tasks: the project's work, for people and their agents.\n\nAny member of a project can add tasks. A task "
         "is public (everyone who can read the project), unlisted (the same people, by its number, but left out of "
         "lists) or private (only you and your agents). Link tasks and changesets with `trov task link` or `trov new "
         "--task`; with `--completes`, landing the changeset completes the task.\n\nBreak a task down into subtasks "
         "(`--parent`, or `trov task split` with a Markdown list) and say who each is for (`--for me/<agent>`): only "
         "that agent claims it, with `trov task claim --parent <n>`. When the last subtask is done, the parent gets "
         "a note saying so.\n\n```text trov task new \"Fix the flaky upload test\" --type bug -p 1 -d \"Fails one "
         "run in ten\" trov task list                   # open ones, the most urgent first trov task claim          "
         "        # take the most urgent one ready for you trov new \"Retry uploads\" --task 12 --completes trov task "
         "complete 12 --note \"Done another way\" trov task split 28 plan.md --for me/claude-tests "
         "TROV_PERSONA=claude-tests trov task claim --parent 28 ```",
     .subcommands = &task_subcommands,
     .group = true},
};

}  // namespace

// Outside the unnamed namespace, so that other files can link to it. The table is called commands
// in each grammar file, and the unnamed namespaces keep those arrays apart.
std::span<const Command> task_commands() { return commands; }

}  // namespace trov::cli::grammar
