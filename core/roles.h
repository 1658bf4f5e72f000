#pragma once

// Access vocabulary shared by server, client and web UI: the built-in project
// roles (also the token scopes), the seven project abilities held as a bit
// set, and the conversions between their texts and values.
//
// The entry point for user-given roles is trov::parse_role.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace trov {

// A built-in project role, ordered read < write < admin. Token scopes are
// the same three levels.
enum class Role : uint8_t { Read = 0, Write = 1, Admin = 2 };
using TokenScope = Role;

// The JSON spelling: "read", "write", "admin".
std::string_view role_json(Role r);
// The spelling shown to people: "viewer", "developer", "admin".
std::string_view role_name(Role r);

// Accepts either spelling, exactly as given (no trimming, no case folding).
// Anything else: Invalid "unknown role {} (use viewer, developer or admin)".
CoreResult<Role> parse_role(std::string_view text);

// One project ability; its value is its bit number in an AbilitySet.
enum class Ability : uint8_t {
  Code = 0,
  Land = 1,
  Approve = 2,
  Check = 3,
  Tasks = 4,
  ManageTasks = 5,
  Admin = 6,
};
inline constexpr int ABILITY_COUNT = 7;

// Bit n set means ability n is held. Bit 7 is never set here and is ignored
// when a set is listed.
using AbilitySet = uint8_t;

inline constexpr AbilitySet ability_bit(Ability a) {
  return static_cast<AbilitySet>(1u << static_cast<unsigned>(a));
}

// "code", "land", "approve", "check", "tasks", "manage-tasks", "admin".
std::string_view ability_name(Ability a);

// 0x00, 0x1F (code, land, approve, check, tasks) and 0x7F.
AbilitySet role_abilities(Role r);
AbilitySet abilities_from_list(std::span<const Ability> list);
// The abilities held, code first.
std::vector<Ability> abilities_of_set(AbilitySet set);
// Names joined by "," with no blanks; the empty set gives "".
std::string format_abilities(AbilitySet set);

// Trims Unicode white space, then matches a name exactly. Anything else:
// Invalid "unknown ability {} (use code, land, ...)" quoting the text as given.
CoreResult<Ability> parse_ability(std::string_view text);
// The stored form of a custom role: names separated by ",", each trimmed,
// empty pieces skipped. The first bad piece is the error.
CoreResult<AbilitySet> parse_ability_list(std::string_view text);

}  // namespace trov
