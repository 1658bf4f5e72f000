/*
 * Formats the given command word into a message and returns it as a user error.
 */
#include "cli/command_error.h"

#include <fmt/format.h>

namespace trov::cli {

CommandError not_available(std::string_view command) {
  return UserError::make(fmt::format("`trov {}` is not available in this build yet", command));
}

}  // namespace trov::cli
