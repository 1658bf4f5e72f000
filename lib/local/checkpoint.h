#pragma once

// The store's log copied into its file on the side. In WAL mode a write
// goes to the log, and the last connection to close copies the log into
// the database file (and syncs it) while the command waits: after a record
// of a whole tree rewrote its long text, that is tens of megabytes.
//
// In the trov process the copying is handed to a copy of the program that
// outlives the command (platform::start_detached): it checkpoints at once,
// waits for the command's process to end, and then closes the store, the
// last to do so, which copies what was written after its checkpoint and
// removes the log. The command's own connection then closes without
// copying. Where the copy cannot be started, a passive checkpoint runs on
// a thread while the command goes on, and the close copies what it left.
// A checkpoint that cannot run (the log busy, a store that cannot be
// written) is let be: the log stays whole, and the next close copies it.

#include <string_view>

namespace trov::local {

class LocalStore;

// Elsewhere than the trov process the checkpoint is done before this
// returns.
void checkpoint_aside(const LocalStore& store);

// The arguments by which the trov executable is the detached copy, and
// what it runs: the exit status.
inline constexpr std::string_view CHECKPOINT_COMMAND = "--checkpoint-store";
int run_detached_checkpoint(const char* file);

}  // namespace trov::local
