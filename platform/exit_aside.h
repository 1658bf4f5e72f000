#pragma once

// The end of a process that has used much memory, without waiting for it.
// Giving back a few hundred megabytes as a process exits takes tens of
// milliseconds, and whoever waits for the process waits for that too. A
// helper that shares the process's memory (and nothing else: its copies of
// the descriptors are closed before this returns) stays until the process
// has ended, and then gives the memory back as it ends itself.

#include <string>

namespace trov::platform {

// Whether the helper was started; without it, the process's exit gives its
// memory back as usual. For a process about to exit only: the memory it
// frees from here on is not given back until the helper ends. The files
// left to remove_after_exit go once the process has ended (at once, when
// no helper starts).
bool exit_aside();

// A file the command is done with (an old undo point's entry), removed by
// the helper once the process has ended, so that the command does not wait
// for its filesystem's journal. Anywhere but in a process that ends with
// its command (platform/discard.h), at once.
void remove_after_exit(std::string path);

}  // namespace trov::platform
