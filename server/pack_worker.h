#pragma once

// The pack maintenance worker of `serve`, over the pack store that the served
// database's connections carry.

#include <atomic>

#include "server/sql/db.h"

namespace trov::server {

// Whether the database's connections carry a pack store that keeps packs.
bool packs_on(const sql::Db& db);
// Folds, repacks and retires packs after TROV_PACK_MAINTAIN_DELAY, then every
// TROV_PACK_MAINTAIN_EVERY seconds, until `stop`; returns at once when packs
// are off.
void maintain_packs(const sql::Db& db, const std::atomic<bool>& stop);

}  // namespace trov::server
