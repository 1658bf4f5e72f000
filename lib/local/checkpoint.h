#pragma once

// The store's log copied into its file on the side. In WAL mode a write
// goes to the log, and the last connection to close copies the log into
// the database file (and syncs it) while the command waits: after a record
// of a whole tree rewrote its long text, that is tens of megabytes. A
// passive checkpoint on a connection of its own, on a thread, does the
// copying while the command goes on with other work; what is written after
// it is left to the close, as before. Nothing waits for it but this object:
// a checkpoint that cannot run (the log busy, a store that cannot be
// written) is let be, and the close copies what it left.

#include <thread>

namespace trov::local {

class LocalStore;

class CheckpointAside {
 public:
  explicit CheckpointAside(const LocalStore& store);
  ~CheckpointAside();  // waits for the checkpoint
  CheckpointAside(const CheckpointAside&) = delete;
  CheckpointAside& operator=(const CheckpointAside&) = delete;

 private:
  std::thread thread_;
};

}  // namespace trov::local
