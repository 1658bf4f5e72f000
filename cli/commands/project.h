/*
 * Plain data passed from argument conversion to the code that carries a command out. A command
 * with subcommands is a struct around a variant `v`, and each alternative holds only the arguments
 * of its own subcommand; a simple command is a single struct with its own from_matches. Values are
 * held directly, without pointers, which is why the member and role commands are defined before
 * the project records that contain them.
 */
#pragma once

// The records of project administration and of the automation around
// changesets: project, namespace, ref, attest, ready, draft, key, webhook,
// events, watch and import.

#include <cstdint>
#include <optional>
#include <variant>

#include "cli/commands/work.h"

namespace trov::cli::commands {

namespace member {
struct Add {
  Text user;
  Text role;
};
struct Remove {
  Text user;
};
struct List {};
}  // namespace member

// Stands on its own as a command type, with its own from_matches, and is also embedded whole in
// project::Member.
struct MemberCommand {
  std::variant<member::Add, member::Remove, member::List> v;
  static Conv<MemberCommand> from_matches(const At& at);
};

namespace role {
struct List {};
struct Add {
  Text name;
  Texts can;
  Text description;
};
struct Remove {
  Text name;
};
}  // namespace role

struct RoleCommand {
  std::variant<role::List, role::Add, role::Remove> v;
  static Conv<RoleCommand> from_matches(const At& at);
};

namespace project {
struct Create {
  Text name;
  Text description;
};
struct List {};
struct Show {
  std::optional<Text> name;
};
// Wraps a complete nested command, so the receiver has two variants to take apart: first
// ProjectCommand::v to find Member, then command.v to find add, remove or list.
struct Member {
  MemberCommand command;
};
struct Role {
  RoleCommand command;
};
struct Require {
  Texts kinds;
};
struct Reset {
  // A starting value only. Conversion either replaces it or fails, so a 0 in a converted record
  // was really read as 0.
  uint64_t rev = 0;
  bool yes = false;
  bool dry_run = false;
  Text reason;
};
struct Export {
  Path output;
};
struct Import {
  Path file;
  std::optional<Text> name;
  Texts map_user;
  bool create_users = false;
  bool replace = false;
  bool yes = false;
};
// `to` is optional in the type, so a record can exist without a target. Check it before use, also
// when cancel is false.
struct Migrate {
  std::optional<Text> to;
  std::optional<Text> name;
  Texts map_user;
  bool create_users = false;
  std::optional<Path> keep;
  bool yes = false;
  bool cancel = false;
};
// Describes a change and not a full set of rules. An unset optional means the option was not
// given, and for the bool ones that is distinct from false. An empty list cannot say "remove all",
// which is why owners and path_rules each have a clear flag beside them. A list and its clear flag
// can both be set in one record.
struct Rules {
  Texts owners;
  bool clear_owners = false;
  Texts protect;
  Texts unprotect;
  std::optional<bool> shared_to_land;
  std::optional<Text> ready_namespace;
  std::optional<bool> public_;
  std::optional<uint32_t> approvals;
  Texts path_rules;
  bool clear_path_rules = false;
  std::optional<bool> signed_;
};
}  // namespace project

struct ProjectCommand {
  std::variant<project::Create, project::List, project::Show, project::Member, project::Role, project::Require,
               project::Reset, project::Export, project::Import, project::Migrate, project::Rules>
      v;
  static Conv<ProjectCommand> from_matches(const At& at);
};

namespace nspace {
struct List {};
struct Set {
  Text name;
  Texts grants;
  bool unlisted = false;
};
struct Delete {
  Text name;
};
}  // namespace nspace

// The alternatives live in `nspace` because `namespace` is a reserved word and cannot name one.
struct NamespaceCommand {
  std::variant<nspace::List, nspace::Set, nspace::Delete> v;
  static Conv<NamespaceCommand> from_matches(const At& at);
};

namespace ref {
struct List {};
struct Set {
  Text name;
  std::optional<uint64_t> seq;
  bool tag = false;
  std::optional<Path> sign;
  bool force = false;
};
struct Delete {
  Text name;
};
// An empty require list is the same as leaving the option out, so clear carries its own meaning as
// a separate flag.
struct Rule {
  Text name;
  Texts require;
  bool advance = false;
  bool clear = false;
};
struct Verify {
  Text name;
};
}  // namespace ref

struct RefCommand {
  std::variant<ref::List, ref::Set, ref::Delete, ref::Rule, ref::Verify> v;
  static Conv<RefCommand> from_matches(const At& at);
};

// id and topic are both optional and neither excludes the other in the type; a record may hold
// both or none.
struct Attest {
  Text kind;
  std::optional<Text> id;
  std::optional<Text> topic;
  bool fail = false;
  Text title;
  std::optional<Text> details;
  std::optional<Path> details_file;
  std::optional<Path> sign;
  static Conv<Attest> from_matches(const At& at);
};

struct Ready {
  std::optional<Text> id;
  bool mark = false;
  static Conv<Ready> from_matches(const At& at);
};

struct Draft {
  std::optional<Text> id;
  static Conv<Draft> from_matches(const At& at);
};

namespace key {
struct Add {
  Path file;
  Text label;
  std::optional<Text> persona;
};
struct List {};
struct Remove {
  int64_t id = 0;
};
}  // namespace key

struct KeyCommand {
  std::variant<key::Add, key::List, key::Remove> v;
  static Conv<KeyCommand> from_matches(const At& at);
};

namespace webhook {
struct Add {
  Text url;
  Texts events;
  std::optional<Text> secret;
};
struct List {};
struct Remove {
  int64_t id = 0;
};
}  // namespace webhook

struct WebhookCommand {
  std::variant<webhook::Add, webhook::List, webhook::Remove> v;
  static Conv<WebhookCommand> from_matches(const At& at);
};

struct Events {
  std::optional<int64_t> after;
  static Conv<Events> from_matches(const At& at);
};

// An unset count differs from a count of 0, so the receiver must not collapse the two with a
// default of 0.
struct Watch {
  std::optional<int64_t> after;
  std::optional<uint64_t> count;
  static Conv<Watch> from_matches(const At& at);
};

namespace imports {
struct Git {
  Path repo;
  Text branch;
  bool create = false;
  bool adopt = false;
  bool shallow = false;
};
struct Subtree {
  Path repo;
  Text into;
  Text commit;
  std::optional<Text> url;
};
}  // namespace imports

struct ImportCommand {
  std::variant<imports::Git, imports::Subtree> v;
  static Conv<ImportCommand> from_matches(const At& at);
};

}  // namespace trov::cli::commands
