/*
 * Converts roles and abilities between enum values, texts and bits. Two constant tables, indexed
 * by the enum values, drive the ability functions, so table order and enum order must change
 * together. format_abilities writes a list that parse_ability_list reads back to the same set.
 */
#include "core/roles.h"

#include <fmt/format.h>

#include "core/names.h"
#include "core/quote.h"

namespace trov {

namespace {
// The position is the bit number: parse_ability turns an index into an Ability, and ability_name
// goes the other way.
constexpr std::string_view ABILITY_NAMES[ABILITY_COUNT] = {
    "code", "land", "approve", "check", "tasks", "manage-tasks", "admin",
};
// Indexed by Role. 0x1F sets bits 0 to 4, and 0x7F adds bits 5 and 6.
constexpr AbilitySet ROLE_ABILITIES[3] = {0x00, 0x1F, 0x7F};
}  // namespace

std::string_view role_json(Role r) {
  switch (r) {
    case Role::Read: return "read";
    case Role::Write: return "write";
    case Role::Admin: return "admin";
  }
  // Reached only by a value outside the enum, which is then shown as the lowest role.
  return "read";
}

std::string_view role_name(Role r) {
  switch (r) {
    case Role::Read: return "viewer";
    case Role::Write: return "developer";
    case Role::Admin: return "admin";
  }
  return "viewer";
}

CoreResult<Role> parse_role(std::string_view text) {
  if (text == "read" || text == "viewer") return Role::Read;
  if (text == "write" || text == "developer") return Role::Write;
  if (text == "admin") return Role::Admin;
  return std::unexpected(
      CoreError::invalid(fmt::format("unknown role {} (use viewer, developer or admin)", quoted(text))));
}

std::string_view ability_name(Ability a) { return ABILITY_NAMES[static_cast<size_t>(a) % ABILITY_COUNT]; }

// The remainder keeps the index inside the table for a value outside the enum.
AbilitySet role_abilities(Role r) { return ROLE_ABILITIES[static_cast<size_t>(r) % 3]; }

AbilitySet abilities_from_list(std::span<const Ability> list) {
  AbilitySet set = 0;
  for (Ability a : list) set |= ability_bit(a);
  return set;
}

std::vector<Ability> abilities_of_set(AbilitySet set) {
  std::vector<Ability> out;
  for (int bit = 0; bit < ABILITY_COUNT; ++bit)
    if (set & (1u << bit)) out.push_back(static_cast<Ability>(bit));
  return out;
}

std::string format_abilities(AbilitySet set) {
  std::string out;
  for (Ability a : abilities_of_set(set)) {
    if (!out.empty()) out += ',';
    out += ability_name(a);
  }
  return out;
}

CoreResult<Ability> parse_ability(std::string_view text) {
  std::string_view t = trim_white_space(text);
  for (int bit = 0; bit < ABILITY_COUNT; ++bit)
    if (t == ABILITY_NAMES[bit]) return static_cast<Ability>(bit);
  return std::unexpected(CoreError::invalid(fmt::format(
      "unknown ability {} (use {})", quoted(text), fmt::join(std::begin(ABILITY_NAMES), std::end(ABILITY_NAMES), ", "))));
}

CoreResult<AbilitySet> parse_ability_list(std::string_view text) {
  AbilitySet set = 0;
  size_t start = 0;
  // Each round ends one past its comma, or one past the end of the text, which stops the loop. For
  // "code, land" start goes 0, 5, 11 and the set becomes 0x01 | 0x02 = 0x03.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) set |= ability_bit(TROV_TRY(parse_ability(piece)));
    start = comma + 1;
  }
  return set;
}

}  // namespace trov
