#pragma once

// The records store: changeset records (the "tcr1" content of a changeset
// version) in the `records` table, in the project's packs (kind 200) or in
// the blob store, with a memory cache of decoded records shared by every
// operation on the database.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/changeset_record.h"
#include "server/blobstore/blob_store.h"
#include "server/sql/conn.h"

namespace trov::records {

using Record = std::shared_ptr<const codec::ChangesetRecord>;

// Two generations of decoded records, each up to 64 MiB of encoded size.
class RecordCache {
 public:
  static constexpr uint64_t GENERATION_LIMIT = 67108864;
  Record get(const Hash& id);
  void insert(const Hash& id, Record r, uint64_t size);
  uint64_t current_bytes() const { return total_; }

 private:
  using Map = std::unordered_map<Hash, std::pair<Record, uint64_t>, HashHasher>;
  Map current_, previous_;
  uint64_t total_ = 0;
};

class RecordStore final : public sql::RecordStore {
 public:
  explicit RecordStore(std::shared_ptr<blobstore::BlobStore> blobs = nullptr) : blobs_(std::move(blobs)) {}
  const std::shared_ptr<blobstore::BlobStore>& blobs() const { return blobs_; }
  // Runs `f` on the cache under its mutex.
  template <class F>
  auto with_cache(F&& f) {
    std::lock_guard g(mu_);
    return f(cache_);
  }

 private:
  std::shared_ptr<blobstore::BlobStore> blobs_;
  std::mutex mu_;
  RecordCache cache_;
};

std::shared_ptr<RecordStore> new_table_store();
// TROV_RECORDS=blobs with a blob store installed: the one process-wide
// store over it; otherwise a new table store.
std::shared_ptr<RecordStore> open_from_env();
// "rec/{project}/{first two hex digits}/{64 hex digits}".
std::string record_key(int64_t project, const Hash& id);
std::string describe(const RecordStore& s);
// The connection's record store (a table store of its own when it has none of ours).
RecordStore& store_of(const sql::Conn& conn);

CoreResult<Hash> put(sql::Conn& conn, int64_t project, const std::vector<FileChange>& changes,
                     const std::vector<Conflict>& conflicts);
// One record per asked id, in order; an id found nowhere fails the call.
CoreResult<std::vector<Record>> get_many(sql::Conn& conn, int64_t project, std::span<const Hash> ids);
CoreResult<Record> get_one(sql::Conn& conn, int64_t project, const Hash& id);
// Takes from `ids` the records found in the pending pack or the packs.
CoreResult<std::vector<std::pair<Hash, Bytes>>> take_from_packs(sql::Conn& conn, int64_t project, std::vector<Hash>& ids,
                                                               bool refresh);

}  // namespace trov::records
