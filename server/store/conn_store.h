#pragma once

// The object store on a real database connection: the pack store as the SQL
// layer's connections carry it (pending packs are written through it at
// commit), the pack tables and the `objects` statements on a sql::Conn.

#include <memory>

#include "server/sql/conn.h"
#include "server/store/object_cache.h"
#include "server/store/object_db.h"
#include "server/store/objects.h"
#include "server/store/pack_store.h"
#include "server/store/pack_tables.h"

namespace trov::packs {

// A store error as a database error and back, the whole chain kept in the text.
sql::DbError to_db_error(const CoreError& e);
CoreError from_db_error(const sql::DbError& e);

class ConnPackStore final : public sql::PackStore {
 public:
  explicit ConnPackStore(std::shared_ptr<packs::PackStore> store) : store_(std::move(store)) {}
  bool enabled() const override { return store_->enabled; }
  sql::DbResult<std::optional<codec::PackWritten>> flush_pending(sql::Conn& conn, int64_t project,
                                                                 sql::PendingPack pack, bool journal) override;
  sql::DbResult<void> refresh_pack_list(sql::Conn& conn, int64_t project) override;
  const std::shared_ptr<packs::PackStore>& store() const { return store_; }

 private:
  std::shared_ptr<packs::PackStore> store_;
};

// Makes `store` the pack store of the connections that carry these stores.
void attach(sql::Stores& stores, std::shared_ptr<PackStore> store);
// The stores a database's connections carry, from the environment: the pack
// store (TROV_PACKS and its settings) and the record store (TROV_RECORDS),
// both over the process-wide blob store when one is installed.
sql::Stores stores_from_env();

// The pack store a connection carries (the placeholder when it has none of ours).
const PackStore& store_of(const sql::Conn& conn);

class SqlPackTables final : public PackTables {
 public:
  explicit SqlPackTables(sql::Conn& conn) : c_(conn) {}
  CoreResult<std::vector<std::pair<uint64_t, Bytes>>> list_entries(int64_t project, uint64_t from) override;
  CoreResult<std::optional<Bytes>> pack_slice(int64_t project, const std::string& name, uint64_t offset,
                                              uint64_t size) override;
  void retry_later(const std::string& cause) override { c_.retry_later(cause); }
  CoreResult<void> insert_pack_files(int64_t project, const std::string& name, BytesView pack, BytesView idx) override;
  CoreResult<uint64_t> next_list_number(int64_t project) override;
  CoreResult<bool> insert_list_entry(int64_t project, uint64_t n, BytesView entry) override;
  CoreResult<void> delete_pack_files(int64_t project, const std::string& name) override;
  CoreResult<void> insert_pack_stats(int64_t project, const std::string& name, uint64_t objects,
                                     uint64_t bytes) override;
  CoreResult<void> delete_pack_stats(int64_t project, const std::vector<std::string>& names) override;

 private:
  sql::Conn& c_;
};

}  // namespace trov::packs

namespace trov::db {

// The object store's view of one connection.
class ConnObjects final : public ObjectDb {
 public:
  explicit ConnObjects(sql::Conn& conn) : c_(conn), tables_(conn) {}

  const packs::PackStore& pack_store() const override { return packs::store_of(c_); }
  packs::PackTables* pack_tables() override { return pack_store().blob_store ? nullptr : &tables_; }
  std::shared_ptr<blobstore::BlobStore> blob_store() const override { return blobstore::current(); }
  bool transaction_open() const override { return c_.in_transaction(); }
  const packs::PendingItem* pending_object(int64_t project, const Hash& id) const override;
  std::vector<std::pair<Hash, uint8_t>> pending_hashes(int64_t project) const override {
    return c_.pending_hashes(project);
  }
  CoreResult<void> add_pending_object(int64_t project, const Hash& id, uint8_t kind, Bytes bytes) override;
  void add_pending_delta(int64_t project, const Hash& n, const Hash& o) override { c_.add_pending_delta(project, n, o); }
  CoreResult<bool> pack_list(int64_t project) override;
  CoreResult<std::optional<ObjectRow>> read_object_row(int64_t project, const Hash& id) override;
  CoreResult<bool> object_row_exists(int64_t project, const Hash& id) override;
  CoreResult<void> insert_object_row(int64_t project, const Hash& id, uint8_t kind, BytesView data, bool z,
                                     bool ext) override;
  CoreResult<void> update_object_delta(int64_t project, const Hash& id, BytesView data) override;
  CoreResult<std::optional<bool>> blob_row_ext(int64_t project, const Hash& id) override;
  CoreResult<std::vector<ObjectRowItem>> object_rows(int64_t project, std::span<const Hash> ids) override;
  CoreResult<std::vector<Bytes>> present_hashes(int64_t project, std::span<const Hash> ids) override;
  CoreResult<std::vector<std::pair<Bytes, int64_t>>> object_kinds(int64_t project) override;

  sql::Conn& conn() { return c_; }

 private:
  sql::Conn& c_;
  packs::SqlPackTables tables_;
  // The last pending item asked for: its bytes live here while the caller reads them.
  mutable std::optional<packs::PendingItem> last_pending_;
};

}  // namespace trov::db

namespace trov::cache {

// The object cache of one operation on a connection: the uncached project
// store beneath it and prefetch reading rows in batches.
class ConnCache {
 public:
  ConnCache(sql::Conn& conn, int64_t project);
  ConnCache(const ConnCache&) = delete;
  ConnCache& operator=(const ConnCache&) = delete;
  ObjectCache& store() { return cache_; }
  db::ConnObjects& objects() { return objects_; }

 private:
  db::ConnObjects objects_;
  db::ProjectStore uncached_;
  ObjectCache cache_;
};

}  // namespace trov::cache
