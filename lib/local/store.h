#pragma once

// The local store: one SQLite file, store.db, per server and project, under
// the client's data directory. It holds the objects the client has fetched or
// made, the client's changeset records, the worktrees that use the store, a
// small key-value table and the map of object ids from the older encoding.
//
// LocalStore is also the client's implementation of the core object store
// interface: blobs, trees, changes and graphs are read and written in the
// `objects` table, genesis objects and graph deltas expanded on read. Reads
// through the typed operations check the stored kind: an id stored as
// another kind is Corrupt.
//
// A LocalStore is used by the thread that opened it and closed when dropped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/compress.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/store.h"
#include "lib/error.h"
#include "core/sqlite.h"

namespace trov::local {

// ---------------------------------------------------------------- location

// Each character other than an ASCII letter, digit, '-' or '.' becomes one
// '_' (a multi-byte UTF-8 character becomes a single '_').
std::string sanitize_key(std::string_view text);
// The URL without its leading "https://" repetitions, then "http://" ones,
// sanitized: http://127.0.0.1:7878 gives 127.0.0.1_7878.
std::string server_key(std::string_view server_url);
// data_dir/stores/<server key>/<project>. The project name must follow the
// name rules (optionally behind an organisation word and "/"), so that it
// can never climb out of the stores directory. Touches nothing on disk.
client::Result<std::filesystem::path> store_dir(const std::filesystem::path& data_dir, std::string_view server_url,
                                                std::string_view project);

// ---------------------------------------------------------------- the store

class LocalStore : public Store {
 public:
  LocalStore(std::filesystem::path dir, std::unique_ptr<sqlite::Connection> conn);
  ~LocalStore() override;
  LocalStore(LocalStore&&) noexcept;
  LocalStore& operator=(LocalStore&&) noexcept;

  const std::filesystem::path& dir() const { return dir_; }
  // The store's connection (the same one for every call).
  sqlite::Connection& conn() const { return *conn_; }

  // The object store interface.
  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override;
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override;
  CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const override;
  CoreResult<Bytes> get_blob(const Hash& id) const override;
  CoreResult<Tree> get_tree(const Hash& id) const override;
  CoreResult<std::shared_ptr<const Change>> get_change(const Hash& id) const override;
  CoreResult<Graph> get_graph(const Hash& id) const override;

  // The stored kind and the decoded bytes of an object, or none.
  CoreResult<std::optional<std::pair<ObjectKind, Bytes>>> get_object(const Hash& id) const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<sqlite::Connection> conn_;
};

// Creates the directory with its parents, opens or creates store.db in it and
// brings the schema up to date.
client::Result<LocalStore> open_store(const std::filesystem::path& dir);

// Whether the stored definition of `objects` says WITHOUT ROWID (any case).
client::Result<bool> objects_without_rowid(sqlite::Connection& conn);

// ---------------------------------------------------------------- transactions

// The guard of a write transaction. It holds the connection when it began the
// transaction, or is empty when it joined one already open. Dropped without
// commit(), a holding guard rolls the transaction back.
class StoreTxn {
 public:
  StoreTxn() = default;
  explicit StoreTxn(sqlite::Transaction txn) : txn_(std::move(txn)) {}

  // True when this guard began the transaction.
  bool holds() const { return txn_.active(); }

 private:
  friend client::Result<void> commit(StoreTxn txn);
  sqlite::Transaction txn_;
};

// "BEGIN IMMEDIATE" when no transaction is open, else an empty guard.
client::Result<StoreTxn> begin_immediate(const LocalStore& store);
// "COMMIT" for a holding guard (and "ROLLBACK" when that fails); nothing for
// an empty one.
client::Result<void> commit(StoreTxn txn);

// ---------------------------------------------------------------- objects

struct ObjectEntry {
  ObjectKind kind = ObjectKind::Blob;
  Hash id;
  Bytes bytes;
};

// Stores the bytes (compressed when that pays) under the id; an id already
// present keeps its first row.
client::Result<void> insert_object(const LocalStore& store, ObjectKind kind, const Hash& id, BytesView bytes);
// insert_object with the stored form already made (compressed on another
// thread, say).
client::Result<void> insert_stored_object(const LocalStore& store, ObjectKind kind, const Hash& id,
                                          const codec::StoredBytes& stored);
// insert_object for each, in order, in one write transaction.
client::Result<void> insert_objects(const LocalStore& store, std::span<const ObjectEntry> objects);
// Objects that came from outside (a server): each id is checked against its
// bytes before anything is stored; one that does not match fails the whole
// batch with Corrupt and nothing of the batch is stored. A genesis object
// must name a blob present in the batch or the store whose genesis change
// has the object's id; a graph delta is checked when it is rebuilt.
client::Result<void> insert_fetched_objects(const LocalStore& store, std::span<const ObjectEntry> objects);
// Whether the id of a fetched object matches its bytes (see above);
// `blob_of` finds the content a genesis object names.
CoreResult<void> verify_object_id(const ObjectEntry& object,
                                  const std::function<CoreResult<std::optional<Bytes>>(const Hash&)>& blob_of);

client::Result<bool> has_object(const LocalStore& store, const Hash& id);
// The ids the store does not hold, each once, in the order they first come.
// For many ids at once: they are asked in sorted lists of a few hundred per
// query, not one query (and read transaction) per id.
client::Result<std::vector<Hash>> missing_objects(const LocalStore& store, std::span<const Hash> ids);
client::Result<bool> has_blob(const LocalStore& store, const Hash& id);
// Deletes each id of the set (the kind is not used).
client::Result<void> delete_objects(const LocalStore& store, const std::set<std::pair<Hash, ObjectKind>>& objects);
// Every tree, change and graph, in ascending order of id.
client::Result<std::vector<std::pair<Hash, ObjectKind>>> list_non_blob_objects(const LocalStore& store);
// The largest rowid of `objects`, 0 when empty.
client::Result<int64_t> max_object_rowid(const LocalStore& store);

}  // namespace trov::local
