#pragma once

// The store's log copied into its file on the side. In WAL mode a write
// goes to the log, and the last connection to close copies the log into
// the database file (and syncs it) while the command waits: after a record
// of a whole tree rewrote its long text, that is tens of megabytes. A
// passive checkpoint on a connection of its own does the copying while the
// command goes on with other work; what is written after it is left to the
// close, as before. A checkpoint that cannot run (the log busy, a store
// that cannot be written) is let be, and the close copies what it left.

namespace trov::local {

class LocalStore;

// In the trov process the checkpoint runs on a thread of its own until the
// process ends (platform::leave_to_exit); anywhere else it is done before
// this returns.
void checkpoint_aside(const LocalStore& store);

}  // namespace trov::local
