#pragma once

// The one entry point of the executable: the version request, the help
// rewrite, parsing, dispatch, printing and the exit status.

#include <string>
#include <vector>

#include "cli/parser/parser.h"

namespace trov::cli::entry {

// `args` are all process arguments, the program name first. Returns the
// exit status: 0 success, 1 a failed command, 2 a refused command line.
int main(const std::vector<std::string>& args, const parser::Env& env);

// `-h`/`--help` before any command word becomes the `help` command.
std::vector<std::string> rewrite_help(std::vector<std::string> args);

// Whether the raw arguments ask for errors as JSON.
bool wants_json(const std::vector<std::string>& args);

// Whether the arguments (program name excluded) are only version flags and
// --json, with at least one version flag.
bool is_version_request(const std::vector<std::string>& args);

}  // namespace trov::cli::entry
