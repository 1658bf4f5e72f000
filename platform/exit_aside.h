#pragma once

// The end of a process that has used much memory, without waiting for it.
// Giving back a few hundred megabytes as a process exits takes tens of
// milliseconds, and whoever waits for the process waits for that too. A
// helper that shares the process's memory (and nothing else: its copies of
// the descriptors are closed before this returns) stays until the process
// has ended, and then gives the memory back as it ends itself.

namespace trov::platform {

// Whether the helper was started; without it, the process's exit gives its
// memory back as usual. For a process about to exit only: the memory it
// frees from here on is not given back until the helper ends.
bool exit_aside();

}  // namespace trov::platform
