#pragma once

// What a command yields and how it reaches the terminal: Markdown by
// default, the JSON value with --json, selected values with --filter; and
// errors as Markdown or as one JSON object on standard error.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_error.h"
#include "cli/json_value.h"

namespace trov::cli {

struct CommandOutput {
  std::string markdown;
  Json value;
  bool printed = false;  // the command already wrote its output while it ran
  // Fills in members of `value` that cost much to build (one for each file
  // of a large changeset) only when the value is printed: with --json or a
  // filter. The member is in `value` already, null, so that it keeps its
  // place.
  std::function<void(Json&)> complete_value;
};

}  // namespace trov::cli

namespace trov::cli::output {

// The values at a dotted filter path ("changesets.*.id").
std::vector<const Json*> select(const Json& value, std::string_view path);

// What print_value writes to standard output.
std::string render_value(const CommandOutput& out, bool json, const std::optional<std::string>& filter);
void print_value(const CommandOutput& out, bool json, const std::optional<std::string>& filter);

// The closing "Next" section: empty for no steps.
std::string next_steps(const std::vector<std::string>& steps);

// The error record as a JSON object (detail, error, hint, message).
Json error_json(const CommandError& error);
// What print_error writes to standard error.
std::string render_error(const CommandError& error, bool json);
void print_error(const CommandError& error, bool json);

}  // namespace trov::cli::output
