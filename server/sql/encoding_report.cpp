/*
 * Measures how a project's object rows are stored and writes those figures and id lists as JSON
 * text, and also converts single trees and gathers ids that have no mapping yet.
 * measure_object_rows fills an ObjectStats that stats_json then prints, both overloads sharing
 * write_stats so a kind looks the same alone or nested. Nothing is kept between calls: results go
 * to the return value or to the caller's set.
 */
#include "server/sql/encoding_report.h"

#include <fmt/format.h>

#include "core/compress.h"
#include "core/json_writer.h"
#include "core/object.h"
#include "core/reencode.h"

namespace trov::encoding {
namespace {

void write_stats(json::Writer& w, const ObjectKindStats& s) {
  w.begin_object();
  w.key("count");
  w.u64(s.count);
  w.key("raw");
  w.u64(s.raw);
  w.key("stored");
  w.u64(s.stored);
  w.end_object();
}

}  // namespace

std::string stats_json(const ObjectKindStats& s) {
  std::string out;
  json::Writer w(out);
  write_stats(w, s);
  return out;
}

std::string stats_json(const ObjectStats& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (auto [key, kind] : {std::pair{"trees", &s.trees}, {"changes", &s.changes}, {"graphs", &s.graphs}}) {
    w.key(key);
    write_stats(w, *kind);
  }
  w.end_object();
  return out;
}

std::string reordered_json(const std::vector<Hash>& ids) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& id : ids) w.string(hash::to_hex(id));
  w.end_array();
  return out;
}

// An id found in either map or leave_out is skipped. As gather is a set that is only added to, one
// set can be passed for many texts and repeated ids collapse.
void collect_unmapped_ids(std::string_view json_text, const std::map<Hash, Hash>& map, const std::set<Hash>& leave_out,
                          std::set<Hash>& gather) {
  for (const Hash& id : reencode::find_hex_ids(json_text)) {
    if (map.contains(id) || leave_out.contains(id)) continue;
    gather.insert(id);
  }
}

CoreResult<Hash> convert_tree_of(Reencoder& store, std::string_view project, const Hash& tree, std::string_view what) {
  auto id = TROV_TRY(reencode::reencode_object(store, ObjectKind::Tree, tree));
  // Two failures stay apart here: an error from the re-encoding has already been returned by
  // TROV_TRY, while an empty id becomes an invalid error naming the project, the shortened tree
  // hash and the place that points to it.
  if (!id)
    return std::unexpected(CoreError::invalid(
        fmt::format("{}: tree {} of {} cannot be converted: it, or something in it, is missing", project,
                    hash::short_hex(tree), what)));
  return *id;
}

Bytes legacy_hash_bytes(std::string_view text) {
  Hash h = hash::blob_id(text);
  return Bytes(as_view(h.span()));
}

sql::DbResult<ObjectStats> measure_object_rows(sql::Conn& conn, int64_t project) {
  ObjectStats stats;
  auto st = TROV_TRY(conn.prepare("SELECT kind, data, z FROM objects WHERE project_id = ?1 AND kind IN (2, 3, 4)"));
  auto rows = TROV_TRY(st.query(project));
  while (auto r = rows.advance()) {
    sql::Row row = TROV_TRY(std::move(*r));
    int64_t kind = TROV_TRY(row.get_i64(0));
    Bytes data = TROV_TRY(row.get_blob(1));
    bool z = TROV_TRY(row.get_bool(2));
    // The query admits only kinds 2, 3 and 4, so the last branch means 4. Widening the IN list
    // without changing this line would count the new kind as graphs.
    ObjectKindStats& s = kind == 2 ? stats.trees : kind == 3 ? stats.changes : stats.graphs;
    ++s.count;
    // The size is taken before decode_stored receives the moved bytes. A compressed row of 100
    // bytes that expands to 300 adds 100 to stored and 300 to raw; an uncompressed one adds 100 to
    // both.
    s.stored += data.size();
    if (z) {
      auto raw = codec::decode_stored(std::move(data), true);
      if (!raw) return std::unexpected(sql::DbError::other("an object row does not decompress: " + raw.error().display()));
      s.raw += raw->size();
    } else {
      s.raw += data.size();
    }
  }
  return stats;
}

}  // namespace trov::encoding
