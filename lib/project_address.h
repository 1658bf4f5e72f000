#pragma once

// Telling a project's address from a project name. `trov checkout` takes
// either a project name on the current server or an address copied from a
// server's web UI (https://host/projects/<name>) or a git-style address
// (https://host/<organisation>/<name>.git); an address is split into the
// server URL and the project name on that server. No network access.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace trov::checkout {

struct ProjectAddress {
  std::string server;
  std::string project;
  bool operator==(const ProjectAddress&) const = default;
};

// None when the text is a name (no "://" and at most one "/"); the server
// and project of an address; or a user error when the address names no
// project.
client::Result<std::optional<ProjectAddress>> parse_project_address(std::string_view text);

// A domain-like organisation word: letters, digits, '-' and '.', with at
// least one '.', neither first nor last.
bool is_organisation_word(std::string_view word);

// A project name: a valid name, or an organisation word, "/" and a valid
// name.
bool valid_project_name(std::string_view name);

}  // namespace trov::checkout
