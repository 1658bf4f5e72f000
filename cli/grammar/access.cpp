// Namespace, token and attestation commands.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// The first string of an option is its key and the second the flag as typed, so the key `grants`
// is filled by `--grant`. The flag may be repeated, as in `--grant members:read --grant
// public:read`.
constexpr Arg ns_set_args[] = {
    pos("name", "NAME").need(),
    opt("grants", "grant", "PRINCIPAL:ACCESS")
        .many()
        .h("`members:read`, `members:write`, `public:read`, `user:<name>:write` (repeatable)"),
    sw("unlisted", "unlisted").h("Hide its changesets from `trov list` (still readable by id)"),
};

constexpr Arg name_arg[] = {pos("name", "NAME").need()};

// Here and in the tables below, designated initialisers must follow the order in which Command
// declares its fields, or the file does not compile. Entries with arguments also carry a `record`
// name, while the `list` entries have neither.
constexpr Command namespace_table[] = {
    {.name = "list", .about = "Namespaces you can see in this project"},
    {.name = "set",
     .about = "Create or replace a namespace's grants (project admins). A sub-namespace (`team/backend`) has its "
              "parent's access plus these",
     .record = "Set",
     .args = ns_set_args},
    {.name = "delete", .record = "Delete", .args = name_arg},
};

// The span refers to a constant table that lasts for the whole run, so callers may keep it. The
// group entry in `commands` takes this function's address, which is why it is defined before that
// table.
std::span<const Command> namespace_subcommands() { return namespace_table; }

// Only the label has a default. The other options are simply absent when not given, and the help
// text tells the user what that means for the scope: the same access as their own.
constexpr Arg token_create_args[] = {
    opt("label", "label", "LABEL").dflt(""),
    opt("scope", "scope", "SCOPE").k(Kind::Role).h("read, write or admin (default: same as yours)"),
    opt("for_project", "for-project", "FOR_PROJECT").h("Only this project"),
    opt("as_persona", "as", "AS_PERSONA").h("Always act as this persona (e.g. an agent's name)"),
    opt("expires_in_days", "expires-in-days", "EXPIRES_IN_DAYS").k(Kind::U32),
};

// Token ids are typed as I64. The changeset ids in the tables below have no such kind, since an id
// like `af13f842` is not a decimal number.
constexpr Arg token_revoke_args[] = {pos("id", "ID").need().k(Kind::I64)};

constexpr Command token_table[] = {
    {.name = "list"},
    {.name = "create",
     .about = "Create a token, optionally limited in scope, project, persona and lifetime",
     .record = "Create",
     .args = token_create_args},
    {.name = "revoke", .record = "Revoke", .args = token_revoke_args},
};

std::span<const Command> token_subcommands() { return token_table; }

constexpr Arg archive_args[] = {pos("id", "ID").need()};

// conflicts_with names the other option by its key, not its flag: `details_file` is the key of
// `--details-file`, and `id` is the key of `--changeset`. Each conflict is declared on one side
// only. Neither `--changeset` nor `--topic` is marked as needed, so the grammar accepts `trov
// attest tests` with no target, and the code that handles the command has to cope with that.
// `--note` is a second spelling of `--title`.
constexpr Arg attest_args[] = {
    pos("kind", "KIND").need().h("What was checked: `tests`, `e2e`, `lint`, `review`, `deploy`... (`approve` is a sign-off)"),
    opt("id", "changeset", "ID")
        .sh('c')
        .conflicts_with("topic")
        .h("A changeset (`af13f842`, `af13f842/2`), or a mainline revision (`@12`, `@`): checks on what landed, which "
           "ref rules wait for"),
    opt("topic", "topic", "TOPIC")
        .h("A whole topic (id, id prefix or name): one check on each of its changesets in flight, at their current "
           "versions"),
    sw("fail", "fail").h("Record a failure instead of a pass"),
    opt("title", "title", "TITLE")
        .sh('m')
        .alias("note")
        .dflt("")
        .h("A one-line summary of the result, about 40 to 80 characters (at most 100): `359 passed, 0 failed`. "
           "Everything else goes in the details"),
    opt("details", "details", "TEXT")
        .conflicts_with("details_file")
        .h("The full result, as long as it needs (up to 1 MiB): test output, a report, what you checked"),
    opt("details_file", "details-file", "PATH")
        .k(Kind::Path)
        .h("Read the details from a file, or `-` for standard input. Past 1 MiB only the end is kept (where test "
           "summaries are)"),
    opt("sign", "sign", "KEY")
        .k(Kind::SigningKey)
        .h("Sign it with this SSH private key (default: the `signing.key` setting, else TROV_SIGNING_KEY); the "
           "public key must be registered with `trov key add`"),
};

// The id is optional here and in draft_args, unlike in archive_args, where it is marked as needed.
// Code that reads these two commands must expect it to be absent.
constexpr Arg ready_args[] = {
    pos("id", "ID"),
    sw("mark", "mark").h("Mark it ready"),
};

constexpr Arg draft_args[] = {pos("id", "ID")};

// The two group entries have no arguments of their own and reach their children through a function
// pointer. The other entries are complete commands with an argument table. Where `long_about` is
// given as well as `about`, it repeats the short text and adds to it, so a change to one usually
// needs the same change in the other.
constexpr Command commands[] = {
    {.name = "namespace",
     .about = "Namespaces: who can see and update changesets",
     .subcommands = &namespace_subcommands,
     .group = true},
    {.name = "token",
     .about = "Your API tokens (for agents and scripts)",
     .subcommands = &token_subcommands,
     .group = true},
    {.name = "archive", .about = "Take a changeset out of flight without landing it", .record = "Archive", .args = archive_args},
    {.name = "attest",
     .about = "Record a check result (tests, lint, review...) on a changeset, a landed mainline revision (`-c @12`, "
              "`-c @` for the tip) or a whole topic (`--topic`)",
     .long_about =
         "Record a check result (tests, lint, review...) on a changeset, a landed mainline revision (`-c @12`, `-c @` "
         "for the tip) or a whole topic (`--topic`).\n\nAn attestation has a title and details. The title (`-m`) is "
         "one line of about 40 to 80 characters (at most 100) that lists and pages show: `359 passed, 0 failed`, "
         "`ALL OK`, `2 of 140 steps failed`. The details are the full result, as long as they need to be (up to 1 "
         "MiB): the test output, a report, what you checked. They are shown on the attestation's page and by `trov "
         "show <id> --details`. A signature (`--sign`) covers the verdict, the title and the details.",
     .after_long_help = "Example:\n\n  make test 2>&1 | tee test.log\n  trov attest tests -m \"359 passed, 0 "
                        "failed\" --details-file test.log --sign ~/.ssh/trov_ed25519",
     .record = "Attest",
     .args = attest_args},
    {.name = "ready",
     .about = "What a changeset still needs before it can land. A changeset starts as a draft; `--mark` says it is "
              "ready: it could land once its checks pass",
     .record = "Ready",
     .args = ready_args},
    {.name = "draft",
     .about = "Make a changeset a draft again: still being worked on, so the land queue leaves it alone until it is "
              "marked ready",
     .record = "Draft",
     .args = draft_args},
};

}  // namespace

// Exposes only the top level of this file's commands; the namespace and token subcommands are
// reached through their group entries.
std::span<const Command> access_commands() { return commands; }

}  // namespace trov::cli::grammar
