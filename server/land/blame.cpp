/*
 * Finds the origin of each line by replaying the file's mainline versions from the oldest up to
 * the requested revision. Each version is diffed against the one before: equal lines keep the
 * stamp they had, and the others take the stamp of the new version. The previous text and its
 * stamps move in step, one stamp per line, and what remains after the last version becomes the
 * answer.
 */
#include "server/land/blame.h"

#include <fmt/format.h>

#include <chrono>

#include "core/diff.h"
#include "core/utf8.h"
#include "server/db/rows.h"
#include "server/land/history.h"
#include "server/store/conn_store.h"
#include "server/store/transfer.h"

namespace trov::ops {

// A missing user or changeset is written as null, so the object has the same keys for each line.
json::Value to_json(const BlameLine& b) {
  json::Value v = json::Value::object();
  v.set("line", b.line);
  v.set("seq", b.seq);
  v.set("user", b.user ? json::Value(*b.user) : json::Value());
  v.set("changeset", b.changeset ? json::Value(*b.changeset) : json::Value());
  v.set("changeset_id", b.changeset_id ? json::Value(b.changeset_id->to_string()) : json::Value());
  v.set("text", b.text);
  return v;
}

db::ApiResult<std::vector<BlameLine>> blame(sql::Conn& conn, const db::ProjectAccess& access, const std::string& path,
                                            int64_t at, const sql::StopContext& stop) {
  auto started = std::chrono::steady_clock::now();
  struct Version {
    int64_t seq;
    std::optional<Bytes> blob;
    std::optional<std::string> user, changesets;
  };
  // The left joins keep a mainline row without a land or user, with null names. Sorting by seq is
  // what makes the replay run forward.
  auto rows = TROV_TRY(db::api(db::query_all<Version>(
      conn,
      "SELECT mc.seq, mc.new_blob, u.name, l.changesets FROM mainline_changes mc JOIN mainline m ON m.project_id = "
      "mc.project_id AND m.seq = mc.seq LEFT JOIN lands l ON l.id = m.land_id LEFT JOIN users u ON u.id = l.user_id "
      "WHERE mc.project_id = ?1 AND mc.path = ?2 AND mc.seq <= ?3 ORDER BY mc.seq",
      {access.project_id, path, at}, [](const sql::Row& r) -> sql::DbResult<Version> {
        return Version{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_opt_blob(1)), TROV_TRY(r.get_opt_string(2)),
                       TROV_TRY(r.get_opt_string(3))};
      })));
  // The last row is the file's state at the requested revision. A null blob there means the path
  // was deleted, which gives the same 404 as a path with no rows.
  if (rows.empty() || !rows.back().blob)
    return std::unexpected(db::refusal(404, "not_found", fmt::format("{} does not exist at revision {}", path, at)));
  struct Stamp {
    int64_t seq;
    std::optional<std::string> user, changeset;
    std::optional<Uuid> changeset_id;
  };
  db::ConnObjects objects(conn);
  std::string previous;
  std::vector<Stamp> stamps;
  for (const auto& v : rows) {
    // Blame holds the connection while it replays history: it stops like
    // every other operation.
    TROV_TRY(check_stop(stop, started));
    // A deletion drops text and stamps, so if the path is added again, all its lines belong to the
    // version that added it.
    if (!v.blob) {
      previous.clear();
      stamps.clear();
      continue;
    }
    auto id = hash::from_slice(std::string_view(*v.blob));
    if (!id) return std::unexpected(api::from_store_error(id.error()));
    auto bytes = db::get_object(objects, access.project_id, *id);
    if (!bytes) return std::unexpected(api::from_store_error(bytes.error()));
    if (!*bytes) return std::unexpected(api::from_store_error(CoreError::missing("blob", *id)));
    std::string text = lossy_utf8(**bytes);
    Stamp stamp{v.seq, v.user, std::nullopt, std::nullopt};
    // If the land's changesets can't be read, the line goes without them and the blame carries on.
    // Of several changesets in one land, the first is named.
    if (auto refs = landed_refs(conn, v.changesets); refs && !refs->empty()) {
      stamp.changeset = refs->front().title;
      stamp.changeset_id = refs->front().id;
    }
    auto old_lines = diff::split_lines(previous);
    auto new_lines = diff::split_lines(text);
    std::vector<Stamp> next;
    next.reserve(new_lines.size());
    // With old lines a, b, c stamped 3, 3, 5 and a version at seq 8 that reads a, x, c, the new
    // stamps are 3, 8, 5.
    for (const auto& op : diff::diff_lines(old_lines, new_lines)) {
      if (op.tag == diff::Tag::Equal)
        for (size_t i = 0; i < op.old_len; ++i) next.push_back(stamps[op.old_index + i]);
      else
        for (size_t i = 0; i < op.new_len; ++i) next.push_back(stamp);
    }
    previous = std::move(text);
    stamps = std::move(next);
  }
  std::vector<BlameLine> out;
  auto lines = diff::split_lines(previous);
  for (size_t i = 0; i < lines.size() && i < stamps.size(); ++i) {
    std::string t(lines[i]);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const auto& s = stamps[i];
    out.push_back({static_cast<int64_t>(i + 1), s.seq, s.user, s.changeset, s.changeset_id, std::move(t)});
  }
  return out;
}

}  // namespace trov::ops
