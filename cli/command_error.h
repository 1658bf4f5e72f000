#pragma once

// The error a command ends with: the client library's error, which carries
// either a `UserError` (code, message, hint, detail) or another failure,
// with its chain of context messages.

#include <string_view>

#include "cli/json_value.h"
#include "lib/error.h"

namespace trov::cli {

using UserError = client::UserError;
using CommandError = client::Error;

template <class T>
using CommandResult = client::Result<T>;

// The user error that the error carries, if any.
inline const UserError* find_user_error(const CommandError& e) { return e.user_error(); }

// "`trov …` is not available in this build yet": the answer of the commands
// whose handlers come later.
CommandError not_available(std::string_view command);

}  // namespace trov::cli
