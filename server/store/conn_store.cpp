/*
 * Connects the object and pack store code to a SQL connection. ConnPackStore lets the SQL layer
 * call the pack store, while SqlPackTables and ConnObjects let the store code run its statements
 * on that same connection, and so inside whatever transaction is open there. Results cross between
 * the two error types through core, to_db_error and from_db_error. When the pack store has a blob
 * store, the pack tables are passed as null. ConnCache stacks an ObjectCache on a ProjectStore on
 * a ConnObjects for one project. These objects refer to the connection without owning it, so it
 * must outlive them.
 */
#include "server/store/conn_store.h"

#include <fmt/format.h>

#include "server/store/errors.h"
#include "server/store/sql_util.h"
#include "server/store/pending_pack.h"
#include "server/store/records.h"

namespace trov::packs {

using store::core;
using store::placeholders;

// Only text crosses between the error types: the result is built with DbError::other whatever the
// cause was, so a caller cannot branch on the original kind after the conversion.
sql::DbError to_db_error(const CoreError& e) { return sql::DbError::other(store::error_chain(e)); }
CoreError from_db_error(const sql::DbError& e) { return CoreError::store(e.display()); }

// Rebuilds the SQL layer's pending pack as the store's own type and hands it to the free function
// of the same name. There are three outcomes: an error, an empty optional when no pack was built,
// or the written pack with its name, parts and object count.
sql::DbResult<std::optional<codec::PackWritten>> ConnPackStore::flush_pending(sql::Conn& conn, int64_t project,
                                                                              sql::PendingPack pack, bool journal) {
  PendingPack p;
  // The ids carry the order of the objects apart from the items, so both must be filled from the
  // same pack. The bytes of each item are moved out, which is fine because `pack` was taken by
  // value.
  p.ids = pack.order;
  p.bytes = pack.bytes;
  for (auto& [id, item] : pack.objects) p.items.emplace(id, PendingItem{item.first, std::move(item.second)});
  for (const auto& [n, o] : pack.deltas) p.add_hint(n, o);
  SqlPackTables tables(conn);
  // The packs:: qualifier is required: inside this class the bare name would find the member
  // function. A null tables pointer tells the store that packs do not go to the database tables.
  auto built = packs::flush_pending(*store_, store_->blob_store ? nullptr : &tables, project, p, journal);
  if (!built) return std::unexpected(to_db_error(built.error()));
  if (!*built) return std::optional<codec::PackWritten>();
  auto& b = **built;
  return std::optional<codec::PackWritten>(
      codec::PackWritten{b.name, {std::move(b.pack)}, {std::move(b.idx)}, {std::move(b.sidx)}, b.object_count});
}

sql::DbResult<void> ConnPackStore::refresh_pack_list(sql::Conn& conn, int64_t project) {
  SqlPackTables tables(conn);
  auto r = packs::refresh_pack_list(*store_, store_->blob_store ? nullptr : &tables, project);
  if (!r) return std::unexpected(to_db_error(r.error()));
  return {};
}

// The ConnPackStore wrapper is also what store_of looks for when it goes back from a connection to
// the pack store.
void attach(sql::Stores& stores, std::shared_ptr<PackStore> store) {
  stores.packs = std::make_shared<ConnPackStore>(std::move(store));
}

sql::Stores stores_from_env() {
  sql::Stores stores;
  attach(stores, open_from_env());
  stores.records = records::open_from_env();
  return stores;
}

// The cast yields null both for a connection without a pack store and for one with another
// implementation, so both get the placeholder. That is created once, on first use, and shared by
// all such connections. In the other case the reference is only good while something still owns
// the connection's store.
const PackStore& store_of(const sql::Conn& conn) {
  if (auto* p = dynamic_cast<const ConnPackStore*>(conn.stores().packs.get())) return *p->store();
  static const std::shared_ptr<PackStore> placeholder = placeholder_store();
  return *placeholder;
}

// `from` is inclusive, so a reader that has seen entries up to 7 continues with 8. Entries come
// back in ascending order of their number.
CoreResult<std::vector<std::pair<uint64_t, Bytes>>> SqlPackTables::list_entries(int64_t project, uint64_t from) {
  auto st = TROV_TRY(core(c_.prepare("SELECT n, sidx FROM pack_list WHERE project_id = ?1 AND n >= ?2 ORDER BY n")));
  auto rows = TROV_TRY(core(st.query_map({project, int64_t(from)}, [](const sql::Row& r) -> sql::DbResult<std::pair<uint64_t, Bytes>> {
    int64_t n = TROV_TRY(r.get_i64(0));
    Bytes b = TROV_TRY(r.get_blob(1));
    return std::pair<uint64_t, Bytes>(uint64_t(n), std::move(b));
  })));
  return core(rows.collect());
}

// A pack that does not exist gives an empty optional, not an error. There are two ways to read: a
// direct blob read on SQLite for slices that end within INT32_MAX, and a substr() query for
// PostgreSQL and for slices further out.
CoreResult<std::optional<Bytes>> SqlPackTables::pack_slice(int64_t project, const std::string& name, uint64_t offset,
                                                           uint64_t size) {
  // SQLite's substr() loads the whole pack for every slice; its incremental
  // blob reads fetch only the pages the slice lies on (offsets within int).
  if (!c_.is_postgres() && offset + size <= uint64_t(INT32_MAX)) {
    // The blob read addresses a row by its rowid, so the project and name are resolved to one
    // first.
    auto rowid = TROV_TRY(core(sql::query_all(c_, "SELECT rowid FROM pack_files WHERE project_id = ?1 AND name = ?2",
                                              {project, name}, sql::decode_i64)));
    if (rowid.empty()) return std::optional<Bytes>();
    auto bytes = c_.sqlite_connection().read_blob("pack_files", "pack", rowid[0], offset, size);
    // Converted in two steps, from SQLite's error to a database error and then to a store error,
    // so that both ways of reading report failures as the same type.
    if (!bytes) return std::unexpected(packs::from_db_error(sql::DbError::from_sqlite(std::move(bytes).error())));
    return std::optional<Bytes>(std::move(*bytes));
  }
  auto st = TROV_TRY(core(c_.prepare("SELECT substr(pack, ?3, ?4) FROM pack_files WHERE project_id = ?1 AND name = ?2")));
  // substr() counts from 1, hence offset + 1: offset 0 with size 4 reads bytes 0 to 3. It also
  // stops at the end of the pack, so offset 8 with size 4 on a 10-byte pack returns 2 bytes
  // without an error.
  auto rows = TROV_TRY(core(st.query_map({project, name, int64_t(offset + 1), int64_t(size)}, sql::decode_bytes)));
  auto all = TROV_TRY(core(rows.collect()));
  if (all.empty()) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(all[0]));
}

// If the project already has a pack of this name, its stored bytes stay as they are and the call
// still succeeds.
CoreResult<void> SqlPackTables::insert_pack_files(int64_t project, const std::string& name, BytesView pack,
                                                  BytesView idx) {
  TROV_TRY(core(c_.execute("INSERT INTO pack_files (project_id, name, pack, idx) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING",
                           {project, name, sql::blob(pack), sql::blob(idx)})));
  return {};
}

// One more than the highest number in use, or 1 for a project without entries. The number is not
// reserved: two writers can get the same one, and insert_list_entry decides between them.
CoreResult<uint64_t> SqlPackTables::next_list_number(int64_t project) {
  int64_t n = TROV_TRY(core(sql::query_row(c_, "SELECT COALESCE(MAX(n), 0) + 1 FROM pack_list WHERE project_id = ?1",
                                           project, sql::decode_i64)));
  return uint64_t(n);
}

// False means the number was already taken and nothing was written. The caller then needs a new
// number from next_list_number before it tries again.
CoreResult<bool> SqlPackTables::insert_list_entry(int64_t project, uint64_t n, BytesView entry) {
  uint64_t changed = TROV_TRY(core(c_.execute(
      "INSERT INTO pack_list (project_id, n, sidx) VALUES (?1, ?2, ?3) ON CONFLICT (project_id, n) DO NOTHING",
      {project, int64_t(n), sql::blob(entry)})));
  return changed == 1;
}

CoreResult<void> SqlPackTables::delete_pack_files(int64_t project, const std::string& name) {
  TROV_TRY(core(c_.execute("DELETE FROM pack_files WHERE project_id = ?1 AND name = ?2", {project, name})));
  return {};
}

// A second insert for the same pack leaves the first counts in place.
CoreResult<void> SqlPackTables::insert_pack_stats(int64_t project, const std::string& name, uint64_t objects,
                                                  uint64_t bytes) {
  TROV_TRY(core(c_.execute(
      "INSERT INTO pack_stats (project_id, name, objects, bytes) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING",
      {project, name, int64_t(objects), int64_t(bytes)})));
  return {};
}

// Works in groups of 200 names to bound the parameters per statement: 250 names make one statement
// of 200 and one of 50, and an empty list makes none. The groups are only atomic together inside
// the caller's transaction.
CoreResult<void> SqlPackTables::delete_pack_stats(int64_t project, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); i += 200) {
    size_t n = std::min<size_t>(200, names.size() - i);
    std::vector<sql::Value> values = {sql::Value::integer(project)};
    for (size_t k = 0; k < n; ++k) values.push_back(sql::Value::text(names[i + k]));
    TROV_TRY(core(c_.execute(
        fmt::format("DELETE FROM pack_stats WHERE project_id = ?1 AND name IN ({})", placeholders(2, n)),
        std::move(values))));
  }
  return {};
}

}  // namespace trov::packs

namespace trov::db {

using store::core;
using store::placeholders;

namespace {

// Builds the parameters for the queries that use in_list: the project as ?1, then the ids from ?2
// in the order given. Both must be made from the same number of ids.
std::vector<sql::Value> id_values(int64_t project, std::span<const Hash> ids) {
  std::vector<sql::Value> v = {sql::Value::integer(project)};
  for (const Hash& h : ids) v.push_back(sql::blob(h));
  return v;
}

std::string in_list(size_t n) { return placeholders(2, n); }

}  // namespace

// The returned pointer refers to last_pending_, so the next call that finds an object overwrites
// what it points to; copy the item to keep it longer. A call that finds nothing returns null and
// leaves the earlier item alone. Because this const method changes that member, one ConnObjects
// must not be used from two threads at once.
const packs::PendingItem* ConnObjects::pending_object(int64_t project, const Hash& id) const {
  auto p = c_.pending_object(project, id);
  if (!p) return nullptr;
  last_pending_ = packs::PendingItem{p->first, std::move(p->second)};
  return &*last_pending_;
}

CoreResult<void> ConnObjects::add_pending_object(int64_t project, const Hash& id, uint8_t kind, Bytes bytes) {
  return core(c_.add_pending_object(project, id, kind, bytes));
}

CoreResult<bool> ConnObjects::pack_list(int64_t project) { return core(c_.refresh_pack_list_once(project)); }

// The data comes back as stored. The z and ext flags have to stay with it, since decode_object_row
// needs the whole row to produce the content.
CoreResult<std::optional<ObjectRow>> ConnObjects::read_object_row(int64_t project, const Hash& id) {
  auto st = TROV_TRY(core(c_.prepare("SELECT kind, data, z, ext FROM objects WHERE project_id = ?1 AND hash = ?2")));
  auto rows = TROV_TRY(core(st.query_map({project, id}, [](const sql::Row& r) -> sql::DbResult<ObjectRow> {
    ObjectRow row;
    row.kind = TROV_TRY(r.get_u8(0));
    row.data = TROV_TRY(r.get_blob(1));
    row.z = TROV_TRY(r.get_bool(2));
    row.ext = TROV_TRY(r.get_bool(3));
    return row;
  })));
  auto all = TROV_TRY(core(rows.collect()));
  if (all.empty()) return std::optional<ObjectRow>();
  return std::optional<ObjectRow>(std::move(all[0]));
}

// Selects a constant instead of the data column, so a large object is not loaded just to learn
// that its row is there.
CoreResult<bool> ConnObjects::object_row_exists(int64_t project, const Hash& id) {
  auto st = TROV_TRY(core(c_.prepare("SELECT 1 FROM objects WHERE project_id = ?1 AND hash = ?2")));
  return core(st.exists({project, id}));
}

// An existing row for the hash wins: its data and flags are kept, and the caller gets success
// either way.
CoreResult<void> ConnObjects::insert_object_row(int64_t project, const Hash& id, uint8_t kind, BytesView data, bool z,
                                                bool ext) {
  TROV_TRY(core(c_.execute(
      "INSERT INTO objects (project_id, hash, kind, data, z, ext) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING",
      {project, id, int64_t(kind), sql::blob(data), int64_t(z), int64_t(ext)})));
  return {};
}

// Data and flags change in one statement, so no reader sees new data under the old z and ext
// values. The kind is untouched. A hash without a row changes nothing and is not reported.
CoreResult<void> ConnObjects::update_object_delta(int64_t project, const Hash& id, BytesView data) {
  TROV_TRY(core(c_.execute("UPDATE objects SET data = ?3, z = 1, ext = 0 WHERE project_id = ?1 AND hash = ?2",
                           {project, id, sql::blob(data)})));
  return {};
}

// An empty result covers two cases, no row at all and a row whose kind is not 1. Only when there
// is a value does it tell the ext flag, so test for presence before reading it.
CoreResult<std::optional<bool>> ConnObjects::blob_row_ext(int64_t project, const Hash& id) {
  auto st = TROV_TRY(core(c_.prepare("SELECT ext FROM objects WHERE project_id = ?1 AND hash = ?2 AND kind = ?3")));
  auto rows = TROV_TRY(core(st.query_map({project, id, 1}, sql::decode_flag)));
  auto all = TROV_TRY(core(rows.collect()));
  if (all.empty()) return std::optional<bool>();
  return std::optional<bool>(all[0]);
}

CoreResult<std::vector<ObjectRowItem>> ConnObjects::object_rows(int64_t project, std::span<const Hash> ids) {
  // Without this check the statement would contain "IN ()", which PostgreSQL rejects as a syntax
  // error.
  if (ids.empty()) return std::vector<ObjectRowItem>();
  auto st = TROV_TRY(core(c_.prepare(fmt::format(
      "SELECT hash, kind, data, z, ext FROM objects WHERE project_id = ?1 AND hash IN ({})", in_list(ids.size())))));
  // There is no ORDER BY, and ids without a row are simply absent, so results must be matched by
  // item.hash and not by position. An id given twice still yields one row. All ids go into one
  // statement, so the caller has to keep the span within the database's parameter limit.
  auto rows = TROV_TRY(core(st.query_map(id_values(project, ids), [](const sql::Row& r) -> sql::DbResult<ObjectRowItem> {
    ObjectRowItem item;
    item.hash = TROV_TRY(r.get_blob(0));
    item.kind = TROV_TRY(r.get_u8(1));
    item.data = TROV_TRY(r.get_blob(2));
    item.z = TROV_TRY(r.get_bool(3));
    item.ext = TROV_TRY(r.get_bool(4));
    return item;
  })));
  return core(rows.collect());
}

// Returns the subset of ids that have a row, in no fixed order; the same limit on the number of
// ids applies as for object_rows.
CoreResult<std::vector<Bytes>> ConnObjects::present_hashes(int64_t project, std::span<const Hash> ids) {
  if (ids.empty()) return std::vector<Bytes>();
  auto st = TROV_TRY(core(c_.prepare(
      fmt::format("SELECT hash FROM objects WHERE project_id = ?1 AND hash IN ({})", in_list(ids.size())))));
  auto rows = TROV_TRY(core(st.query_map(id_values(project, ids), sql::decode_bytes)));
  return core(rows.collect());
}

// Loads a pair for every object row of the project into memory at once, though without the data
// column.
CoreResult<std::vector<std::pair<Bytes, int64_t>>> ConnObjects::object_kinds(int64_t project) {
  auto st = TROV_TRY(core(c_.prepare("SELECT hash, kind FROM objects WHERE project_id = ?1")));
  auto rows = TROV_TRY(core(st.query_map({project}, [](const sql::Row& r) -> sql::DbResult<std::pair<Bytes, int64_t>> {
    Bytes h = TROV_TRY(r.get_blob(0));
    int64_t k = TROV_TRY(r.get_i64(1));
    return std::pair<Bytes, int64_t>(std::move(h), k);
  })));
  return core(rows.collect());
}

}  // namespace trov::db

namespace trov::cache {

// The members are built in the order the class declares them, and each is given the one before it,
// so objects_ must stay declared first and cache_ last. The loader captures `this`, which is why
// the class cannot be copied.
ConnCache::ConnCache(sql::Conn& conn, int64_t project)
    : objects_(conn),
      uncached_(objects_, project),
      cache_(uncached_, [this, project](std::span<const Hash> ids) -> CoreResult<std::vector<std::pair<Hash, Bytes>>> {
        auto rows = TROV_TRY(db::read_object_rows(objects_, project, ids));
        std::vector<std::pair<Hash, Bytes>> out;
        out.reserve(rows.size());
        for (auto& r : rows) {
          // Turns each stored row into the object's content before the cache sees it. The first
          // row that fails to decode fails the whole batch, and the rows already decoded are
          // dropped.
          auto d = TROV_TRY(db::decode_object_row(objects_, project, r.id, r.row));
          out.emplace_back(r.id, std::move(d.content));
        }
        return out;
      }) {}

}  // namespace trov::cache
