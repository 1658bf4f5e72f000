// The core object store interface over the local store's objects table.

#include <fmt/format.h>

#include "core/change_encoding.h"
#include "core/compress.h"
#include "core/graph.h"
#include "core/graph_delta.h"
#include "core/tree.h"
#include "core/sqlite.h"
#include "lib/local/store.h"

namespace trov::local {

LocalStore::LocalStore(std::filesystem::path dir, std::unique_ptr<sqlite::Connection> conn)
    : dir_(std::move(dir)), conn_(std::move(conn)) {}
// The destructor and the moves are defaulted here, where core/sqlite.h makes Connection a complete
// type, as the deleter of conn_ requires.
LocalStore::~LocalStore() = default;
LocalStore::LocalStore(LocalStore&&) noexcept = default;
LocalStore& LocalStore::operator=(LocalStore&&) noexcept = default;

namespace {

BytesView id_bytes(const Hash& id) { return as_view(id.span()); }

// Only the displayed text survives the change of error type; a caller of the core interface sees a
// store error whatever the cause was.
CoreError store_error(const client::Error& e) { return CoreError::store(e.display()); }

const char* kind_word(ObjectKind k) {
  switch (k) {
    case ObjectKind::Blob: return "blob";
    case ObjectKind::Tree: return "tree";
    case ObjectKind::Change: return "change";
    case ObjectKind::Graph: return "graph";
  }
  return "object";
}

// Reads `data`, `z` (and `kind` when asked) of one row.
CoreResult<std::optional<std::pair<int64_t, Bytes>>> read_row(const LocalStore& s, const Hash& id, bool with_kind) {
  // `kind` is selected last so that data and z stay columns 0 and 1 in both queries.
  auto st = s.conn().cached(with_kind ? "SELECT data, z, kind FROM objects WHERE hash = ?1"
                                      : "SELECT data, z FROM objects WHERE hash = ?1");
  if (!st) return std::unexpected(store_error(st.error()));
  if (auto r = (*st)->bind_blob(1, id_bytes(id)); !r) return std::unexpected(store_error(r.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(store_error(row.error()));
  // No row is an empty result, not an error; each caller decides whether absence is a failure.
  if (!*row) return std::nullopt;
  // SQLite columns can hold values of other types, and reading a NULL or a word as an integer
  // gives 0, which would pass compressed data off as plain.
  if ((*st)->column_type(1) != sqlite::ColumnType::Integer)
    return std::unexpected(CoreError::store(fmt::format("object {}: column z is not an integer", hash::short_hex(id))));
  bool compressed = (*st)->column_int(1) != 0;
  // Copied out, because SQLite's own blob memory lasts only until the statement is stepped or
  // reset.
  Bytes data((*st)->column_blob(0));
  int64_t kind = with_kind ? (*st)->column_int(2) : 0;
  Bytes bytes = TROV_TRY(codec::decode_stored(std::move(data), compressed));
  return std::optional<std::pair<int64_t, Bytes>>(std::pair{kind, std::move(bytes)});
}

// The bytes of an object of the expected kind: absent is Missing `what`, a
// row of another kind is Corrupt.
CoreResult<Bytes> read_kind(const LocalStore& s, const Hash& id, ObjectKind want, const char* what) {
  // The kind is compared at full width before it is narrowed. A row with kind 257 would narrow to
  // 1, the number has_blob uses for blobs; the range test below makes the message say "kind 257"
  // instead.
  auto row = TROV_TRY(read_row(s, id, true));
  if (!row) return std::unexpected(CoreError::missing(what, id));
  if (row->first != static_cast<int64_t>(want)) {
    auto k = object::kind_from_byte(static_cast<uint8_t>(row->first));
    std::string stored = (row->first >= 0 && row->first <= 255 && k) ? kind_word(*k) : fmt::format("kind {}", row->first);
    return std::unexpected(CoreError::corrupt(
        fmt::format("object {} is stored as a {}, not a {}", hash::short_hex(id), stored, kind_word(want))));
  }
  return std::move(row->second);
}

}  // namespace

// Works for a row of any kind number, since the kind is not even read; the bytes come back
// decompressed.
CoreResult<std::optional<Bytes>> LocalStore::get_raw(const Hash& id) const {
  auto row = TROV_TRY(read_row(*this, id, false));
  if (!row) return std::nullopt;
  return std::optional<Bytes>(std::move(row->second));
}

CoreResult<std::optional<std::pair<ObjectKind, Bytes>>> LocalStore::get_object(const Hash& id) const {
  auto row = TROV_TRY(read_row(*this, id, true));
  if (!row) return std::nullopt;
  // Checked before the cast to a byte, which would turn 257 into 1.
  if (row->first < 0 || row->first > 255)
    return std::unexpected(CoreError::corrupt(fmt::format("unknown object kind {}", row->first)));
  ObjectKind kind = TROV_TRY(object::kind_from_byte(static_cast<uint8_t>(row->first)));
  return std::optional<std::pair<ObjectKind, Bytes>>(std::pair{kind, std::move(row->second)});
}

// The id is taken over the kind and the uncompressed bytes, so the stored form does not affect it.
// Looking for the id first saves compressing an object already held; if another connection inserts
// it between the two steps, the insert is ignored and the id is still right.
CoreResult<Hash> LocalStore::put(ObjectKind kind, BytesView bytes) const {
  Hash id = object::hash_object(kind, bytes);
  auto present = has_object(*this, id);
  if (!present) return std::unexpected(store_error(present.error()));
  if (*present) return id;
  if (auto r = insert_object(*this, kind, id, bytes); !r) return std::unexpected(store_error(r.error()));
  return id;
}

// The id is taken as given and not compared with the bytes, as a genesis object or a graph delta
// is stored under an id that is not the hash of its bytes. If the id already has a row, that row
// stays and the new bytes are dropped, which relies on the unique index on hash.
CoreResult<void> LocalStore::put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const {
  codec::StoredBytes stored = codec::maybe_compress(bytes);
  // A lambda, so that each TROV_TRY can return a client error, converted once below.
  auto run = [&]() -> client::Result<void> {
    auto st = TROV_TRY(conn_->cached("INSERT OR IGNORE INTO objects (hash, kind, data, z) VALUES (?1, ?2, ?3, ?4)"));
    TROV_TRY(st->bind_blob(1, id_bytes(id)));
    TROV_TRY(st->bind_int(2, static_cast<int64_t>(kind)));
    TROV_TRY(st->bind_blob(3, stored.bytes));
    TROV_TRY(st->bind_int(4, stored.compressed ? 1 : 0));
    return st->run();
  };
  if (auto r = run(); !r) return std::unexpected(store_error(r.error()));
  return {};
}

CoreResult<Bytes> LocalStore::get_blob(const Hash& id) const { return read_kind(*this, id, ObjectKind::Blob, "blob"); }

CoreResult<Tree> LocalStore::get_tree(const Hash& id) const {
  // The empty tree is answered from its id alone, whether or not a row exists for it.
  if (object::is_empty_tree(id)) return Tree{};
  Bytes bytes = TROV_TRY(read_kind(*this, id, ObjectKind::Tree, "tree"));
  return object::decode_tree(bytes);
}

// A change is stored either encoded or as a genesis object, which only names a blob; in that case
// the change is built from the blob's content, at the cost of a second read.
CoreResult<std::shared_ptr<const Change>> LocalStore::get_change(const Hash& id) const {
  Bytes bytes = TROV_TRY(read_kind(*this, id, ObjectKind::Change, "graph object"));
  if (auto blob = encoding::parse_genesis(bytes)) {
    // The blob a genesis object names must be stored as a blob.
    auto content = read_kind(*this, *blob, ObjectKind::Blob, "graph object");
    if (!content) return std::unexpected(std::move(content).error());
    return std::make_shared<const Change>(encoding::genesis_change(*content));
  }
  Change c = TROV_TRY(encoding::decode_change(bytes));
  return std::make_shared<const Change>(std::move(c));
}

// The row may hold a delta instead of a whole graph, so the store and the id go along with the
// bytes.
CoreResult<Graph> LocalStore::get_graph(const Hash& id) const {
  Bytes bytes = TROV_TRY(read_kind(*this, id, ObjectKind::Graph, "graph object"));
  return graph::resolve_graph_bytes(*this, id, bytes);
}

}  // namespace trov::local
