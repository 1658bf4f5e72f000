/*
 * Gives six enumerations their JSON names, through one overload per enum that returns a view of a
 * constant array. A name belongs to an enumerator purely by position, so the arrays must follow
 * the enums' declaration order.
 */
#include "api/enums.h"

#include <array>

namespace trov {

namespace {
// Position decides the meaning: "completed" at index 3 names the fourth declared state. Swapping
// two names still compiles, and an array size raised without a new name leaves an empty string at
// the end.
constexpr std::array<std::string_view, 6> kTaskStates = {"draft", "ready", "claimed", "completed", "closed", "invalid"};
constexpr std::array<std::string_view, 5> kTaskKinds = {"task", "bug", "feature", "chore", "plan"};
constexpr std::array<std::string_view, 3> kVisibilities = {"public", "unlisted", "private"};
constexpr std::array<std::string_view, 3> kRoles = {"read", "write", "admin"};
constexpr std::array<std::string_view, 7> kAbilities = {"code",  "land",         "approve", "check",
                                                        "tasks", "manage-tasks", "admin"};
constexpr std::array<std::string_view, 4> kChangesetStates = {"active", "conflicted", "landed", "archived"};
}  // namespace

// The span points at an array with static storage, so it stays valid after the call.
std::span<const std::string_view> json_enum_names(std::type_identity<TaskState>) { return kTaskStates; }
std::span<const std::string_view> json_enum_names(std::type_identity<TaskKind>) { return kTaskKinds; }
std::span<const std::string_view> json_enum_names(std::type_identity<TaskVisibility>) { return kVisibilities; }
std::span<const std::string_view> json_enum_names(std::type_identity<Role>) { return kRoles; }
std::span<const std::string_view> json_enum_names(std::type_identity<Ability>) { return kAbilities; }
std::span<const std::string_view> json_enum_names(std::type_identity<ChangesetState>) { return kChangesetStates; }

}  // namespace trov
