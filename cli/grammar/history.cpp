// Project events, webhooks and mainline history.

#include "cli/grammar/groups.h"

namespace trov::cli::grammar {

namespace {

using parser::Arg;
using parser::Kind;
using parser::opt;
using parser::pos;
using parser::sw;

// A numeric event id, as in `watch`; it is not a time, which is what `--after` means for `log`.
constexpr Arg events_args[] = {
    opt("after", "after", "AFTER").k(Kind::I64),
};

// Without `--count` there is no limit on the number of events, so a script that needs an end
// should pass one.
constexpr Arg watch_args[] = {
    opt("after", "after", "AFTER").k(Kind::I64).h("Start after this event id (default: from now)"),
    opt("count", "count", "COUNT").k(Kind::Usize).h("Stop after this many events"),
};

// The option's id is the plural `events` while the flag is `--event`, given once per kind:
// `--event land --event ref.set:stable` asks for lands and for the moves of one ref.
constexpr Arg webhook_add_args[] = {
    pos("url", "URL").need(),
    opt("events", "event", "EVENTS")
        .many()
        .h("Only these event kinds (repeatable): land, changeset.version, attestation, revision.attestation, ref.set, "
           "ref.delete, queue... `ref.set:stable` is only the moves of `stable` (`ref.set:tip`: every land)"),
    opt("secret", "secret", "SECRET"),
};

constexpr Arg webhook_remove_args[] = {pos("id", "ID").need().k(Kind::I64)};

constexpr Command webhook_table[] = {
    {.name = "add", .record = "Add", .args = webhook_add_args},
    {.name = "list"},
    {.name = "remove", .record = "Remove", .args = webhook_remove_args},
};

std::span<const Command> webhook_subcommands() { return webhook_table; }

// Since is inclusive and until is exclusive, so two ranges that meet at the same time do not
// overlap. Limit and page work together: `-n 10 --page 3` is the 21st to the 30th result, and the
// defaults give the first 30. The aliases are second spellings of the same option, so `--author
// ann` equals `--by ann`.
constexpr Arg log_args[] = {
    pos("path", "PATH").h("Only revisions that touched this path (or anything under it)"),
    opt("limit", "limit", "LIMIT").sh('n').k(Kind::Usize).dflt("30"),
    opt("search", "search", "SEARCH")
        .sh('s')
        .alias("grep")
        .h("Search titles, descriptions and git messages; also `@12`, or a changeset id or git commit prefix"),
    opt("by", "by", "BY").alias("author").h("Landed by this user, or with a changeset they own"),
    opt("since", "since", "SINCE")
        .alias("after")
        .h("Landed at or after: 2026-12-07, an RFC 3339 time, or how long ago (90m, 6h, 3d, 2w)"),
    opt("until", "until", "UNTIL").alias("before").h("Landed before (same forms as --since)"),
    opt("page", "page", "PAGE").k(Kind::U64).dflt("1").h("Page of results (with -n per page)"),
};

// `webhook` reaches its table through a function address; the other three are plain commands with
// their own arguments.
constexpr Command commands[] = {
    {.name = "events", .about = "Recent project events", .record = "Events", .args = events_args},
    {.name = "watch",
     .about = "Follow project events as they happen (lands, versions, attestations...)",
     .record = "Watch",
     .args = watch_args},
    {.name = "webhook",
     .about = "HTTP callbacks for project events (project admins)",
     .subcommands = &webhook_subcommands,
     .group = true},
    {.name = "log", .about = "Mainline history (from the server)", .record = "Log", .args = log_args},
};

}  // namespace

std::span<const Command> history_commands() { return commands; }

}  // namespace trov::cli::grammar
