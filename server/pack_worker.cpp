/*
 * Looks up the pack store that a database's connections carry and runs maintenance over it only
 * when it is there and enabled.
 */
#include "server/pack_worker.h"

#include "server/store/conn_store.h"
#include "server/store/maintain.h"

namespace trov::server {

namespace {

std::shared_ptr<packs::PackStore> served_pack_store(const sql::Db& db) {
  auto r = sql::run_blocking(db, sql::StopContext::none(), true,
                             [](sql::Conn& c) -> sql::DbResult<std::shared_ptr<packs::PackStore>> {
                               // The cast gives null both for an absent store and for another kind
                               // of store.
                               auto* s = dynamic_cast<const packs::ConnPackStore*>(c.stores().packs.get());
                               if (!s) return std::shared_ptr<packs::PackStore>();
                               return s->store();
                             });
  // A database error also yields no store, so both functions below then treat packs as off.
  return r ? *r : nullptr;
}

}  // namespace

bool packs_on(const sql::Db& db) {
  auto s = served_pack_store(db);
  return s && s->enabled;
}

void maintain_packs(const sql::Db& db, const std::atomic<bool>& stop) {
  auto s = served_pack_store(db);
  if (!s || !s->enabled) return;
  packs::maintain(db, *s, stop);
}

}  // namespace trov::server
