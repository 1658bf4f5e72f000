#pragma once

// What the object store needs of one database connection: its pack store
// and pack tables, the open transaction's pending packs, and the statements
// on the `objects` table. The SQL layer's connection provides it; tests use
// one in memory.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "server/blobstore/blob_store.h"
#include "server/store/pack_store.h"
#include "server/store/pack_tables.h"
#include "server/store/pending_pack.h"

namespace trov::db {

// One row of `objects`: the stored bytes and how to read them.
struct ObjectRow {
  uint8_t kind = 0;
  Bytes data;
  bool z = false;
  bool ext = false;
};

// A row as a batch read returns it; `hash` is the column as stored.
struct ObjectRowItem {
  Bytes hash;
  uint8_t kind = 0;
  Bytes data;
  bool z = false;
  bool ext = false;
};

class ObjectDb {
 public:
  virtual ~ObjectDb() = default;

  virtual const packs::PackStore& pack_store() const = 0;
  // None when packs live in a blob store, or there is no connection.
  virtual packs::PackTables* pack_tables() = 0;
  // The process-wide blob store, or none.
  virtual std::shared_ptr<blobstore::BlobStore> blob_store() const = 0;
  // SQLite: not in autocommit; PostgreSQL: inside a transaction.
  virtual bool transaction_open() const = 0;

  // The open transaction's pending pack of a project.
  virtual const packs::PendingItem* pending_object(int64_t project, const Hash& id) const = 0;
  virtual std::vector<std::pair<Hash, uint8_t>> pending_hashes(int64_t project) const = 0;
  // Adds to the pending pack; past 64 MiB it is written out at once.
  virtual CoreResult<void> add_pending_object(int64_t project, const Hash& id, uint8_t kind, Bytes bytes) = 0;
  virtual void add_pending_delta(int64_t project, const Hash& new_blob, const Hash& old_blob) = 0;
  // Re-reads the project's pack list unless that was done already in the
  // open transaction; true when it did.
  virtual CoreResult<bool> pack_list(int64_t project) = 0;

  // "SELECT kind, data, z, ext FROM objects WHERE project_id = ?1 AND hash = ?2"
  virtual CoreResult<std::optional<ObjectRow>> read_object_row(int64_t project, const Hash& id) = 0;
  // "SELECT 1 FROM objects WHERE project_id = ?1 AND hash = ?2"
  virtual CoreResult<bool> object_row_exists(int64_t project, const Hash& id) = 0;
  // "INSERT INTO objects (project_id, hash, kind, data, z, ext) VALUES (...) ON CONFLICT DO NOTHING"
  virtual CoreResult<void> insert_object_row(int64_t project, const Hash& id, uint8_t kind, BytesView data, bool z,
                                             bool ext) = 0;
  // "UPDATE objects SET data = ?3, z = 1, ext = 0 WHERE project_id = ?1 AND hash = ?2"
  virtual CoreResult<void> update_object_delta(int64_t project, const Hash& id, BytesView data) = 0;
  // "SELECT ext FROM objects WHERE project_id = ?1 AND hash = ?2 AND kind = 1"
  virtual CoreResult<std::optional<bool>> blob_row_ext(int64_t project, const Hash& id) = 0;
  // "SELECT hash, kind, data, z, ext FROM objects WHERE project_id = ?1 AND hash IN (...)", at most 200 ids.
  virtual CoreResult<std::vector<ObjectRowItem>> object_rows(int64_t project, std::span<const Hash> ids) = 0;
  // "SELECT hash FROM objects WHERE project_id = ?1 AND hash IN (...)", at most 200 ids.
  virtual CoreResult<std::vector<Bytes>> present_hashes(int64_t project, std::span<const Hash> ids) = 0;
  // "SELECT hash, kind FROM objects WHERE project_id = ?1"
  virtual CoreResult<std::vector<std::pair<Bytes, int64_t>>> object_kinds(int64_t project) = 0;
};

}  // namespace trov::db
