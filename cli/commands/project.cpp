/*
 * Converts the arguments of the project and automation commands into the records of the header.
 * Commands with subcommands pick a branch by name and read from at.next(), while Attest, Ready,
 * Draft, Events and Watch have no subcommand and read from `at` itself. Required values go through
 * TROV_TRY and end the conversion on the first failure; optional values, lists and flags are
 * stored as they come. Combinations of options are not judged here, so a record can carry several
 * that bear on the same setting.
 */
#include "cli/commands/project.h"

#include "core/expected.h"

namespace trov::cli::commands {

Conv<MemberCommand> MemberCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "add") {
    member::Add r;
    r.user = TROV_TRY(req_text(s, "user"));
    r.role = TROV_TRY(req_text(s, "role"));
    return MemberCommand{std::move(r)};
  }
  if (name == "remove") return MemberCommand{member::Remove{TROV_TRY(req_text(s, "user"))}};
  if (name == "list") return MemberCommand{member::List{}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

// The order of the required reads decides which error the caller sees: if both name and
// description of `add` fail, the one for name is returned and description is never read.
Conv<RoleCommand> RoleCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "list") return RoleCommand{role::List{}};
  if (name == "add") {
    role::Add r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.can = list_text(s, "can");
    r.description = TROV_TRY(req_text(s, "description"));
    return RoleCommand{std::move(r)};
  }
  if (name == "remove") return RoleCommand{role::Remove{TROV_TRY(req_text(s, "name"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

// Names are compared whole and case-sensitively, so at most one branch matches and the order of
// the branches has no effect on the result.
Conv<ProjectCommand> ProjectCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "create") {
    project::Create r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.description = TROV_TRY(req_text(s, "description"));
    return ProjectCommand{std::move(r)};
  }
  if (name == "list") return ProjectCommand{project::List{}};
  if (name == "show") return ProjectCommand{project::Show{opt_text(s, "name")}};
  // The nested converter gets `s`, not `at`, and repeats the same two steps one level down. For
  // `project member add` this level sees "member" and passes `s` on; MemberCommand then sees "add"
  // and reads user and role from its own next(). Passing `at` would make it look up "member" among
  // add, remove and list and fail. An error from below passes through TROV_TRY unchanged in
  // meaning.
  if (name == "member") return ProjectCommand{project::Member{TROV_TRY(MemberCommand::from_matches(s))}};
  if (name == "role") return ProjectCommand{project::Role{TROV_TRY(RoleCommand::from_matches(s))}};
  if (name == "require") return ProjectCommand{project::Require{list_text(s, "kinds")}};
  if (name == "reset") {
    project::Reset r;
    // Read as required, so the 0 declared in project::Reset cannot stand in for a revision that
    // was left out.
    r.rev = TROV_TRY(req_u64(s, "rev"));
    r.yes = flag(s, "yes");
    r.dry_run = flag(s, "dry_run");
    r.reason = TROV_TRY(req_text(s, "reason"));
    return ProjectCommand{std::move(r)};
  }
  if (name == "export") return ProjectCommand{project::Export{TROV_TRY(req_path(s, "output"))}};
  if (name == "import") {
    project::Import r;
    r.file = TROV_TRY(req_path(s, "file"));
    r.name = opt_text(s, "name");
    r.map_user = list_text(s, "map_user");
    r.create_users = flag(s, "create_users");
    r.replace = flag(s, "replace");
    r.yes = flag(s, "yes");
    return ProjectCommand{std::move(r)};
  }
  if (name == "migrate") {
    project::Migrate r;
    r.to = opt_text(s, "to");
    r.name = opt_text(s, "name");
    r.map_user = list_text(s, "map_user");
    r.create_users = flag(s, "create_users");
    r.keep = opt_path(s, "keep");
    r.yes = flag(s, "yes");
    // cancel is read like the other options and does not cut the conversion short; a record with
    // cancel set still carries whatever else was given.
    r.cancel = flag(s, "cancel");
    return ProjectCommand{std::move(r)};
  }
  if (name == "rules") {
    // No read in this branch goes through TROV_TRY, so it has no error return. `project rules`
    // with no options still gives a valid record, with its lists empty, its flags false and its
    // optionals unset, and the receiver has to treat that as a case of its own.
    project::Rules r;
    r.owners = list_text(s, "owners");
    r.clear_owners = flag(s, "clear_owners");
    r.protect = list_text(s, "protect");
    r.unprotect = list_text(s, "unprotect");
    r.shared_to_land = opt_yes_no(s, "shared_to_land");
    r.ready_namespace = opt_text(s, "ready_namespace");
    // The argument key is "public" while the field is public_, because `public` is a C++ keyword;
    // signed_ below follows the same pattern. The string has to stay the argument's key and must
    // not pick up the underscore.
    r.public_ = opt_yes_no(s, "public");
    r.approvals = opt_u32(s, "approvals");
    r.path_rules = list_text(s, "path_rules");
    r.clear_path_rules = flag(s, "clear_path_rules");
    r.signed_ = opt_yes_no(s, "signed");
    return ProjectCommand{std::move(r)};
  }
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<NamespaceCommand> NamespaceCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "list") return NamespaceCommand{nspace::List{}};
  if (name == "set") {
    nspace::Set r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.grants = list_text(s, "grants");
    r.unlisted = flag(s, "unlisted");
    return NamespaceCommand{std::move(r)};
  }
  if (name == "delete") return NamespaceCommand{nspace::Delete{TROV_TRY(req_text(s, "name"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<RefCommand> RefCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "list") return RefCommand{ref::List{}};
  if (name == "set") {
    ref::Set r;
    r.name = TROV_TRY(req_text(s, "name"));
    // seq stays empty when it is not given, which differs from a given 0. Code that uses the
    // record must test the optional before reading it.
    r.seq = opt_u64(s, "seq");
    r.tag = flag(s, "tag");
    r.sign = opt_path(s, "sign");
    r.force = flag(s, "force");
    return RefCommand{std::move(r)};
  }
  if (name == "delete") return RefCommand{ref::Delete{TROV_TRY(req_text(s, "name"))}};
  if (name == "rule") {
    ref::Rule r;
    r.name = TROV_TRY(req_text(s, "name"));
    r.require = list_text(s, "require");
    r.advance = flag(s, "advance");
    r.clear = flag(s, "clear");
    return RefCommand{std::move(r)};
  }
  if (name == "verify") return RefCommand{ref::Verify{TROV_TRY(req_text(s, "name"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

// kind and title are the required values. kind is read first, so its error wins when both fail.
// details and details_file are stored independently, with no preference between them at this
// point.
Conv<Attest> Attest::from_matches(const At& at) {
  Attest r;
  r.kind = TROV_TRY(req_text(at, "kind"));
  r.id = opt_text(at, "id");
  r.topic = opt_text(at, "topic");
  r.fail = flag(at, "fail");
  r.title = TROV_TRY(req_text(at, "title"));
  r.details = opt_text(at, "details");
  r.details_file = opt_path(at, "details_file");
  r.sign = opt_path(at, "sign");
  return r;
}

// Filled by position: the values must follow the field order in Ready, id and then mark.
Conv<Ready> Ready::from_matches(const At& at) { return Ready{opt_text(at, "id"), flag(at, "mark")}; }

Conv<Draft> Draft::from_matches(const At& at) { return Draft{opt_text(at, "id")}; }

Conv<KeyCommand> KeyCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "add") {
    key::Add r;
    r.file = TROV_TRY(req_path(s, "file"));
    r.label = TROV_TRY(req_text(s, "label"));
    r.persona = opt_text(s, "persona");
    return KeyCommand{std::move(r)};
  }
  if (name == "list") return KeyCommand{key::List{}};
  // The id is read as a signed 64-bit number to match key::Remove. Braces reject narrowing, so
  // changing only one of the two integer types can stop this line from compiling.
  if (name == "remove") return KeyCommand{key::Remove{TROV_TRY(req_i64(s, "id"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<WebhookCommand> WebhookCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "add") {
    webhook::Add r;
    r.url = TROV_TRY(req_text(s, "url"));
    r.events = list_text(s, "events");
    r.secret = opt_text(s, "secret");
    return WebhookCommand{std::move(r)};
  }
  if (name == "list") return WebhookCommand{webhook::List{}};
  if (name == "remove") return WebhookCommand{webhook::Remove{TROV_TRY(req_i64(s, "id"))}};
  return std::unexpected(unrecognized_subcommand(at, name));
}

Conv<Events> Events::from_matches(const At& at) { return Events{opt_i64(at, "after")}; }

// Order matters here without help from the compiler: an optional<int64_t> and an
// optional<uint64_t> convert to each other, so swapping after and count would still build and give
// wrong values.
Conv<Watch> Watch::from_matches(const At& at) { return Watch{opt_i64(at, "after"), opt_u64(at, "count")}; }

Conv<ImportCommand> ImportCommand::from_matches(const At& at) {
  std::string_view name = TROV_TRY(subcommand_name(at));
  At s = at.next();
  if (name == "git") {
    imports::Git r;
    r.repo = TROV_TRY(req_path(s, "repo"));
    r.branch = TROV_TRY(req_text(s, "branch"));
    // The three switches are independent booleans, so all eight combinations can reach the
    // receiver.
    r.create = flag(s, "create");
    r.adopt = flag(s, "adopt");
    r.shallow = flag(s, "shallow");
    return ImportCommand{std::move(r)};
  }
  if (name == "subtree") {
    imports::Subtree r;
    r.repo = TROV_TRY(req_path(s, "repo"));
    r.into = TROV_TRY(req_text(s, "into"));
    // commit is required for a subtree, unlike url, and is kept as text with no check of its form
    // in this function.
    r.commit = TROV_TRY(req_text(s, "commit"));
    r.url = opt_text(s, "url");
    return ImportCommand{std::move(r)};
  }
  return std::unexpected(unrecognized_subcommand(at, name));
}

}  // namespace trov::cli::commands
