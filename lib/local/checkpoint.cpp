#include "lib/local/checkpoint.h"

#include <sqlite3.h>

#include <string>

#include "lib/local/store.h"
#include "platform/detached.h"
#include "platform/discard.h"

namespace trov::local {

namespace {

// An existing store only, never one made anew; the log is found as the
// file is first read.
sqlite3* open_existing(const char* file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
    return db;
  sqlite3_close(db);
  return nullptr;
}

// How long the detached copy waits for the command to end before it closes
// the store anyway (a long-running command, such as the daemon, closes it
// later itself).
constexpr int WAIT_FOR_COMMAND_MS = 10000;

}  // namespace

void checkpoint_aside(const LocalStore& store) {
  const char* name = sqlite3_db_filename(store.conn().raw(), "main");
  if (!name || !*name || sqlite3_db_readonly(store.conn().raw(), "main") != 0) return;
  std::string file(name);
  if (platform::process_ends_with_command() &&
      platform::start_detached({std::string(CHECKPOINT_COMMAND), file})) {
    sqlite3_db_config(store.conn().raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return;
  }
  platform::leave_to_exit([file = std::move(file)] {
    sqlite3* db = open_existing(file.c_str());
    if (db) (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close(db);
  });
}

int run_detached_checkpoint(const char* file) {
  sqlite3* db = open_existing(file);
  if (!db) return 1;
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  (void)platform::wait_for_starter(WAIT_FOR_COMMAND_MS);
  // Closed last, this copies what the command wrote after the checkpoint
  // and removes the log.
  sqlite3_close(db);
  return 0;
}

}  // namespace trov::local
