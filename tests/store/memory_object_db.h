/*
 * Lets object store code run without a database, keeping its state in plain maps that tests may
 * read or forge directly. New objects reach either the rows or a pending pack per project,
 * depending on which method the store code calls. Calling begin copies the rows and pack tables,
 * commit flushes the pending packs into the tables, and rollback puts the copies back. Pending
 * objects exist only until one of these ends the transaction, or until a pack grows over its limit
 * and is flushed early.
 */
#pragma once

// A connection in memory for the object store: the `objects` rows, the pack
// tables, and a transaction that can be committed (pending packs written
// out) or rolled back (everything since begin undone).

#include <map>
#include <set>

#include "server/store/object_db.h"
#include "server/store/pending_pack.h"
#include "tests/store/fake_pack_tables.h"

namespace trov::test {

// The pack store may be shared with the test, which can change its settings between calls. Its own
// blob store is separate from the blobs member here, which is what blob_store() hands out.
class MemoryObjectDb : public db::ObjectDb {
 public:
  MemoryObjectDb(std::shared_ptr<packs::PackStore> s, std::shared_ptr<blobstore::BlobStore> blobs = nullptr)
      : store(std::move(s)), blobs(std::move(blobs)) {}

  std::shared_ptr<packs::PackStore> store;
  std::shared_ptr<blobstore::BlobStore> blobs;
  MemoryPackTables tables;
  std::map<std::pair<int64_t, Hash>, db::ObjectRow> rows;
  bool tx = false;
  std::map<int64_t, packs::PendingPack> pending;
  // Projects whose pack list was already refreshed in this transaction; emptied when it ends.
  std::set<int64_t> listed;
  // Counts calls of object_rows and present_hashes, not single row reads. Nothing here resets it,
  // so a test sets it to zero before measuring.
  int row_batches = 0;
  // A log of every delta hint, which survives both commit and rollback, unlike the hints held in
  // pending.
  std::vector<std::pair<int64_t, pack::DeltaHint>> deltas;

  // Transactions do not nest: a second begin would overwrite the saved state with the changed one,
  // and rollback could no longer undo the first part.
  void begin() {
    tx = true;
    saved_rows_ = rows;
    saved_tables_ = tables;
  }
  // Packs are flushed one project at a time. If one fails, the rollback also takes back the table
  // changes of projects flushed before it, and the error is returned.
  CoreResult<void> commit() {
    for (auto& [project, p] : pending)
      if (auto r = packs::flush_pending(*store, pack_tables(), project, p, false); !r) {
        rollback();
        return std::unexpected(r.error());
      }
    end();
    return {};
  }
  // Restores rows and pack tables only. Bytes already written to a blob store and the log in
  // deltas stay.
  void rollback() {
    rows = saved_rows_;
    tables = saved_tables_;
    end();
  }

  const packs::PackStore& pack_store() const override { return *store; }
  // Null when the pack store has a blob store, which tells the pack functions that no tables are
  // in use.
  packs::PackTables* pack_tables() override { return store->blob_store ? nullptr : &tables; }
  std::shared_ptr<blobstore::BlobStore> blob_store() const override { return blobs; }
  bool transaction_open() const override { return tx; }
  const packs::PendingItem* pending_object(int64_t project, const Hash& id) const override {
    auto it = pending.find(project);
    return it == pending.end() ? nullptr : it->second.find(id);
  }
  // Every id in the list must have an item, since at() throws otherwise.
  std::vector<std::pair<Hash, uint8_t>> pending_hashes(int64_t project) const override {
    std::vector<std::pair<Hash, uint8_t>> out;
    if (auto it = pending.find(project); it != pending.end())
      for (const auto& id : it->second.ids) out.emplace_back(id, it->second.items.at(id).kind);
    return out;
  }
  CoreResult<void> add_pending_object(int64_t project, const Hash& id, uint8_t kind, Bytes bytes) override {
    auto& p = pending[project];
    p.add(id, kind, std::move(bytes));
    // An oversized pack is flushed before the commit, and its pending entry is erased only once
    // that has succeeded. The list is then refreshed directly, because pack_list skips a project
    // it has already listed in this transaction and the flushed objects would not be found. A
    // rollback still undoes the flush, as the tables were saved at begin.
    if (p.over_limit()) {
      TROV_TRY(packs::flush_pending(*store, pack_tables(), project, p, false));
      pending.erase(project);
      TROV_TRY(packs::refresh_pack_list(*store, pack_tables(), project));
    }
    return {};
  }
  void add_pending_delta(int64_t project, const Hash& n, const Hash& o) override {
    pending[project].add_hint(n, o);
    deltas.push_back({project, {n, o}});
  }
  // Returns whether a refresh took place. Within a transaction that happens once per project;
  // outside one, on each call. The project is noted only after success, so a failed refresh is
  // tried again.
  CoreResult<bool> pack_list(int64_t project) override {
    if (tx && listed.contains(project)) return false;
    TROV_TRY(packs::refresh_pack_list(*store, pack_tables(), project));
    if (tx) listed.insert(project);
    return true;
  }
  CoreResult<std::optional<db::ObjectRow>> read_object_row(int64_t project, const Hash& id) override {
    auto it = rows.find({project, id});
    if (it == rows.end()) return std::optional<db::ObjectRow>();
    return std::optional<db::ObjectRow>(it->second);
  }
  CoreResult<bool> object_row_exists(int64_t project, const Hash& id) override { return rows.contains({project, id}); }
  CoreResult<void> insert_object_row(int64_t project, const Hash& id, uint8_t kind, BytesView data, bool z,
                                     bool ext) override {
    // An existing row wins: inserting the same object twice leaves the first row untouched, even
    // if it was since turned into a delta.
    rows.try_emplace({project, id}, db::ObjectRow{kind, Bytes(data), z, ext});
    return {};
  }
  // The row must exist, since at() throws otherwise. The delta is held in the row itself in
  // compressed form, hence z set and ext cleared; the kind stays.
  CoreResult<void> update_object_delta(int64_t project, const Hash& id, BytesView data) override {
    auto& r = rows.at({project, id});
    r.data = Bytes(data);
    r.z = true;
    r.ext = false;
    return {};
  }
  // Empty for a missing row and for one that is not a blob, so a caller cannot tell these apart.
  // Otherwise the inner value says whether the content is held outside the row.
  CoreResult<std::optional<bool>> blob_row_ext(int64_t project, const Hash& id) override {
    auto it = rows.find({project, id});
    if (it == rows.end() || it->second.kind != 1) return std::optional<bool>();
    return std::optional<bool>(it->second.ext);
  }
  // Ids without a row are left out, so results cannot be matched to the request by position; each
  // item carries its 32 hash bytes for that.
  CoreResult<std::vector<db::ObjectRowItem>> object_rows(int64_t project, std::span<const Hash> ids) override {
    ++row_batches;
    std::vector<db::ObjectRowItem> out;
    for (const auto& id : ids)
      if (auto it = rows.find({project, id}); it != rows.end())
        out.push_back({Bytes(reinterpret_cast<const char*>(id.bytes.data()), 32), it->second.kind, it->second.data,
                       it->second.z, it->second.ext});
    return out;
  }
  CoreResult<std::vector<Bytes>> present_hashes(int64_t project, std::span<const Hash> ids) override {
    ++row_batches;
    std::vector<Bytes> out;
    for (const auto& id : ids)
      if (rows.contains({project, id})) out.emplace_back(reinterpret_cast<const char*>(id.bytes.data()), 32);
    return out;
  }
  CoreResult<std::vector<std::pair<Bytes, int64_t>>> object_kinds(int64_t project) override {
    std::vector<std::pair<Bytes, int64_t>> out;
    // Walks the rows of every project, which is fine for the few a test holds.
    for (const auto& [k, r] : rows)
      if (k.first == project) out.emplace_back(Bytes(reinterpret_cast<const char*>(k.second.bytes.data()), 32), r.kind);
    return out;
  }

 private:
  void end() {
    tx = false;
    pending.clear();
    listed.clear();
  }
  std::map<std::pair<int64_t, Hash>, db::ObjectRow> saved_rows_;
  MemoryPackTables saved_tables_;
};

}  // namespace trov::test
