#pragma once

// Reading and writing a project's objects: the open transaction's pending
// pack, the pack index, the `objects` table in its four row forms (plain,
// compressed, blob delta, external) and the packs again after one pack list
// refresh. Every content read is checked against its id.

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/object.h"
#include "core/store.h"
#include "server/store/object_db.h"

namespace trov::db {

// Limits of blob deltas in rows.
inline constexpr uint8_t MAX_BLOB_DELTA_DEPTH = 16;
inline constexpr uint64_t MAX_EXTERNAL_DELTA = 65536;
inline constexpr size_t MAX_VISITED = 1024;

struct Decoded {
  Bytes content;
  std::vector<Hash> visited;  // bases met while rebuilding a blob delta
};

// A row's whole content; a blob delta is rebuilt through its bases (and must
// rebuild to its id). Other rows are checked against their id unless
// `check_id` is off (a fold checks them itself).
CoreResult<Decoded> decode_object_row(ObjectDb& db, int64_t project, const Hash& id, const ObjectRow& row,
                                      bool check_id = true);

struct InPending {
  Bytes content;
  uint8_t kind;
};
using Found = std::variant<std::monostate, InPending, packs::PackLocation>;
CoreResult<Found> find_in_packs(ObjectDb& db, int64_t project, const Hash& id, bool refresh);
CoreResult<std::optional<std::pair<uint8_t, Bytes>>> read_from_packs(ObjectDb& db, int64_t project, const Hash& id,
                                                                    bool refresh);

CoreResult<std::optional<Bytes>> get_object(ObjectDb& db, int64_t project, const Hash& id);
CoreResult<std::optional<std::pair<ObjectKind, Bytes>>> get_raw_object(ObjectDb& db, int64_t project, const Hash& id);
inline CoreResult<std::optional<std::pair<ObjectKind, Bytes>>> get_object_and_kind(ObjectDb& db, int64_t project,
                                                                                  const Hash& id) {
  return get_raw_object(db, project, id);
}
CoreResult<bool> has_object(ObjectDb& db, int64_t project, const Hash& id);
CoreResult<bool> has_local_copy(ObjectDb& db, int64_t project, const Hash& id);

// Writing. store_object hashes and stores unless present; insert_object
// stores under the caller's id; put_object prefers the pending pack.
CoreResult<bool> put_in_pending_pack(ObjectDb& db, int64_t project, ObjectKind kind, const Hash& id, BytesView content);
CoreResult<Hash> store_object(ObjectDb& db, int64_t project, ObjectKind kind, BytesView content);
CoreResult<void> insert_object(ObjectDb& db, int64_t project, ObjectKind kind, const Hash& id, BytesView content);
CoreResult<Hash> put_object(ObjectDb& db, int64_t project, ObjectKind kind, BytesView content);
inline CoreResult<Hash> put_object_of_kind(ObjectDb& db, int64_t project, ObjectKind kind, BytesView content) {
  return store_object(db, project, kind, content);
}
// Rewrites the target blob's row as a delta on the base when allowed and
// worth it; false (nothing written) otherwise.
CoreResult<bool> store_blob_as_delta(ObjectDb& db, int64_t project, const Hash& target, const Hash& base);
// After a land replaced `old_blob` by `new_blob` at some path.
CoreResult<bool> deltify_blob(ObjectDb& db, int64_t project, const Hash& new_blob, const Hash& old_blob);

// Batches.
struct RowItem {
  Hash id;
  ObjectRow row;  // pack hits carry their content, z = 0, ext = 0
};
CoreResult<std::vector<RowItem>> read_object_rows(ObjectDb& db, int64_t project, std::span<const Hash> ids);
CoreResult<std::vector<Hash>> missing_hashes(ObjectDb& db, int64_t project, std::span<const Hash> ids);
inline CoreResult<std::vector<Hash>> missing_objects(ObjectDb& db, int64_t project, std::span<const Hash> ids) {
  return missing_hashes(db, project, ids);
}
CoreResult<std::vector<std::pair<Hash, ObjectKind>>> list_objects(ObjectDb& db, int64_t project);

// The uncached Store of one project over one connection.
class ProjectStore final : public Store {
 public:
  ProjectStore(ObjectDb& db, int64_t project) : db_(db), project_(project) {}
  CoreResult<std::optional<Bytes>> get_raw(const Hash& id) const override;
  CoreResult<Hash> put(ObjectKind kind, BytesView bytes) const override;
  CoreResult<void> put_with_id(ObjectKind kind, const Hash& id, BytesView bytes) const override;
  ObjectDb& db() const { return db_; }
  int64_t project() const { return project_; }

 private:
  ObjectDb& db_;
  int64_t project_;
};

}  // namespace trov::db

namespace trov {
// The uncached project store under its other names.
using ProjectObjects = db::ProjectStore;
namespace db {
using ConnStore = ProjectStore;
}
}  // namespace trov
