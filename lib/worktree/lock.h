#pragma once

// The worktree lock: an exclusive lock on `.trov/lock`, re-entrant within one
// process through a process-wide registry of held roots. Taking it again for
// a held root succeeds at once; one unlock releases it, however often it was
// taken. A routine that may run under its caller's lock asks holds_lock()
// first and unlocks only when it took the lock itself.

#include <filesystem>

#include "lib/error.h"

namespace trov::worktree {

// Takes the lock of the worktree at root (creating .trov and the lock file
// when missing). Waits silently for one second, then prints
// "waiting for another trov command in {} ..." once and waits without limit.
client::Result<void> lock(const std::filesystem::path& root);
bool holds_lock(const std::filesystem::path& root);
void unlock(const std::filesystem::path& root);

}  // namespace trov::worktree
