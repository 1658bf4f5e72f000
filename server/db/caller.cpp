/*
 * Translates role texts and abilities into the values and words that access checks and refusals
 * use, and builds the caller for requests without a token.
 */
#include "server/db/caller.h"

namespace trov::db {

Caller anonymous_caller() {
  Caller c;
  // Only the names are set. The defaults leave user_id at 0, which the access checks read as not
  // signed in, and the scope at read.
  c.user = "anonymous";
  c.persona = "anonymous";
  return c;
}

std::optional<Role> parse_role_level(std::string_view text) {
  auto r = parse_role(text);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<Role> org_role_level(std::string_view text) {
  if (text == "owner" || text == "admin") return Role::Admin;
  if (text == "member") return Role::Write;
  return std::nullopt;
}

std::string_view article(std::string_view role_name) {
  if (!role_name.empty()) {
    switch (role_name.front()) {
      case 'a': case 'e': case 'i': case 'o': case 'u': return "an";
      default: break;
    }
  }
  return "a";
}

std::string_view ability_phrase(Ability a) {
  // Without a default case, a compiler that warns about unhandled enumerators can point out an
  // ability added without a phrase.
  switch (a) {
    case Ability::Code: return "make changesets and versions";
    case Ability::Land: return "land changesets and move refs";
    case Ability::Approve: return "approve changesets";
    case Ability::Check: return "record checks";
    case Ability::Tasks: return "add, claim and edit tasks";
    case Ability::ManageTasks: return "release, delete and hide tasks";
    case Ability::Admin: return "manage the project";
  }
  return "";
}

}  // namespace trov::db
