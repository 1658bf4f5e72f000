#include "lib/local/checkpoint.h"

#include <sqlite3.h>

#include <string>

#include "lib/local/store.h"
#include "platform/discard.h"

namespace trov::local {

void checkpoint_aside(const LocalStore& store) {
  const char* name = sqlite3_db_filename(store.conn().raw(), "main");
  if (!name || !*name || sqlite3_db_readonly(store.conn().raw(), "main") != 0) return;
  platform::leave_to_exit([file = std::string(name)] {
    // An existing file only, never one made anew.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        // The log is found as the file is first read.
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close(db);
  });
}

}  // namespace trov::local
