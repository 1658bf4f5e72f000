/*
 * Finds a project's objects by id and stores new ones, choosing between the pending pack, the
 * indexed packs and the `objects` table. Reads go from cheap to dear: packs already known, then
 * the row, then the packs once more after the pack list was re-read. Writes go into the pending
 * pack while pack writing is on and a transaction is open, and into a row otherwise. The delta
 * functions shrink a blob row later, and they rely on decode_object_row to rebuild the chain they
 * extend. Absence is an empty result, while failures return early through TROV_TRY.
 */
#include "server/store/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/compress.h"
#include "server/store/errors.h"

namespace trov::db {

namespace {

// The batch statements take at most 200 ids, so longer lists are split: 450 ids make queries of
// 200, 200 and 50.
constexpr size_t CHUNK = 200;

// Reading packs and writing them are separate switches, so packs may be consulted while new
// objects still go to rows. Writing also needs an open transaction, because the pending pack
// belongs to one.
bool consult(ObjectDb& db) { return db.pack_store().consult; }
bool writing(ObjectDb& db) { return db.pack_store().enabled && db.transaction_open(); }

CoreError chain_without_end(const Hash& id) {
  return CoreError::corrupt(fmt::format("blob {} is a delta chain without end", hash::short_hex(id)));
}

CoreResult<Bytes> read_location(ObjectDb& db, int64_t project, const Hash& id, const packs::PackLocation& at) {
  return packs::read_object_at(db.pack_store(), db.pack_tables(), project, id, at);
}

// The stored bytes of a row: in the blob store for an external row.
CoreResult<Bytes> stored_bytes(ObjectDb& db, int64_t project, const Hash& id, const ObjectRow& row) {
  if (!row.ext) return row.data;
  auto bs = db.blob_store();
  // An external row has no bytes of its own, so without a blob store this is an error and not an
  // absent object.
  if (!bs)
    return std::unexpected(
        CoreError::store("this blob is in an external blob store, but the server was started without --blobs"));
  return bs->get(blobstore::object_key(project, id));
}

// The content of a row that is not a blob delta.
CoreResult<Bytes> plain_content(ObjectDb& db, int64_t project, const Hash& id, const ObjectRow& row) {
  // The z flag describes the bytes wherever they live, so an external copy is decompressed in the
  // same way as a local one.
  Bytes stored = TROV_TRY(stored_bytes(db, project, id, row));
  return codec::decode_stored(std::move(stored), row.z);
}

}  // namespace

CoreResult<Found> find_in_packs(ObjectDb& db, int64_t project, const Hash& id, bool refresh) {
  if (!consult(db)) return Found{};
  // Pending objects come first. The bytes are copied into the result, which therefore does not
  // depend on the pending pack staying as it is.
  if (const auto* p = db.pending_object(project, id)) return Found{InPending{p->bytes, p->kind}};
  if (auto loc = packs::lookup(db.pack_store(), project, id)) return Found{*loc};
  if (!refresh) return Found{};
  // False means the list was already re-read in this transaction, so a second lookup would find
  // nothing that the one above missed.
  if (!TROV_TRY(db.pack_list(project))) return Found{};
  if (auto loc = packs::lookup(db.pack_store(), project, id)) return Found{*loc};
  return Found{};
}

CoreResult<std::optional<std::pair<uint8_t, Bytes>>> read_from_packs(ObjectDb& db, int64_t project, const Hash& id,
                                                                    bool refresh) {
  using R = std::optional<std::pair<uint8_t, Bytes>>;
  Found f = TROV_TRY(find_in_packs(db, project, id, refresh));
  if (auto* p = std::get_if<InPending>(&f)) return R({p->kind, std::move(p->content)});
  if (auto* loc = std::get_if<packs::PackLocation>(&f)) {
    Bytes b = TROV_TRY(read_location(db, project, id, *loc));
    return R({loc->kind, std::move(b)});
  }
  return R();
}

// Handles two cases: a row that holds its whole content, decoded and optionally checked, and a
// blob delta, whose bases are collected down to a whole one and then applied back up. Only a
// compressed row that is not external can be a delta.
CoreResult<Decoded> decode_object_row(ObjectDb& db, int64_t project, const Hash& id, const ObjectRow& row,
                                      bool check_id) {
  if (!(row.z && !row.ext && codec::is_blob_delta(row.data))) {
    Bytes content = TROV_TRY(plain_content(db, project, id, row));
    // A row is trusted only when its content is the object its id names.
    if (check_id) TROV_TRY(packs::check_item(row.kind, id, content));
    return Decoded{std::move(content), {}};
  }
  // `chain` holds the delta bytes and `visited` the base ids. For A on B on C, with C stored
  // whole, they end as {A, B} and {B, C}.
  std::vector<Bytes> chain = {row.data};
  std::vector<Hash> visited;
  Bytes base_content;
  while (true) {
    auto d = TROV_TRY(codec::parse_blob_delta(chain.back()));
    const Hash base = d->base;
    // A base met twice, or the blob itself, is a cycle. The count is bounded as well: a base can
    // become a delta after others were built on it, so a chain may outgrow MAX_BLOB_DELTA_DEPTH.
    if (base == id || std::find(visited.begin(), visited.end(), base) != visited.end() || visited.size() >= MAX_VISITED)
      return std::unexpected(chain_without_end(id));
    visited.push_back(base);
    auto base_row = TROV_TRY(db.read_object_row(project, base));
    if (base_row) {
      if (base_row->z && !base_row->ext && codec::is_blob_delta(base_row->data)) {
        chain.push_back(std::move(base_row->data));
        continue;
      }
      base_content = TROV_TRY(plain_content(db, project, base, *base_row));
      break;
    }
    // A base without a row may live in a pack instead. Packs hand back whole content, so the chain
    // ends there.
    auto packed = TROV_TRY(read_from_packs(db, project, base, true));
    if (!packed)
      return std::unexpected(CoreError::corrupt(
          fmt::format("blob {} is a delta on {}, which is missing", hash::short_hex(id), hash::short_hex(base))));
    base_content = std::move(packed->second);
    break;
  }
  // Applies the deltas from the far end back: B's body turns C into B, then A's body turns B into
  // A.
  for (size_t k = chain.size(); k-- > 0;) {
    auto d = TROV_TRY(codec::parse_blob_delta(chain[k]));
    base_content = TROV_TRY(codec::apply_blob_delta(base_content, d->body));
  }
  // Bases are not checked one by one. Hashing the final content covers them all, and it is done
  // even when `check_id` is off.
  if (object::hash_object(ObjectKind::Blob, base_content) != id)
    return std::unexpected(CoreError::corrupt(fmt::format("blob {} does not rebuild to its hash", hash::short_hex(id))));
  return Decoded{std::move(base_content), std::move(visited)};
}

// The kind byte is converted before a row is decoded, so an unknown kind fails without the cost of
// rebuilding a delta.
CoreResult<std::optional<std::pair<ObjectKind, Bytes>>> get_raw_object(ObjectDb& db, int64_t project, const Hash& id) {
  using R = std::optional<std::pair<ObjectKind, Bytes>>;
  auto packed = TROV_TRY(read_from_packs(db, project, id, false));
  if (packed) {
    ObjectKind k = TROV_TRY(object::kind_from_byte(packed->first));
    return R({k, std::move(packed->second)});
  }
  auto row = TROV_TRY(db.read_object_row(project, id));
  if (row) {
    ObjectKind k = TROV_TRY(object::kind_from_byte(row->kind));
    Decoded d = TROV_TRY(decode_object_row(db, project, id, *row));
    return R({k, std::move(d.content)});
  }
  // The pack list is re-read only now, after both cheaper places have missed.
  packed = TROV_TRY(read_from_packs(db, project, id, true));
  if (packed) {
    ObjectKind k = TROV_TRY(object::kind_from_byte(packed->first));
    return R({k, std::move(packed->second)});
  }
  return R();
}

// Takes the same path as get_raw_object, but does not convert the kind byte, since the caller gets
// only the content.
CoreResult<std::optional<Bytes>> get_object(ObjectDb& db, int64_t project, const Hash& id) {
  using R = std::optional<Bytes>;
  auto packed = TROV_TRY(read_from_packs(db, project, id, false));
  if (packed) return R(std::move(packed->second));
  auto row = TROV_TRY(db.read_object_row(project, id));
  if (row) {
    Decoded d = TROV_TRY(decode_object_row(db, project, id, *row));
    return R(std::move(d.content));
  }
  packed = TROV_TRY(read_from_packs(db, project, id, true));
  if (packed) return R(std::move(packed->second));
  return R();
}

// Tests presence only; no content is read, so a row that cannot be decoded still counts.
CoreResult<bool> has_object(ObjectDb& db, int64_t project, const Hash& id) {
  Found f = TROV_TRY(find_in_packs(db, project, id, false));
  if (!std::holds_alternative<std::monostate>(f)) return true;
  if (TROV_TRY(db.object_row_exists(project, id))) return true;
  f = TROV_TRY(find_in_packs(db, project, id, true));
  return !std::holds_alternative<std::monostate>(f);
}

// Stricter than has_object: the row must exist, must not be external and must decode to its id. A
// decoding failure gives false, while a failed query is still an error.
CoreResult<bool> has_local_copy(ObjectDb& db, int64_t project, const Hash& id) {
  auto row = TROV_TRY(db.read_object_row(project, id));
  if (!row || row->ext) return false;
  return decode_object_row(db, project, id, *row).has_value();
}

// True means the object needs no further write: it is pending, packed, in a row, or was just
// added. False means no pack can be written now and the caller must store the object itself.
CoreResult<bool> put_in_pending_pack(ObjectDb& db, int64_t project, ObjectKind kind, const Hash& id,
                                     BytesView content) {
  if (!writing(db)) return false;
  if (consult(db) && (db.pending_object(project, id) || packs::lookup(db.pack_store(), project, id))) return true;
  if (TROV_TRY(db.object_row_exists(project, id))) return true;
  TROV_TRY(db.add_pending_object(project, id, uint8_t(kind), Bytes(content)));
  return true;
}

CoreResult<Hash> store_object(ObjectDb& db, int64_t project, ObjectKind kind, BytesView content) {
  Hash id = object::hash_object(kind, content);
  if (TROV_TRY(put_in_pending_pack(db, project, kind, id, content))) return id;
  // A false from put_in_pending_pack comes before it has looked anywhere, so presence is still to
  // be checked here.
  if (TROV_TRY(has_object(db, project, id))) return id;
  codec::StoredBytes stored = codec::maybe_compress(content);
  auto bs = db.blob_store();
  if (kind == ObjectKind::Blob && bs) {
    // The bytes go out before the row, so a failed put leaves no row that points at nothing. The
    // row keeps the compressed flag, which plain_content needs later.
    TROV_TRY(bs->put(blobstore::object_key(project, id), stored.bytes));
    TROV_TRY(db.insert_object_row(project, id, uint8_t(kind), "", stored.compressed, true));
  } else {
    TROV_TRY(db.insert_object_row(project, id, uint8_t(kind), stored.bytes, stored.compressed, false));
  }
  return id;
}

// Stores without hashing, so `id` must be the hash of the content or a later checked read of the
// row fails. The row is local even when a blob store exists, and an existing row is left as it is.
CoreResult<void> insert_object(ObjectDb& db, int64_t project, ObjectKind kind, const Hash& id, BytesView content) {
  if (TROV_TRY(put_in_pending_pack(db, project, kind, id, content))) return {};
  codec::StoredBytes stored = codec::maybe_compress(content);
  return db.insert_object_row(project, id, uint8_t(kind), stored.bytes, stored.compressed, false);
}

// Does not ask whether a row exists, so an object may end up both in a row and in a pack. Readers
// take the pack copy first, and list_objects drops the duplicate.
CoreResult<Hash> put_object(ObjectDb& db, int64_t project, ObjectKind kind, BytesView content) {
  if (!writing(db)) return store_object(db, project, kind, content);
  Hash id = object::hash_object(kind, content);
  if (consult(db) && (db.pending_object(project, id) || packs::lookup(db.pack_store(), project, id))) return id;
  TROV_TRY(db.add_pending_object(project, id, uint8_t(kind), Bytes(content)));
  return id;
}

CoreResult<bool> store_blob_as_delta(ObjectDb& db, int64_t project, const Hash& target, const Hash& base) {
  if (target == base) return false;
  auto trow = TROV_TRY(db.read_object_row(project, target));
  // Only a compressed blob row that is not yet a delta qualifies; other targets are left alone.
  if (!trow || trow->kind != uint8_t(ObjectKind::Blob) || !trow->z) return false;
  if (!trow->ext && codec::is_blob_delta(trow->data)) return false;
  auto brow = TROV_TRY(db.read_object_row(project, base));
  if (!brow || brow->kind != uint8_t(ObjectKind::Blob)) return false;
  Decoded b = TROV_TRY(decode_object_row(db, project, base, *brow));
  // The number of visited bases is the base's own depth. A whole base gives a delta of depth 1, a
  // base of depth 15 gives 16, and a base of depth 16 is refused.
  if (b.visited.size() >= MAX_BLOB_DELTA_DEPTH) return false;
  // If the base is itself built on the target, the new delta would close a loop and neither could
  // be rebuilt.
  if (std::find(b.visited.begin(), b.visited.end(), target) != b.visited.end()) return false;
  if (b.content.size() > codec::BLOB_DELTA_LIMIT) return false;
  Bytes stored = TROV_TRY(stored_bytes(db, project, target, *trow));
  const size_t stored_len = stored.size();
  Bytes content = TROV_TRY(codec::decode_stored(std::move(stored), true));
  if (content.size() > codec::BLOB_DELTA_LIMIT) return false;
  Bytes body = TROV_TRY(codec::compress_delta_body(b.content, content));
  Bytes delta = codec::build_blob_delta({base, uint8_t(b.visited.size() + 1), body});
  // The gain is measured against the stored, compressed size: for 1000 stored bytes a delta of 500
  // is kept and one of 501 refused.
  if (delta.size() > stored_len / 2) return false;
  // The delta of an external blob moves into the table, so its size is capped too.
  if (trow->ext && delta.size() > MAX_EXTERNAL_DELTA) return false;
  // The update overwrites the row's data, so the delta must first prove that it gives back the
  // same content.
  auto check = codec::apply_blob_delta(b.content, body);
  if (!check || *check != content)
    return std::unexpected(
        CoreError::corrupt(fmt::format("blob {} does not survive delta compression", hash::short_hex(target))));
  TROV_TRY(db.update_object_delta(project, target, delta));
  // Queued only after the update succeeded; a failed update leaves a row whose external bytes have
  // not been queued for deletion.
  if (trow->ext) blobstore::queue_blob_delete(project, target);
  return true;
}

// Three cases: an external row is queued for later, a local row is rewritten at once, and a blob
// without a row gets a hint in the pending pack. True is returned only when a row was rewritten
// now.
CoreResult<bool> deltify_blob(ObjectDb& db, int64_t project, const Hash& new_blob, const Hash& old_blob) {
  if (new_blob == old_blob) return false;
  auto ext = TROV_TRY(db.blob_row_ext(project, new_blob));
  if (ext && *ext) {
    blobstore::queue_delta(project, new_blob, old_blob);
    return false;
  }
  if (ext) return store_blob_as_delta(db, project, new_blob, old_blob);
  if (writing(db) && consult(db)) {
    // Zero stands for not found, so the hint is added only for something known to be a blob.
    uint8_t kind = 0;
    if (const auto* p = db.pending_object(project, new_blob))
      kind = p->kind;
    else if (auto loc = packs::lookup(db.pack_store(), project, new_blob))
      kind = loc->kind;
    if (kind == uint8_t(ObjectKind::Blob)) db.add_pending_delta(project, new_blob, old_blob);
  }
  return false;
}

// The result lists pack hits, then rows, then late pack hits, not the order of `ids`, so callers
// must match by id. Missing ids are left out, and rows come back undecoded.
CoreResult<std::vector<RowItem>> read_object_rows(ObjectDb& db, int64_t project, std::span<const Hash> ids) {
  std::vector<RowItem> packed, table, late;
  std::vector<Hash> query;
  for (const Hash& id : ids) {
    if (consult(db)) {
      auto got = TROV_TRY(read_from_packs(db, project, id, false));
      if (got) {
        packed.push_back({id, ObjectRow{got->first, std::move(got->second), false, false}});
        continue;
      }
    }
    query.push_back(id);
  }
  std::unordered_set<Hash, HashHasher> found;
  for (size_t i = 0; i < query.size(); i += CHUNK) {
    auto rows = TROV_TRY(db.object_rows(project, std::span<const Hash>(query).subspan(i, std::min(CHUNK, query.size() - i))));
    for (auto& r : rows) {
      auto h = hash::from_slice(r.hash);
      if (!h) continue;
      found.insert(*h);
      table.push_back({*h, ObjectRow{r.kind, std::move(r.data), r.z, r.ext}});
    }
  }
  // The count also falls short when `ids` repeats an id, since a row comes back once. `found` then
  // keeps that id from being read again.
  if (packed.size() + table.size() < ids.size() && consult(db) && TROV_TRY(db.pack_list(project))) {
    for (const Hash& id : query) {
      if (found.contains(id)) continue;
      auto got = TROV_TRY(read_from_packs(db, project, id, false));
      if (got) late.push_back({id, ObjectRow{got->first, std::move(got->second), false, false}});
    }
  }
  for (auto& r : table) packed.push_back(std::move(r));
  for (auto& r : late) packed.push_back(std::move(r));
  return packed;
}

// Keeps the input order and its repeats: for {C, A, C} with only A present the result is {C, C}.
CoreResult<std::vector<Hash>> missing_hashes(ObjectDb& db, int64_t project, std::span<const Hash> ids) {
  std::vector<Hash> left;
  for (const Hash& id : ids) {
    if (consult(db) && (db.pending_object(project, id) || packs::lookup(db.pack_store(), project, id))) continue;
    left.push_back(id);
  }
  // The queries use a sorted copy without repeats, so `left` keeps its order.
  std::vector<Hash> distinct = left;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::unordered_set<Hash, HashHasher> present;
  for (size_t i = 0; i < distinct.size(); i += CHUNK) {
    auto rows = TROV_TRY(
        db.present_hashes(project, std::span<const Hash>(distinct).subspan(i, std::min(CHUNK, distinct.size() - i))));
    for (const auto& r : rows) present.insert(TROV_TRY(hash::from_slice(r)));
  }
  std::erase_if(left, [&](const Hash& h) { return present.contains(h); });
  if (!left.empty() && consult(db) && TROV_TRY(db.pack_list(project)))
    std::erase_if(left, [&](const Hash& h) { return packs::lookup(db.pack_store(), project, h).has_value(); });
  return left;
}

CoreResult<std::vector<std::pair<Hash, ObjectKind>>> list_objects(ObjectDb& db, int64_t project) {
  std::vector<std::pair<Hash, ObjectKind>> out;
  for (const auto& [h, k] : TROV_TRY(db.object_kinds(project))) {
    Hash id = TROV_TRY(hash::from_slice(h));
    // Checked before the cast to a byte, where 257 would otherwise turn into kind 1.
    if (k < 0 || k > 255) return std::unexpected(CoreError::corrupt(fmt::format("unknown object kind {}", k)));
    out.emplace_back(id, TROV_TRY(object::kind_from_byte(uint8_t(k))));
  }
  if (consult(db)) {
    // The answer does not matter here: true or false, the list has been read in this transaction.
    TROV_TRY(db.pack_list(project));
    for (const auto& [id, kind] : packs::all_kinds(db.pack_store(), project))
      if (kind >= 1 && kind <= 4) out.emplace_back(id, ObjectKind(kind));
    for (const auto& [id, kind] : db.pending_hashes(project))
      if (kind >= 1 && kind <= 4) out.emplace_back(id, ObjectKind(kind));
  }
  // The stable sort keeps rows ahead of packs and packs ahead of pending items for equal ids, so
  // the erase below keeps the row's kind.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), out.end());
  return out;
}

CoreResult<std::optional<Bytes>> ProjectStore::get_raw(const Hash& id) const {
  auto r = get_object(db_, project_, id);
  if (!r) return std::unexpected(store::as_store_error(r.error()));
  return r;
}
CoreResult<Hash> ProjectStore::put(ObjectKind kind, BytesView bytes) const {
  return store_object(db_, project_, kind, bytes);
}
CoreResult<void> ProjectStore::put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const {
  return insert_object(db_, project_, kind, id, bytes);
}

}  // namespace trov::db
