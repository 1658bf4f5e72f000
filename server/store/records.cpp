/*
 * Saves encoded changeset records under the hash of their encoding and reads them back decoded. A
 * write goes to one place: the blob store when there is one, else the transaction's pending pack
 * when packs are enabled, else a row of `records`. A read tries the cache, then the pending and
 * known packs, then the blob store or the table, and for a table store at last the packs again
 * with a refresh. Bytes read from storage must hash to their id before they are decoded and
 * cached. The cache belongs to the RecordStore and is touched only through with_cache.
 */
#include "server/store/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <unordered_set>

#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "server/store/pack.h"
#include "server/store/sql_util.h"

namespace trov::records {

namespace {

using store::core;
// Numbering starts at 2 because ?1 is the project id: n = 3 gives "?2, ?3, ?4".
std::string in_list(size_t n) { return store::placeholders(2, n); }

// Reads ids from the blob store; more than three on up to 32 threads, each
// a run of consecutive ids.
CoreResult<std::vector<std::pair<Hash, Bytes>>> read_blobs(blobstore::BlobStore& bs, int64_t project,
                                                          const std::vector<Hash>& ids) {
  std::vector<std::pair<Hash, Bytes>> out;
  if (ids.size() <= 3) {
    for (const Hash& id : ids) out.emplace_back(id, TROV_TRY(bs.get(record_key(project, id))));
    return out;
  }
  // Rounding up keeps the runs equal except perhaps the last: 100 ids make runs of 4 for 25
  // threads, and 33 ids make runs of 2 for 17 threads, the last with one id.
  size_t n = ids.size(), m = std::min<size_t>(n, 32), per = (n + m - 1) / m;
  std::vector<std::optional<CoreResult<std::vector<Bytes>>>> results((n + per - 1) / per);
  {
    // Each thread writes only its own slot, so `results` needs no lock. The threads join when this
    // vector leaves scope, which must happen before the slots are read below.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < results.size(); ++t)
      threads.emplace_back([&, t] {
        try {
          std::vector<Bytes> got;
          for (size_t i = t * per; i < std::min(n, (t + 1) * per); ++i) {
            auto b = bs.get(record_key(project, ids[i]));
            if (!b) {
              results[t] = std::unexpected(b.error());
              return;
            }
            got.push_back(std::move(*b));
          }
          results[t] = std::move(got);
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it becomes this
          // slot's error instead.
          results[t] = std::unexpected(CoreError::store("record reader panicked"));
        }
      });
  }
  for (size_t t = 0; t < results.size(); ++t) {
    if (!results[t] || !*results[t]) return std::unexpected(results[t] ? results[t]->error() : CoreError::store("record reader panicked"));
    // Slot t begins at ids[t * per]: with runs of 4, item 2 of slot 3 belongs to ids[14].
    for (size_t k = 0; k < (*results[t])->size(); ++k) out.emplace_back(ids[t * per + k], std::move((**results[t])[k]));
  }
  return out;
}

}  // namespace

// A hit in the older generation moves the entry to the current one, so records still in use
// outlive the next turnover. Null when neither generation has the id.
Record RecordCache::get(const Hash& id) {
  if (auto it = current_.find(id); it != current_.end()) return it->second.first;
  auto it = previous_.find(id);
  if (it == previous_.end()) return nullptr;
  // The entry has to leave the map before `insert` runs, since that call may replace `previous_`
  // as a whole.
  auto entry = std::move(it->second);
  previous_.erase(it);
  insert(id, entry.first, entry.second);
  return entry.first;
}

void RecordCache::insert(const Hash& id, Record r, uint64_t size) {
  // With 60 MiB held, a 5 MiB record would pass the limit: the current generation becomes the
  // previous one, the old previous one is dropped, and counting restarts with this record.
  if (total_ + size > GENERATION_LIMIT) {
    previous_ = std::move(current_);
    current_ = {};
    total_ = 0;
  }
  auto [it, fresh] = current_.insert_or_assign(id, std::pair{std::move(r), size});
  if (fresh) total_ += size;
}

std::shared_ptr<RecordStore> new_table_store() { return std::make_shared<RecordStore>(); }

std::shared_ptr<RecordStore> open_from_env() {
  const char* v = std::getenv("TROV_RECORDS");
  auto bs = blobstore::current();
  if (!v || std::string_view(v) != "blobs" || !bs) return new_table_store();
  static std::mutex mu;
  static std::shared_ptr<RecordStore> shared;
  // The lock covers the first creation. The blob store current at that first call stays in use for
  // the later ones.
  std::lock_guard g(mu);
  if (!shared) shared = std::make_shared<RecordStore>(bs);
  return shared;
}

std::string record_key(int64_t project, const Hash& id) {
  std::string hex = hash::to_hex(id);
  return fmt::format("rec/{}/{}/{}", project, hex.substr(0, 2), hex);
}

std::string describe(const RecordStore& s) { return s.blobs() ? s.blobs()->describe() : "the database"; }

RecordStore& store_of(const sql::Conn& conn) {
  // A null or foreign store makes the cast give null. The fallback is one static object, so the
  // connections that land here share its cache.
  if (auto* r = dynamic_cast<RecordStore*>(conn.stores().records.get())) return *r;
  static RecordStore fallback;
  return fallback;
}

CoreResult<Hash> put(sql::Conn& conn, int64_t project, const std::vector<FileChange>& changes,
                     const std::vector<Conflict>& conflicts) {
  Bytes enc = codec::encode_changeset_record(changes, conflicts);
  Hash id = codec::record_id(enc);
  RecordStore& rs = store_of(conn);
  if (rs.blobs()) {
    if (rs.with_cache([&](RecordCache& c) { return c.get(id); })) return id;
    TROV_TRY(rs.blobs()->put(record_key(project, id), enc));
  } else {
    db::ConnObjects objects(conn);
    const auto& ps = objects.pack_store();
    if (ps.enabled && conn.in_transaction()) {
      // A record already pending or in a known pack is not added twice; the pack list is not
      // refreshed for this check.
      if (!objects.pending_object(project, id) && !packs::lookup(ps, project, id))
        TROV_TRY(objects.add_pending_object(project, id, pack::KIND_RECORD, enc));
    } else {
      // Equal content gives an equal id, so a row already present can be left as it is.
      TROV_TRY(core(conn.execute("INSERT INTO records (project_id, hash, data) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                                 {project, id, sql::blob(enc)})));
    }
  }
  auto rec = std::make_shared<const codec::ChangesetRecord>(codec::ChangesetRecord{changes, conflicts});
  rs.with_cache([&](RecordCache& c) {
    c.insert(id, rec, enc.size());
    return 0;
  });
  return id;
}

// Moves what it finds out of `ids` and keeps the rest in their order. `ids` is replaced only at
// the end, so after an error or an early return it is unchanged. An object of another kind under
// the same id counts as not found.
CoreResult<std::vector<std::pair<Hash, Bytes>>> take_from_packs(sql::Conn& conn, int64_t project,
                                                               std::vector<Hash>& ids, bool refresh) {
  std::vector<std::pair<Hash, Bytes>> found;
  db::ConnObjects objects(conn);
  const auto& ps = objects.pack_store();
  if (!ps.consult || ids.empty()) return found;
  if (refresh && !TROV_TRY(objects.pack_list(project))) return found;
  std::vector<Hash> left;
  for (const Hash& id : ids) {
    if (const auto* p = objects.pending_object(project, id); p && p->kind == pack::KIND_RECORD) {
      found.emplace_back(id, p->bytes);
    } else if (auto loc = packs::lookup(ps, project, id); loc && loc->kind == pack::KIND_RECORD) {
      found.emplace_back(id, TROV_TRY(packs::read_object_at(ps, objects.pack_tables(), project, id, *loc)));
    } else {
      left.push_back(id);
    }
  }
  ids = std::move(left);
  return found;
}

CoreResult<std::vector<Record>> get_many(sql::Conn& conn, int64_t project, std::span<const Hash> ids) {
  RecordStore& rs = store_of(conn);
  std::vector<Record> out(ids.size());
  rs.with_cache([&](RecordCache& c) {
    for (size_t i = 0; i < ids.size(); ++i) out[i] = c.get(ids[i]);
    return 0;
  });
  std::vector<Hash> missing;
  for (size_t i = 0; i < ids.size(); ++i)
    if (!out[i]) missing.push_back(ids[i]);
  // Repeated ids are read once; the final loop gives each asked position its record.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  if (missing.empty()) return out;

  auto found = TROV_TRY(take_from_packs(conn, project, missing, false));
  if (rs.blobs()) {
    auto got = TROV_TRY(read_blobs(*rs.blobs(), project, missing));
    for (auto& g : got) found.push_back(std::move(g));
    // read_blobs returns bytes for all the ids or fails, so nothing is left for the refresh step.
    missing.clear();
  } else if (missing.size() == 1) {
    auto st = TROV_TRY(core(conn.prepare("SELECT data FROM records WHERE project_id = ?1 AND hash = ?2")));
    auto rows = TROV_TRY(core(st.query_map({project, missing[0]}, sql::decode_bytes)));
    auto all = TROV_TRY(core(rows.collect()));
    if (!all.empty()) {
      found.emplace_back(missing[0], std::move(all[0]));
      missing.clear();
    }
  } else {
    std::vector<Hash> still;
    std::unordered_set<Hash, HashHasher> got;
    // Batches keep the placeholder count bounded: 450 ids run as 200, 200 and 50, with numbers up
    // to ?201.
    for (size_t i = 0; i < missing.size(); i += 200) {
      size_t n = std::min<size_t>(200, missing.size() - i);
      std::vector<sql::Value> values = {sql::Value::integer(project)};
      for (size_t k = 0; k < n; ++k) values.push_back(sql::blob(missing[i + k]));
      auto st = TROV_TRY(core(conn.prepare(
          fmt::format("SELECT hash, data FROM records WHERE project_id = ?1 AND hash IN ({})", in_list(n)))));
      auto rows = TROV_TRY(core(st.query_map(std::move(values), [](const sql::Row& r) -> sql::DbResult<std::pair<Bytes, Bytes>> {
        Bytes h = TROV_TRY(r.get_blob(0));
        Bytes d = TROV_TRY(r.get_blob(1));
        return std::pair<Bytes, Bytes>(std::move(h), std::move(d));
      })));
      for (auto& [h, d] : TROV_TRY(core(rows.collect()))) {
        Hash id = TROV_TRY(hash::from_slice(h));
        got.insert(id);
        found.emplace_back(id, std::move(d));
      }
    }
    for (const Hash& id : missing)
      if (!got.contains(id)) still.push_back(id);
    missing = std::move(still);
  }
  if (!missing.empty()) {
    // Only ids that neither the known packs nor the table had pay for a refresh of the pack list.
    auto late = TROV_TRY(take_from_packs(conn, project, missing, true));
    for (auto& l : late) found.push_back(std::move(l));
  }

  std::unordered_map<Hash, Record, HashHasher> decoded;
  for (auto& [id, bytes] : found) {
    // Checked before decoding, so bytes that differ from what was hashed never reach the cache
    // from here.
    if (codec::record_id(bytes) != id)
      return std::unexpected(
          CoreError::corrupt(fmt::format("changeset record {} does not match its hash", hash::short_hex(id))));
    auto rec = TROV_TRY(codec::decode_changeset_record(bytes));
    auto shared = std::make_shared<const codec::ChangesetRecord>(std::move(rec));
    // The mutex is taken for one insert at a time; hashing and decoding stay outside it.
    rs.with_cache([&](RecordCache& c) {
      c.insert(id, shared, bytes.size());
      return 0;
    });
    decoded.emplace(id, std::move(shared));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (out[i]) continue;
    auto it = decoded.find(ids[i]);
    if (it == decoded.end())
      return std::unexpected(CoreError::corrupt(
          fmt::format("changeset record {} is missing from {}", hash::short_hex(ids[i]), describe(rs))));
    // Asking for [A, B, A] with none cached gives positions 0 and 2 the same shared record.
    out[i] = it->second;
  }
  return out;
}

CoreResult<Record> get_one(sql::Conn& conn, int64_t project, const Hash& id) {
  auto all = TROV_TRY(get_many(conn, project, std::span<const Hash>(&id, 1)));
  // get_many returns one record per id or fails, so index 0 exists.
  return all[0];
}

}  // namespace trov::records
