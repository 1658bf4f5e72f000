#pragma once

// Running a program as a child process (no shell) and collecting what it
// writes to its standard output and error.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace trov::platform::process {

// What a program that ran to its end left behind.
struct Finished {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;     // its standard output
  std::string err;     // its standard error
};

// Why a run gave no Finished: the program could not be started (not on
// PATH, not executable), or it started and then waiting for it or reading
// its output failed, or it wrote more than the limit.
struct RunError {
  bool started = false;
  std::error_code code;
};

// The most a run keeps of either stream by default.
inline constexpr size_t kOutputLimit = size_t{16} << 20;

// Runs the program (looked up on PATH; argv[0] is its name) with standard
// input from /dev/null, collecting both outputs until it exits. A program
// that writes more than `limit` bytes to either stream is killed and the run
// fails with "file too large".
std::expected<Finished, RunError> run(const std::vector<std::string>& argv, size_t limit = kOutputLimit);

// Its standard output when it exits successfully; none when it cannot start
// or fails.
std::optional<std::string> capture(const std::vector<std::string>& argv);

}  // namespace trov::platform::process
