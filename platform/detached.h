#pragma once

// Work handed to a copy of this program that outlives the command: the
// command's process ends without waiting for it. The copy's input is a pipe
// that this process holds open until it ends (or, in a process that keeps
// running, until the copy has ended), so the copy can tell when it is alone;
// its output and errors go to /dev/null, and it runs in a session of its
// own (a terminal's interrupt or hang-up is for the command only).

#include <string>
#include <vector>

namespace trov::platform {

// Starts this program again with `args` after its name; whether it started.
// Copies started earlier that have ended are reaped here, and their pipes
// closed.
bool start_detached(const std::vector<std::string>& args);

// In the copy: waits until the process that started it has ended, or at
// most `ms` milliseconds; whether it has ended.
bool wait_for_starter(int ms);

}  // namespace trov::platform
