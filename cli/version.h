#pragma once

// `trov --version` and `trov update`: the command layer over the release
// location (cli/update.h).

#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands/account.h"
#include "cli/context.h"
#include "cli/output.h"

namespace trov::cli::version {

// The version report; it runs a quick update check unless
// TROV_NO_UPDATE_CHECK turns it off. Never fails.
CommandOutput version(const parser::Env& env);

// `trov update [--check] [--to <version>] [--force]`.
CommandResult<CommandOutput> update(const Ctx& ctx, const commands::Update& args);

// Byte sizes as the progress line shows them.
std::string byte_size(uint64_t n);

// The progress line drawn on a console (carriage return and erase-line first).
std::string progress_line(std::string_view version, uint64_t done, uint64_t total, double elapsed_seconds);

}  // namespace trov::cli::version
