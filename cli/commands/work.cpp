/*
 * Converts the arguments of the everyday commands into their records, one function per command.
 * There is no subcommand to pick, so each reads from `at` directly. Required values leave through
 * TROV_TRY at the first failure, while optional values, lists and flags have no error return here.
 * The functions share no state and only gather values; acting on them is left to the receiver.
 */
#include "cli/commands/work.h"

#include "core/expected.h"

namespace trov::cli::commands {

// Only project can fail the conversion. A missing dir stays unset, and no default directory is
// filled in here.
Conv<Checkout> Checkout::from_matches(const At& at) {
  Checkout r;
  r.project = TROV_TRY(req_text(at, "project"));
  r.dir = opt_path(at, "dir");
  r.view = opt_text(at, "view");
  r.paths = list_text(at, "paths");
  return r;
}

Conv<Diff> Diff::from_matches(const At& at) {
  Diff r;
  r.id = opt_text(at, "id");
  r.paths = list_text(at, "paths");
  return r;
}

Conv<New> New::from_matches(const At& at) {
  New r;
  r.title = TROV_TRY(req_text(at, "title"));
  r.description = TROV_TRY(req_text(at, "description"));
  r.topic = opt_text(at, "topic");
  // The key is the plain word "namespace"; the underscore belongs to the field alone, since the
  // word is reserved in C++.
  r.namespace_ = opt_text(at, "namespace");
  r.empty = flag(at, "empty");
  r.after = opt_text(at, "after");
  r.task = opt_text(at, "task");
  r.completes = flag(at, "completes");
  r.ready = flag(at, "ready");
  return r;
}

// Nothing here is required, so recording with no arguments converts to an empty record and not to
// an error.
Conv<Record> Record::from_matches(const At& at) {
  Record r;
  r.paths = list_text(at, "paths");
  r.id = opt_text(at, "id");
  r.title = opt_text(at, "title");
  r.note = opt_text(at, "note");
  r.force = flag(at, "force");
  return r;
}

Conv<ChangesetRef> ChangesetRef::from_matches(const At& at) {
  ChangesetRef r;
  r.id = TROV_TRY(req_text(at, "id"));
  return r;
}

Conv<Sync> Sync::from_matches(const At& at) { return Sync{flag(at, "no_git_history")}; }

Conv<Goto> Goto::from_matches(const At& at) {
  Goto r;
  r.rev = TROV_TRY(req_text(at, "rev"));
  return r;
}

Conv<Land> Land::from_matches(const At& at) {
  Land r;
  r.ids = list_text(at, "ids");
  r.topic = opt_text(at, "topic");
  // queue and dequeue are read separately, so both can be true in the same record.
  r.queue = flag(at, "queue");
  r.dequeue = flag(at, "dequeue");
  return r;
}

Conv<Unland> Unland::from_matches(const At& at) {
  Unland r;
  r.lands = list_text(at, "lands");
  r.yes = flag(at, "yes");
  r.dry_run = flag(at, "dry_run");
  // Read last, but still required: when it fails, the values already gathered are dropped with the
  // local record. yes and dry_run do not lift the requirement.
  r.reason = TROV_TRY(req_text(at, "reason"));
  return r;
}

Conv<Resolve> Resolve::from_matches(const At& at) {
  Resolve r;
  r.id = TROV_TRY(req_text(at, "id"));
  // Three separate flags and not one choice, so none or several may be true after conversion.
  r.mine = flag(at, "mine");
  r.theirs = flag(at, "theirs");
  r.merge = flag(at, "merge");
  return r;
}

// Both values are optional text, so only the order here keeps id and reference from being swapped
// unnoticed.
Conv<Check> Check::from_matches(const At& at) { return Check{opt_text(at, "id"), opt_text(at, "reference")}; }

Conv<List> List::from_matches(const At& at) {
  List r;
  r.state = opt_text(at, "state");
  r.mine = flag(at, "mine");
  r.topic = opt_text(at, "topic");
  r.ready = flag(at, "ready");
  r.draft = flag(at, "draft");
  r.by = opt_text(at, "by");
  r.against = opt_text(at, "against");
  return r;
}

Conv<Show> Show::from_matches(const At& at) {
  Show r;
  r.id = TROV_TRY(req_text(at, "id"));
  // Unset when no version is given; a receiver must not read that as version 0.
  r.version = opt_u32(at, "version");
  r.diff = flag(at, "diff");
  r.projections = flag(at, "projections");
  r.details = flag(at, "details");
  return r;
}

Conv<Edit> Edit::from_matches(const At& at) {
  Edit r;
  r.id = TROV_TRY(req_text(at, "id"));
  r.title = opt_text(at, "title");
  r.description = opt_text(at, "description");
  r.topic = opt_text(at, "topic");
  r.stack = opt_text(at, "stack");
  return r;
}

Conv<Move> Move::from_matches(const At& at) {
  Move r;
  r.id = TROV_TRY(req_text(at, "id"));
  r.namespace_ = TROV_TRY(req_text(at, "namespace"));
  r.history = flag(at, "history");
  return r;
}

Conv<Undo> Undo::from_matches(const At& at) { return Undo{flag(at, "list")}; }

Conv<Daemon> Daemon::from_matches(const At& at) {
  Daemon r;
  // Required at this point, so a failed read ends the conversion and the 30 in Daemon is not used
  // as a fallback.
  r.interval = TROV_TRY(req_u64(at, "interval"));
  r.record = flag(at, "record");
  r.once = flag(at, "once");
  return r;
}

Conv<Log> Log::from_matches(const At& at) {
  Log r;
  r.path = opt_text(at, "path");
  r.limit = TROV_TRY(req_u64(at, "limit"));
  r.search = opt_text(at, "search");
  r.by = opt_text(at, "by");
  r.since = opt_text(at, "since");
  r.until = opt_text(at, "until");
  // page and limit are passed on as read. Neither is checked for 0 here, so code that works out an
  // offset from page - 1 must handle page 0 itself to avoid unsigned wraparound.
  r.page = TROV_TRY(req_u64(at, "page"));
  return r;
}

Conv<Blame> Blame::from_matches(const At& at) {
  Blame r;
  r.path = TROV_TRY(req_text(at, "path"));
  r.seq = opt_u64(at, "seq");
  return r;
}

}  // namespace trov::cli::commands
