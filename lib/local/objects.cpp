// The objects table of the local store: inserts in their stored form, tests,
// listing and deletion, and the write transactions that group them.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "core/change_encoding.h"
#include "core/compress.h"
#include "core/graph_delta.h"
#include "core/sqlite.h"
#include "lib/local/rows.h"
#include "lib/local/store.h"

namespace trov::local {

// ---------------------------------------------------------------- transactions

client::Result<StoreTxn> begin_immediate(const LocalStore& store) {
  auto& conn = store.conn();
  if (!conn.autocommit()) return StoreTxn();
  return StoreTxn(TROV_TRY(sqlite::Transaction::begin(conn)));
}

client::Result<void> commit(StoreTxn txn) { return txn.txn_.commit(); }

// ---------------------------------------------------------------- objects

namespace {

BytesView id_bytes(const Hash& id) { return as_view(id.span()); }

// Ids bound to one presence query (SQLite allows far more).
constexpr size_t kIdsPerLookup = 500;

// How many index entries one pass steps over in the time of one id's lookup
// (about; measured on a store of 300,000 objects).
constexpr size_t kStepsPerLookup = 8;

}  // namespace

client::Result<void> insert_object(const LocalStore& store, ObjectKind kind, const Hash& id, BytesView bytes) {
  return insert_stored_object(store, kind, id, codec::maybe_compress(bytes));
}

client::Result<void> insert_stored_object(const LocalStore& store, ObjectKind kind, const Hash& id,
                                          const codec::StoredBytes& stored) {
  auto st = TROV_TRY(
      store.conn().cached("INSERT OR IGNORE INTO objects (hash, kind, data, z) VALUES (?1, ?2, ?3, ?4)"));
  TROV_TRY(st->bind_blob(1, id_bytes(id)));
  TROV_TRY(st->bind_int(2, static_cast<int64_t>(kind)));
  TROV_TRY(st->bind_blob(3, stored.bytes));
  TROV_TRY(st->bind_int(4, stored.compressed ? 1 : 0));
  TROV_TRY(st->run());
  return {};
}

client::Result<void> insert_objects(const LocalStore& store, std::span<const ObjectEntry> objects) {
  auto txn = TROV_TRY(begin_immediate(store));
  for (const auto& o : objects) TROV_TRY(insert_object(store, o.kind, o.id, o.bytes));
  return commit(std::move(txn));
}

CoreResult<void> verify_object_id(const ObjectEntry& o,
                                  const std::function<CoreResult<std::optional<Bytes>>(const Hash&)>& blob_of) {
  if (object::hash_object(o.kind, o.bytes) == o.id) return {};
  auto mismatch = [&] {
    return CoreError::corrupt(fmt::format("object {} does not match its id", hash::short_hex(o.id)));
  };
  if (o.kind == ObjectKind::Change) {
    if (auto blob = encoding::parse_genesis(o.bytes)) {
      auto content = TROV_TRY(blob_of(*blob));
      if (!content)
        return std::unexpected(CoreError::corrupt(fmt::format("cannot check genesis object {}: blob {} is missing",
                                                              hash::short_hex(o.id), hash::short_hex(*blob))));
      if (hash::blob_id(*content) != *blob) return std::unexpected(mismatch());
      if (encoding::change_id(encoding::genesis_change(*content)) == o.id) return {};
      return std::unexpected(mismatch());
    }
  }
  // A graph delta is checked when it is rebuilt: the rebuilt graph must
  // have the id it is stored under.
  if (o.kind == ObjectKind::Graph && encoding::is_graph_delta(o.bytes)) return {};
  return std::unexpected(mismatch());
}

client::Result<void> insert_fetched_objects(const LocalStore& store, std::span<const ObjectEntry> objects) {
  auto blob_of = [&](const Hash& id) -> CoreResult<std::optional<Bytes>> {
    for (const auto& o : objects)
      if (o.kind == ObjectKind::Blob && o.id == id) return std::optional<Bytes>(o.bytes);
    return store.get_raw(id);
  };
  for (const auto& o : objects) TROV_TRY(verify_object_id(o, blob_of));
  return insert_objects(store, objects);
}

client::Result<bool> has_object(const LocalStore& store, const Hash& id) {
  auto st = TROV_TRY(store.conn().cached("SELECT 1 FROM objects WHERE hash = ?1"));
  TROV_TRY(st->bind_blob(1, id_bytes(id)));
  return TROV_TRY(st->step());
}

namespace {

// The stored hashes in the index's order, beside the sorted distinct ids:
// marks the ids none of them equals. SQLite orders BLOBs as memcmp over the
// shorter length, then the shorter first, and every other type before
// them, which is the order of Hash for the 32-byte ones.
client::Result<void> mark_lacking_in_one_pass(const LocalStore& store, std::span<const std::pair<Hash, size_t>> sorted,
                                             std::vector<bool>& lacks) {
  auto st = TROV_TRY(store.conn().cached("SELECT hash FROM objects ORDER BY hash"));
  constexpr size_t N = sizeof(Hash::bytes);
  size_t k = 0;
  while (k < sorted.size() && TROV_TRY(st->step())) {
    if (st->column_type(0) != sqlite::ColumnType::Blob) continue;
    const BytesView stored = st->column_blob(0);
    auto compare = [&](const Hash& id) {  // id against the stored hash
      const int c = std::memcmp(id.bytes.data(), stored.data(), std::min(N, stored.size()));
      return c != 0 ? c : (N < stored.size() ? -1 : N > stored.size() ? 1 : 0);
    };
    int c = 0;
    while (k < sorted.size() && (c = compare(sorted[k].first)) < 0) lacks[sorted[k++].second] = true;
    if (k < sorted.size() && c == 0) ++k;
  }
  for (; k < sorted.size(); ++k) lacks[sorted[k].second] = true;
  st->reset();
  return {};
}

}  // namespace

client::Result<std::vector<Hash>> missing_objects(const LocalStore& store, std::span<const Hash> ids) {
  std::vector<std::pair<Hash, size_t>> sorted(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) sorted[i] = {ids[i], i};
  std::sort(sorted.begin(), sorted.end());
  // Each distinct id once, with its first place among the ids.
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               sorted.end());
  std::vector<bool> lacks(ids.size(), false);
  auto lacking = [&] {
    std::vector<Hash> out;
    for (size_t i = 0; i < ids.size(); ++i)
      if (lacks[i]) out.push_back(ids[i]);
    return out;
  };
  // Ids of a good part of the table (a version of a whole tree): one pass
  // over the index reads each of its entries once, where a lookup for each
  // id descends the index again; a step costs a small part of a descent.
  // The highest rowid stands for the table's size (never below it; a table
  // without rowids, of an old store opened for reading only, has none).
  const auto rows = max_object_rowid(store);
  if (!sorted.empty() && rows && sorted.size() * kStepsPerLookup >= static_cast<size_t>(*rows)) {
    TROV_TRY(mark_lacking_in_one_pass(store, sorted, lacks));
    return lacking();
  }
  // Otherwise sorted and asked IN lists at a time: one read transaction per
  // list instead of one per id, and the index pages each list needs are the
  // ones the list before it left in SQLite's cache.
  std::string sql;
  for (size_t at = 0; at < sorted.size(); at += kIdsPerLookup) {
    const auto list = std::span(sorted).subspan(at, std::min(kIdsPerLookup, sorted.size() - at));
    // A short last list is padded with its last id to a power of two, so
    // that a few statements serve every length.
    const size_t slots = std::min(kIdsPerLookup, std::bit_ceil(list.size()));
    auto bound = [&](std::string_view what) -> client::Result<sqlite::CachedStatement> {
      sql = fmt::format("SELECT {} FROM objects WHERE hash IN (?1", what);
      for (size_t k = 2; k <= slots; ++k) fmt::format_to(std::back_inserter(sql), ", ?{}", k);
      sql += ")";
      auto st = TROV_TRY(store.conn().cached(sql));
      for (size_t k = 0; k < slots; ++k)
        TROV_TRY(st->bind_blob(static_cast<int>(k + 1), id_bytes(list[std::min(k, list.size() - 1)].first)));
      return st;
    };
    // Most lists are held whole: a count says so without a row per id.
    {
      auto count = TROV_TRY(bound("count(*)"));
      if (TROV_TRY(count->step()) && count->column_int(0) == static_cast<int64_t>(list.size())) continue;
    }
    for (const auto& [id, i] : list) lacks[i] = true;
    auto held = TROV_TRY(bound("hash"));
    while (TROV_TRY(held->step())) {
      const Hash h = TROV_TRY(hash_column(*held, 0));
      auto it = std::lower_bound(list.begin(), list.end(), h, [](const auto& e, const Hash& x) { return e.first < x; });
      if (it != list.end() && it->first == h) lacks[it->second] = false;
    }
  }
  return lacking();
}

client::Result<bool> has_blob(const LocalStore& store, const Hash& id) {
  auto st = TROV_TRY(store.conn().cached("SELECT 1 FROM objects WHERE hash = ?1 AND kind = 1"));
  TROV_TRY(st->bind_blob(1, id_bytes(id)));
  return TROV_TRY(st->step());
}

client::Result<void> delete_objects(const LocalStore& store, const std::set<std::pair<Hash, ObjectKind>>& objects) {
  auto st = TROV_TRY(store.conn().cached("DELETE FROM objects WHERE hash = ?1"));
  for (const auto& [id, kind] : objects) {
    (void)kind;
    st->reset();
    TROV_TRY(st->bind_blob(1, id_bytes(id)));
    TROV_TRY(st->run());
  }
  return {};
}

client::Result<std::vector<std::pair<Hash, ObjectKind>>> list_non_blob_objects(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT hash, kind FROM objects WHERE kind IN (2, 3, 4) ORDER BY hash"));
  std::vector<std::pair<Hash, ObjectKind>> out;
  while (TROV_TRY(st->step())) {
    Hash id = TROV_TRY(hash_column(*st, 0));
    int64_t k = TROV_TRY(int_column(*st, 1));
    if (k < 0 || k > 255) return std::unexpected(client::Error(CoreError::corrupt(fmt::format("unknown object kind {}", k))));
    ObjectKind kind = TROV_TRY(object::kind_from_byte(static_cast<uint8_t>(k)));
    out.emplace_back(id, kind);
  }
  return out;
}

client::Result<int64_t> max_object_rowid(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT coalesce(max(rowid), 0) FROM objects"));
  if (!TROV_TRY(st->step())) return int64_t{0};
  return st->column_int(0);
}

}  // namespace trov::local
