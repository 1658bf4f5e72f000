#pragma once

// Running a program as a child process (no shell) and collecting what it
// writes to standard output.

#include <optional>
#include <string>
#include <vector>

namespace trov::platform::process {

// The program is looked up on PATH; standard input and error go to
// /dev/null. None when it cannot start or exits unsuccessfully.
std::optional<std::string> capture(const std::vector<std::string>& argv);

}  // namespace trov::platform::process
