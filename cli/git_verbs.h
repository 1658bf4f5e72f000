#pragma once

// Git's verbs typed as trov commands: the error that names what to use here.

#include <optional>
#include <string_view>

#include "cli/command_error.h"

namespace trov::cli {

// The "git_command" error for a git verb (compared exactly); nothing for
// any other name.
std::optional<UserError> git_command_error(std::string_view name);

}  // namespace trov::cli
