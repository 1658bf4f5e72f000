#pragma once

// The JSON names of the enumerations that travel in API records, in their
// declaration order (which is also the order the unknown-variant message
// lists them in). Declared beside the enums' own namespace so that the
// record tables find them.

#include <span>
#include <string_view>
#include <type_traits>

#include "core/roles.h"
#include "core/states.h"

namespace trov {

std::span<const std::string_view> json_enum_names(std::type_identity<TaskState>);
std::span<const std::string_view> json_enum_names(std::type_identity<TaskKind>);
std::span<const std::string_view> json_enum_names(std::type_identity<TaskVisibility>);
std::span<const std::string_view> json_enum_names(std::type_identity<Role>);
std::span<const std::string_view> json_enum_names(std::type_identity<Ability>);
std::span<const std::string_view> json_enum_names(std::type_identity<ChangesetState>);

}  // namespace trov
