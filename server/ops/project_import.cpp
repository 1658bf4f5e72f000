// Creating a project from an export: the entry checks, the user mapping,
// the table and object loaders, the checks after the tables are in, and the
// target check and replacement of an existing project. Everything from the
// user mapping on runs in one transaction.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <istream>
#include <set>

#include "core/file_change_json.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "core/names.h"
#include "core/object.h"
#include "core/tree.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/projects.h"
#include "server/db/topics.h"
#include "server/db/users.h"
#include "server/land/journal.h"
#include "server/ops/project_transfer.h"
#include "server/ops/tenancy.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "server/store/pack_store.h"
#include "server/store/records.h"
#include "server/store/transfer.h"

namespace trov::transfer {

namespace {

ApiError exists_error(std::string message, std::optional<std::string> hint = {}) {
  return db::refusal(409, "exists", std::move(message), std::move(hint));
}

// Puts text from the archive into a message with quotes and escapes, so control characters in it
// stay visible.
std::string quote_json(std::string_view s) { return json::to_json(std::string(s)); }

std::string_view kind_word(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Blob: return "blob";
    case ObjectKind::Tree: return "tree";
    case ObjectKind::Change: return "change";
    case ObjectKind::Graph: return "graph";
  }
  return "object";
}

// Where a line stops being UTF-8, as the text decoder says it.
std::optional<std::string> utf8_fault(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte's high bits give the length of the sequence: 0xC3 >> 5 is 6, so two bytes;
    // 0xE2 >> 4 is 14, so three. A continuation byte such as 0x80 fits none of the patterns and
    // gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // Has to come before the loop, which reads s[i + k]. The two bytes "a\xC3" stop here with
    // index 1, since 1 + 2 is more than 2.
    if (i + len > s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    i += len;
  }
  return std::nullopt;
}

// Returns a view into the caller's text, so the line must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <class T>
ApiResult<std::optional<T>> optional_row(sql::DbResult<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return std::optional<T>();
  return std::unexpected(db::internal(std::move(r.error())));
}

// The state of one import's table loading.
struct IdMaps {
  // A reference to the mapping held by run_import, which must stay alive and in place while tables
  // are loaded.
  const ImportedUsers& users;
  // load_table fills this map and the next as rows go in, from the exported id to the id given
  // here. A row that refers to a land or task can therefore be mapped only when that land or task
  // came earlier in the archive.
  IdMap land_ids;
  IdMap task_ids;
  std::vector<std::pair<int64_t, int64_t>> parents;  // new task id, exported parent id
};

// The result is a view into the parsed row and is valid as long as that row. A missing "conflicts"
// counts as an empty list, but one that is there and is not text is refused like any other column.
ApiResult<std::string_view> row_text(const json::Value& row, std::string_view entry, std::string_view column) {
  const json::Value* v = row.find(column);
  if (v && v->is_string()) return std::string_view(*v->as_string());
  if (!v && column == "conflicts") return std::string_view("[]");
  return std::unexpected(not_an_export(fmt::format("a row of {} has no {}", entry, column)));
}

// Whether a row key names a column of the table (or a content text the
// export writes in place of its content column).
bool known_key(const ExportTable& t, std::string_view key) {
  // The content column's own name is not accepted, because load_table writes that cell itself from
  // the texts.
  for (const ExportColumn& c : t.columns) {
    if (c.name == key && c.role != ColumnRole::ChangesetContent && c.role != ColumnRole::VersionContent) return true;
    if (c.role == ColumnRole::ChangesetContent && (key == "changes" || key == "conflicts")) return true;
    if (c.role == ColumnRole::VersionContent && key == "changes") return true;
  }
  return false;
}

// Reads one entry line by line, one JSON object a line, and inserts each as a row. The columns are
// walked in schema order, not in the order of the row's keys, and the role of a column decides
// whether its cell is copied, replaced, mapped or left out. The return value counts the rows read,
// including those that an ON CONFLICT clause merged or dropped.
ApiResult<uint64_t> load_table(sql::Conn& conn, int64_t project, IdMaps& maps, const ExportTable& table,
                               const std::string& entry, ArchiveReader& archive) {
  uint64_t count = 0;
  for (;;) {
    bool too_long = false;
    auto line = archive.read_line(ENTRY_TEXT_LIMIT, too_long);
    if (!line) return std::unexpected(not_an_export(line.error()));
    if (too_long) return std::unexpected(not_an_export(fmt::format("{}: a row is longer than 64 MB", entry)));
    // An empty result ends the entry, while a line that holds only white space is skipped further
    // down.
    if (line->empty()) break;
    if (auto fault = utf8_fault(*line)) return std::unexpected(not_an_export(fmt::format("{}: {}", entry, *fault)));
    std::string_view text = trim(*line);
    if (text.empty()) continue;
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(not_an_export(fmt::format("{}: {}", entry, parsed.error().display())));
    if (!parsed->is_object())
      return std::unexpected(not_an_export(fmt::format("{}: expected a JSON object for a row", entry)));
    const json::Value& row = *parsed;
    // Only names of the schema reach a statement: a key the table does not
    // have refuses the archive.
    for (const json::Member& m : *row.as_object())
      if (!known_key(table, m.key))
        return std::unexpected(not_an_export(fmt::format("{}: unknown column {}", entry, quote_json(m.key))));

    // Changesets and topics keep their ids: a second import of one export
    // meets its own first row (topics come first in the archive).
    if ((table.name == "changesets" || table.name == "topics") && count == 0) {
      // Looked up before the insert so that the caller gets a 409 with an explanation. The first
      // row is enough, as rows of one export enter a server together in one transaction.
      const json::Value* id = row.find("id");
      std::string id_text = id && id->is_string() ? *id->as_string() : std::string();
      auto seen = TROV_TRY(optional_row(sql::query_row(
          conn, fmt::format("SELECT 1 FROM {} WHERE id = ?1", table.name), {id_text}, sql::decode_i64)));
      if (seen)
        return std::unexpected(exists_error(
            fmt::format("{} {} is already on this server", table.name == "topics" ? "topic" : "changeset", id_text),
            "this export was imported here already; changesets keep their ids, so a project can be on a server only once"));
    }

    // Both lists grow in step: cols[i] is bound to the parameter ?i+1. A branch that skips a
    // column must skip it in both.
    std::vector<std::string> cols;
    std::vector<sql::Value> params;
    std::optional<int64_t> row_id;
    std::optional<int64_t> parent;
    for (const ExportColumn& c : table.columns) {
      if (c.role == ColumnRole::ChangesetContent || c.role == ColumnRole::VersionContent) {
        std::string_view changes_text = TROV_TRY(row_text(row, entry, "changes"));
        // The text is parsed into typed changes first, so a malformed list refuses the archive
        // before a record is stored. The value records::put returns becomes the cell.
        auto changes = json::from_str<std::vector<FileChange>>(changes_text);
        if (!changes)
          return std::unexpected(not_an_export(fmt::format("{}: changes: {}", entry, changes.error().display())));
        std::vector<Conflict> conflicts;
        if (c.role == ColumnRole::ChangesetContent) {
          std::string_view conflicts_text = TROV_TRY(row_text(row, entry, "conflicts"));
          auto parsed_conflicts = json::from_str<std::vector<Conflict>>(conflicts_text);
          if (!parsed_conflicts)
            return std::unexpected(
                not_an_export(fmt::format("{}: conflicts: {}", entry, parsed_conflicts.error().display())));
          conflicts = std::move(*parsed_conflicts);
        }
        auto rec = records::put(conn, project, *changes, conflicts);
        if (!rec) return std::unexpected(api::from_store_error(rec.error()));
        cols.push_back(c.name);
        params.push_back(sql::blob(*rec));
        // A row without a json_hash gets one over the text exactly as it stands in the archive,
        // not over a new serialisation, which could differ in its bytes. When the row brings the
        // hash, the ordinary path copies it.
        if (c.role == ColumnRole::VersionContent && !row.find("json_hash")) {
          cols.push_back("json_hash");
          params.push_back(sql::blob(hash::blob_id(changes_text)));
        }
        continue;
      }
      const json::Value* cell = row.find(c.name);
      // A column the row lacks is left out of the statement, so the table's default applies.
      if (!cell) continue;
      sql::Value v = TROV_TRY(cell_to_value(*cell));
      switch (c.role) {
        // Whatever project id the row carries, it goes under the new project.
        case ColumnRole::ProjectId: v = sql::Value::integer(project); break;
        case ColumnRole::UserId: v = TROV_TRY(remap_id(v, entry, "user", maps.users.user_ids)); break;
        case ColumnRole::PersonaId: v = TROV_TRY(remap_id(v, entry, "persona", maps.users.persona_ids)); break;
        case ColumnRole::LandId: v = TROV_TRY(remap_id(v, entry, "land", maps.land_ids)); break;
        case ColumnRole::TaskId: v = TROV_TRY(remap_id(v, entry, "task", maps.task_ids)); break;
        // The parent may be a task further down that has no id here yet. The column is left out
        // now, and fix_task_parents sets it once the whole archive is in.
        case ColumnRole::ParentTaskId:
          if (v.kind() == sql::Value::Kind::Integer) parent = v.as_integer();
          continue;
        // The exported id is not inserted. It is kept as the key under which the id chosen by the
        // database is recorded below.
        case ColumnRole::RowId:
          if (v.kind() == sql::Value::Kind::Integer) row_id = v.as_integer();
          continue;
        // The database numbers these rows anew, and no map is kept for the old numbers.
        case ColumnRole::SerialId: continue;
        case ColumnRole::Namespace:
          if (v.kind() == sql::Value::Kind::Text)
            v = sql::Value::text(rename_personal_namespace(v.as_text(), maps.users.renames));
          break;
        case ColumnRole::Principal:
          // With ann renamed to bob, "user:ann" becomes "user:bob". Other principals, and users
          // who kept their name, pass unchanged.
          if (v.kind() == sql::Value::Kind::Text && v.as_text().size() >= 5 && v.as_text().starts_with("user:")) {
            auto it = maps.users.renames.find(std::string_view(v.as_text()).substr(5));
            if (it != maps.users.renames.end()) v = sql::Value::text("user:" + it->second);
          }
          break;
        default: break;
      }
      cols.push_back(c.name);
      params.push_back(std::move(v));
    }
    std::string names, marks;
    // Two columns a and b give the names "a, b" and the marks "?1, ?2".
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) {
        names += ", ";
        marks += ", ";
      }
      names += cols[i];
      marks += fmt::format("?{}", i + 1);
    }
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table.name, names, marks);
    // Two exported users can be mapped to one account, so a project may bring two member rows for
    // it. The stronger role wins whichever row comes first: read with write gives write, write
    // with admin gives admin. For namespaces and their grants the first row stays, as renamed
    // owners can make two of them equal.
    if (table.name == "members")
      sql +=
          " ON CONFLICT (project_id, user_id) DO UPDATE SET role = CASE"
          "\n                       WHEN members.role = 'admin' OR excluded.role = 'admin' THEN 'admin'"
          "\n                       WHEN members.role = 'write' OR excluded.role = 'write' THEN 'write'"
          "\n                       ELSE excluded.role END";
    else if (table.name == "namespaces" || table.name == "namespace_grants")
      sql += " ON CONFLICT DO NOTHING";
    bool has_row_id = false;
    for (const ExportColumn& c : table.columns) has_row_id |= c.role == ColumnRole::RowId;
    // Tables with a RowId column need the id the database gave the row. Lands record it in
    // land_ids and any other such table in task_ids, so another table given this role would need a
    // map of its own.
    if (has_row_id) {
      sql += " RETURNING id";
      int64_t new_id = TROV_TRY(db::api(sql::query_row(conn, sql, sql::Params(std::move(params)), sql::decode_i64)));
      // Without the exported id, no later row could be matched to this one.
      if (!row_id) return std::unexpected(not_an_export(fmt::format("a row of {} has no id", entry)));
      (table.name == "lands" ? maps.land_ids : maps.task_ids)[*row_id] = new_id;
      if (parent) maps.parents.emplace_back(new_id, *parent);
    } else {
      // Rows that nothing maps by number are inserted without reading anything back.
      TROV_TRY(db::api(conn.execute(sql, sql::Params(std::move(params)))));
    }
    ++count;
  }
  return count;
}

// Must run after every entry is loaded. Suppose task 7 has parent 9, and the two came in as 101
// and 102: parents holds (101, 9), task_ids turns 9 into 102, and row 101 gets parent 102. A
// parent that is not in the map refuses the archive.
ApiResult<void> fix_task_parents(sql::Conn& conn, const IdMaps& maps) {
  for (const auto& [task, parent] : maps.parents) {
    auto it = maps.task_ids.find(parent);
    if (it == maps.task_ids.end())
      return std::unexpected(not_an_export(fmt::format("a task's parent {} is not in it", parent)));
    TROV_TRY(db::api(conn.execute("UPDATE tasks SET parent_id = ?2 WHERE id = ?1", {task, it->second})));
  }
  return {};
}

ApiResult<void> require_project_admin(sql::Conn& conn, const db::Caller& caller, std::string_view name) {
  // Asked at the read role first, so a project the caller cannot read is answered by that check
  // and not by the 403 below, which would confirm that it exists.
  auto access = TROV_TRY(db::project_for_role(conn, caller, name, Role::Read));
  if (access.role != Role::Admin) return std::unexpected(db::refusal(403, "forbidden", fmt::format("replacing {} needs its admins", name)));
  return {};
}

// After the commit that replaced a project: the node's packs and journal of
// the old project go. On SQLite that commit is the import's own; on
// PostgreSQL the import is a savepoint of an attempt that may still roll
// back, so the old packs stay (no id is used again; they are only space).
void forget_replaced_project(sql::Conn& conn, int64_t old_id) {
  if (conn.is_postgres()) return;
  // Acts only on this kind of pack store, and the journal below likewise; with another kind the
  // cast gives null and the step is skipped. The import is already committed here, so a failure is
  // logged and does not change the answer.
  if (auto* store = dynamic_cast<packs::ConnPackStore*>(conn.stores().packs.get()))
    if (auto r = packs::forget_project(*store->store(), old_id); !r)
      spdlog::warn("removing the packs of replaced project {}: {}", old_id, r.error().display());
  if (auto* j = dynamic_cast<journal::FileJournal*>(conn.stores().journal.get()))
    if (auto r = j->forget_project(old_id); !r)
      spdlog::warn("removing the journal of replaced project {}: {}", old_id, r.error().display());
}

// Takes over after the manifest. The users are mapped first because table cells, namespaces and
// path owners depend on them. Then the project row is made, the entries are loaded, parents are
// linked, and the result is compared with the manifest. The event and the removal of the old
// project come last, right before the commit, so a refusal at any earlier step returns with the
// transaction uncommitted.
ApiResult<api::ImportResult> run_import(sql::Conn& conn, const db::Caller& caller, const ImportOptions& options,
                                        const ExportManifest& manifest, ArchiveReader& archive) {
  // 1. Encoding.
  if (manifest.encoding != EXPORT_ENCODING)
    return std::unexpected(db::bad_request(
        fmt::format("this export's objects are in encoding {}; this server stores encoding {}", manifest.encoding,
                    EXPORT_ENCODING),
        "run `trov serve migrate-encoding` on the exporting server, then export again"));
  // 2. Users, by position.
  auto entry = archive.next_entry();
  if (!entry) return std::unexpected(not_an_export(entry.error()));
  if (!*entry) return std::unexpected(not_an_export("users.json is missing"));
  auto users_text = archive.read_all(ENTRY_TEXT_LIMIT, "users.json");
  if (!users_text) return std::unexpected(not_an_export(users_text.error()));
  auto users = json::from_bytes<api::Users>(*users_text);
  if (!users) return std::unexpected(not_an_export(fmt::format("users.json: {}", users.error().display())));
  // Frees the text, which may be large, before the long part of the import; the parsed users are
  // kept.
  users_text->clear();
  users_text->shrink_to_fit();

  // 4. One transaction from here on.
  auto tx = TROV_TRY(db::api(conn.begin()));
  ImportedUsers mapped = TROV_TRY(map_users(conn, caller, *users, options));
  std::string name = tenancy::qualify_project_name(caller, options.name.value_or(manifest.project.name));
  std::optional<int64_t> old_id;
  // Has to come before create_project: it renames the old project, which frees the name. The old
  // row stays until the end of the transaction.
  if (options.replace) old_id = TROV_TRY(clear_replaced_project(conn, caller, name));
  int64_t project = TROV_TRY(db::create_project(conn, caller, name, manifest.project.description));
  // Clears what create_project may have put into these tables, so that the exported rows neither
  // collide nor mix with it. The caller's own membership goes too and is put back after loading.
  for (const char* t : {"mainline", "members", "project_roles", "namespaces", "namespace_grants"})
    TROV_TRY(db::api(conn.execute(fmt::format("DELETE FROM {} WHERE project_id = ?1", t), {project})));
  api::ProjectRules rules = manifest.project.rules;
  // Path owners are stored as names inside the rules, so the id maps do not reach them and they
  // are renamed here.
  for (auto& owner : rules.path_owners)
    for (auto& u : owner.users)
      if (auto it = mapped.renames.find(u); it != mapped.renames.end()) u = it->second;
  TROV_TRY(db::api(conn.execute("UPDATE projects SET rules = ?2, created_at = ?3 WHERE id = ?1",
                                {project, json::to_json(rules), manifest.project.created_at})));

  // 11. Entries, in any order.
  api::ImportResult result;
  // `maps` refers to `mapped`, so `mapped` has to stay whole until the tables are loaded; its
  // mappings are moved out only at the very end.
  IdMaps maps{mapped, {}, {}, {}};
  bool objects_seen = false;
  for (;;) {
    auto next = archive.next_entry();
    if (!next) return std::unexpected(not_an_export(next.error()));
    if (!*next) break;
    const std::string& path = (*next)->path;
    if (path == "objects.pack") {
      result.objects = TROV_TRY(load_objects_pack(conn, project, archive));
      objects_seen = true;
    } else if (path.starts_with("tables/") && path.ends_with(".jsonl") && path.size() >= 13) {
      // The prefix has 7 characters and the suffix 6. "tables/topics.jsonl" is 19 long, so 6
      // characters from position 7 give "topics".
      std::string table_name = path.substr(7, path.size() - 13);
      const ExportTable* table = find_table(table_name);
      // Only a table of the export schema is accepted, which also keeps names from the archive out
      // of the SQL.
      if (!table) return std::unexpected(not_an_export(fmt::format("unknown table {}", table_name)));
      result.tables[table->name] = TROV_TRY(load_table(conn, project, maps, *table, path, archive));
    } else {
      return std::unexpected(not_an_export(fmt::format("unexpected entry {}", path)));
    }
  }
  // The export writes this entry even for a project without objects, so its absence means the
  // archive is not complete.
  if (!objects_seen) return std::unexpected(not_an_export("objects.pack is missing"));
  TROV_TRY(fix_task_parents(conn, maps));

  // Points the webhooks at the newest event the archive brought in, by its id on this server, or
  // at 0 when there are none. It has to follow the loading of both tables.
  int64_t last_event = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT COALESCE(MAX(id), 0) FROM events WHERE project_id = ?1", {project}, sql::decode_i64)));
  TROV_TRY(db::api(conn.execute("UPDATE webhooks SET last_event_id = ?2 WHERE project_id = ?1", {project, last_event})));
  // Makes the importing caller an admin even if the exported members leave them out or give them a
  // lower role.
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'admin') "
      "ON CONFLICT (project_id, user_id) DO UPDATE SET role = 'admin'",
      {project, caller.user_id})));

  if (name != manifest.project.name) {
    // Only a changed name can affect such signatures, so the count is skipped when the name stays.
    // The import goes on and the result carries a warning.
    uint64_t broken = TROV_TRY(count_name_bound_signatures(conn, caller, name, manifest.project.name));
    if (broken)
      result.warnings.push_back(fmt::format(
          "{} signatures were made by older trov clients, which signed the project's name ({}); under {} they no "
          "longer verify (newer signatures cover only ids and content hashes)",
          broken, manifest.project.name, name));
  }
  int64_t live = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT COUNT(*) FROM webhooks WHERE project_id = ?1 AND deleted = 0", {project}, sql::decode_i64)));
  if (live > 0)
    result.warnings.push_back(fmt::format(
        "{} webhooks came over and are live here; remove any that should only fire from the old server", live));

  // Compares what was loaded with what the manifest promised. A mainline table that is missing or
  // cut short shows here as no tip or as another number.
  auto tip = db::mainline_tip(conn, project);
  if (!tip) {
    if (tip.error().kind() == sql::DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(not_an_export(fmt::format("it has no mainline, but the manifest says @{}", manifest.tip)));
    return std::unexpected(db::internal(tip.error()));
  }
  if (uint64_t(tip->seq) != manifest.tip)
    return std::unexpected(
        not_an_export(fmt::format("its mainline ends at @{}, but the manifest says @{}", tip->seq, manifest.tip)));
  // The empty tree is accepted without a lookup. For any other tip the root tree must be among the
  // stored objects; the trees and files below it are not looked up here.
  if (!object::is_empty_tree(tip->tree)) {
    db::ConnObjects objects(conn);
    auto has = db::has_object(objects, project, tip->tree);
    if (!has) return std::unexpected(api::from_store_error(has.error()));
    if (!*has)
      return std::unexpected(not_an_export(
          fmt::format("the tip's tree {} is not among its objects", hash::to_hex(tip->tree))));
  }
  json::Value detail = json::Value::object();
  detail.set("exported_at", json::Value(manifest.exported_at));
  detail.set("from", json::Value(manifest.project.name));
  detail.set("name", json::Value(name));
  detail.set("replaced", json::Value(options.replace));
  detail.set("version", json::Value(int64_t(manifest.version)));
  // Recorded under the new project and in the same transaction, so the event exists exactly when
  // the import does.
  TROV_TRY(db::api(db::insert_event(conn, caller, project, "project.import", std::move(detail))));
  // The emptied old project row goes in the same transaction that brings in the new one.
  if (old_id) TROV_TRY(db::api(conn.execute("DELETE FROM projects WHERE id = ?1", {*old_id})));
  TROV_TRY(db::api(tx.commit()));
  // Has to follow the commit: removing packs and journal is not part of the database transaction
  // and could not be undone if the commit failed.
  if (old_id) forget_replaced_project(conn, *old_id);

  result.project = name;
  result.version = manifest.version;
  result.tip = uint64_t(tip->seq);
  result.users = std::move(mapped.mappings);
  return result;
}

}  // namespace

// Expects the archive to stand at its first entry, the one passed in, and reads that entry's text.
// The format name is checked here; the version is left to import_project.
ApiResult<ExportManifest> read_manifest(ArchiveReader& archive, const ArchiveReader::Entry& entry) {
  if (entry.path != "manifest.json")
    return std::unexpected(not_an_export(fmt::format("it starts with {}, not manifest.json", entry.path)));
  auto text = archive.read_all(ENTRY_TEXT_LIMIT, "manifest.json");
  if (!text) return std::unexpected(not_an_export(text.error()));
  auto m = json::from_bytes<ExportManifest>(*text);
  if (!m) return std::unexpected(not_an_export(fmt::format("manifest.json: {}", m.error().display())));
  if (m->format != "trov-project-export")
    return std::unexpected(not_an_export(fmt::format("its format is {}", quote_json(m->format))));
  return std::move(*m);
}

// Reads and checks the manifest before it touches the database, so a foreign archive or one of an
// unreadable version is refused without a transaction.
ApiResult<api::ImportResult> import_project(sql::Conn& conn, const db::Caller& caller, std::istream& in,
                                            const ImportOptions& options) {
  // Without a limit the reader gets the largest 64-bit number, which no stream reaches.
  ArchiveReader archive(in, options.limit.value_or(UINT64_MAX));
  auto first = archive.next_entry();
  if (!first) return std::unexpected(not_an_export(first.error()));
  if (!*first) return std::unexpected(not_an_export("it is empty"));
  ExportManifest manifest = TROV_TRY(read_manifest(archive, **first));
  if (manifest.version == 0)
    return std::unexpected(
        db::bad_request(fmt::format("export format version {} is not one this server reads", manifest.version)));
  if (manifest.version > EXPORT_FORMAT_VERSION)
    return std::unexpected(db::bad_request(
        fmt::format("this export is format version {}, made by trov {}; this server reads versions up to {}",
                    manifest.version, manifest.trov, EXPORT_FORMAT_VERSION),
        "upgrade this server's trov, then import it again"));
  auto r = run_import(conn, caller, options, manifest, archive);
  // Objects of a refused import must not reach a pack when the surrounding
  // attempt commits (on PostgreSQL the import is a savepoint inside it).
  if (!r) conn.reset_tx_state();
  return r;
}

// Reads frames until the stream ends between two of them, which is the one accepted end; an end
// inside a head or a content refuses the archive. Returns the number of frames stored.
ApiResult<uint64_t> load_objects_pack(sql::Conn& conn, int64_t project, ArchiveReader& archive) {
  db::ConnObjects objects(conn);
  uint64_t count = 0;
  // One read may give less than was asked for, so this repeats until n bytes are there or the
  // stream ends. It returns the count it reached, and the caller decides whether a short one is an
  // error.
  auto read_exact = [&](char* buf, size_t n) -> ApiResult<size_t> {
    size_t done = 0;
    while (done < n) {
      auto got = archive.read(buf + done, n - done);
      if (!got) return std::unexpected(not_an_export(fmt::format("objects.pack: {}", got.error())));
      if (*got == 0) break;
      done += *got;
    }
    return done;
  };
  for (;;) {
    char kind_byte;
    // The kind byte is read apart from the other 40 bytes of the head, so that getting nothing
    // here can be told from a head that breaks off.
    auto got = archive.read(&kind_byte, 1);
    if (!got) return std::unexpected(not_an_export(got.error()));
    if (*got == 0) return count;
    char head[40];
    if (TROV_TRY(read_exact(head, sizeof head)) != sizeof head)
      return std::unexpected(not_an_export("objects.pack: the stream ends inside a frame's head"));
    auto kind = object::kind_from_byte(uint8_t(kind_byte));
    if (!kind) return std::unexpected(not_an_export(kind.error().display()));
    // The slice is always 32 bytes long, the length of an id, so the result is taken without a
    // check.
    auto id = *hash::from_slice(std::string_view(head, 32));
    uint64_t len = 0;
    // Puts the length together from the highest byte down: ... 01 2C gives 1 * 256 + 44 = 300. The
    // cast to uint8_t keeps a byte of 0x80 or more from being extended with its sign.
    for (int i = 32; i < 40; ++i) len = (len << 8) | uint8_t(head[i]);
    // Checked before any content is read, so an oversized object is refused on its length alone.
    if (len > OBJECT_FRAME_LIMIT)
      return std::unexpected(not_an_export(fmt::format("objects.pack: object {} is {} bytes, more than {} MB",
                                                       hash::to_hex(id), len, OBJECT_FRAME_LIMIT >> 20)));
    // The buffer grows with the data that arrives, not with the length field.
    Bytes data;
    char chunk[65536];
    // A content of 100000 bytes arrives as 65536 and then 34464. A short chunk ends the loop, and
    // the test after it reports the object as cut short.
    while (data.size() < len) {
      size_t want = size_t(std::min<uint64_t>(sizeof chunk, len - data.size()));
      size_t n = TROV_TRY(read_exact(chunk, want));
      data.append(chunk, n);
      if (n < want) break;
    }
    if (data.size() < len)
      return std::unexpected(not_an_export(fmt::format("objects.pack: object {} is cut short", hash::to_hex(id))));
    // Every object is kept under the id of its content: one that does not
    // match refuses the archive.
    if (object::hash_object(*kind, data) != id)
      return std::unexpected(not_an_export(fmt::format("{} {} does not match its content",
                                                       kind_word(*kind), hash::to_hex(id))));
    auto stored = db::store_object(objects, project, *kind, data);
    if (!stored) return std::unexpected(api::from_store_error(stored.error()));
    ++count;
  }
}

// Changes the owner and keeps the rest of the path: with ann renamed to bob, "~ann/tools" becomes
// "~bob/tools" and "~ann" becomes "~bob". A namespace without a personal owner, or whose owner
// kept the name, comes back as it was.
std::string rename_personal_namespace(std::string_view ns,
                                      const std::map<std::string, std::string, std::less<>>& renames) {
  if (renames.empty()) return std::string(ns);
  auto owner = personal_namespace_owner(ns);
  if (!owner) return std::string(ns);
  auto it = renames.find(*owner);
  if (it == renames.end()) return std::string(ns);
  size_t slash = ns.find('/');
  return "~" + it->second + std::string(slash == std::string_view::npos ? std::string_view() : ns.substr(slash));
}

// Finds a local account for each exported user: by the caller's map or the same name, then by
// verified email, then by making one where that is allowed. `how` records which way it was.
// Personas and keys follow once everyone has an account.
ApiResult<ImportedUsers> map_users(sql::Conn& conn, const db::Caller& caller, const api::Users& users,
                                   const ImportOptions& options) {
  // The option has no effect for a caller who is not a server admin; missing users then end in the
  // unknown_users refusal.
  const bool may_create = caller.admin && options.create_users;
  const bool orgs = db::organisations_enabled();
  ImportedUsers out;
  std::vector<std::string> unknown;
  for (const api::ExportedUser& u : users.users) {
    std::string how = "name";
    std::string wanted = u.name;
    if (auto it = options.map.find(u.name); it != options.map.end()) {
      wanted = it->second;
      how = "map";
    }
    std::optional<int64_t> local = TROV_TRY(
        optional_row(sql::query_row(conn, "SELECT id FROM users WHERE name = ?1", {wanted}, sql::decode_i64)));
    std::string local_name = wanted;
    // Email is tried only for a user the caller did not map: a mapped name that does not exist is
    // reported and not replaced by a guess. The address must be verified on this server too.
    if (!local && how == "name" && u.email) {
      auto by_mail = TROV_TRY(optional_row(sql::query_row(
          conn, "SELECT id, name FROM users WHERE email = ?1 AND email_verified_at IS NOT NULL", {*u.email},
          [](const sql::Row& r) -> sql::DbResult<std::pair<int64_t, std::string>> {
            return std::pair{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_string(1))};
          })));
      if (by_mail) {
        local = by_mail->first;
        local_name = by_mail->second;
        how = "email";
      }
    }
    // Uses the wanted name, so a mapped name without an account is created under the name from the
    // map. With organisations enabled no account is made here.
    if (!local && may_create && !orgs) {
      local = TROV_TRY(db::create_user(conn, wanted, false));
      how = "created";
    }
    // Collected, not refused at once, so that a single answer lists every missing name.
    if (!local) {
      unknown.push_back(wanted);
      continue;
    }
    // Only real changes of name are kept. An empty map then means there is nothing to rename.
    if (local_name != u.name) out.renames[u.name] = local_name;
    // Two exported ids may lead to the same account; load_table merges their member rows.
    out.user_ids[u.id] = *local;
    out.mappings.push_back(api::UserMapping{u.name, local_name, how});
  }
  if (!unknown.empty()) {
    std::string list;
    json::Value detail = json::Value::array();
    for (const auto& n : unknown) {
      if (!list.empty()) list += ", ";
      list += n;
      detail.push(json::Value(n));
    }
    ApiError e = db::refusal(409, "unknown_users", "no account here for: " + list,
                             orgs ? "map each to someone here with --map-user <name>=<name here>"
                                  : "map each to someone here with --map-user <name>=<name here>, or (server admins) "
                                    "make accounts for them with --create-users");
    e.detail = std::move(detail);
    return std::unexpected(std::move(e));
  }
  // Reached only when every listed user has an account, so an owner missing from the map is one
  // users.json did not list. Such personas, and such keys below, are skipped.
  for (const api::ExportedPersona& p : users.personas) {
    auto it = out.user_ids.find(p.user_id);
    if (it == out.user_ids.end()) continue;
    out.persona_ids[p.id] = TROV_TRY(db::ensure_persona(conn, it->second, p.name));
  }
  for (const api::ExportedKey& k : users.keys) {
    auto it = out.user_ids.find(k.user_id);
    if (it == out.user_ids.end()) continue;
    auto has = TROV_TRY(optional_row(sql::query_row(conn, "SELECT 1 FROM signing_keys WHERE user_id = ?1 AND fingerprint = ?2",
                                                    {it->second, k.fingerprint}, sql::decode_i64)));
    // A key this account already has stays as it is here, with its own label and revoked flag.
    if (has) continue;
    std::optional<std::string> persona = k.persona;
    TROV_TRY(db::api(conn.execute(
        "INSERT INTO signing_keys (user_id, persona, public_key, fingerprint, algorithm, label, created_at, revoked) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {it->second, persona, k.public_key, k.fingerprint, k.algorithm, k.label, k.created_at, k.revoked})));
  }
  return out;
}

// Checks the name and the caller's rights without changing anything. With `replace`, a server
// admin passes without a lookup, and a project that does not exist is then reported by
// clear_replaced_project.
ApiResult<void> check_import_target(sql::Conn& conn, const db::Caller& caller, std::string_view name, bool replace) {
  if (!replace) {
    auto taken = TROV_TRY(
        optional_row(sql::query_row(conn, "SELECT 1 FROM projects WHERE name = ?1", {std::string(name)}, sql::decode_i64)));
    if (taken) return std::unexpected(exists_error(fmt::format("project {} already exists", name)));
    return {};
  }
  if (caller.admin) return {};
  return require_project_admin(conn, caller, name);
}

// Empties the old project and moves it out of the way, but leaves its row in place: the caller
// needs the id to delete that row before the commit. It has to run inside the import's
// transaction, or a later refusal would leave the old project empty.
ApiResult<int64_t> clear_replaced_project(sql::Conn& conn, const db::Caller& caller, std::string_view name) {
  auto id = TROV_TRY(
      optional_row(sql::query_row(conn, "SELECT id FROM projects WHERE name = ?1", {std::string(name)}, sql::decode_i64)));
  if (!id)
    return std::unexpected(db::refusal(404, "not_found", fmt::format("there is no project {} to replace", name),
                                       "import it without --replace"));
  // The right is checked here as well, next to the deletes it guards, so it does not depend on an
  // earlier call of check_import_target.
  if (!caller.admin) TROV_TRY(require_project_admin(conn, caller, name));
  const auto& tables = export_tables();
  // Runs through the tables in the reverse of the loading order, so rows that refer to others go
  // before the rows they refer to.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it)
    TROV_TRY(db::api(conn.execute(fmt::format("DELETE FROM {} WHERE {}", it->name, scope_condition(it->scope)), {*id})));
  // The parts are found through their bundle rows, so they must go before git_bundles is cleared
  // below.
  TROV_TRY(db::api(conn.execute(
      "DELETE FROM git_bundle_parts WHERE bundle_id IN (SELECT id FROM git_bundles WHERE project_id = ?1)", {*id})));
  for (const char* t : {"objects", "pack_files", "pack_list", "pack_stats", "records", "project_moves", "tokens",
                        "github_mirrors", "list_filters", "changeset_projections", "git_bundles"})
    TROV_TRY(db::api(conn.execute(fmt::format("DELETE FROM {} WHERE project_id = ?1", t), {*id})));
  // This table is keyed by text, with the project id inside the key: project 12 has "journal.12".
  TROV_TRY(db::api(conn.execute("DELETE FROM meta WHERE key = ?1", {fmt::format("journal.{}", *id)})));
  // Frees the name for the new project. Project "app" with id 12 becomes "app~replaced-12", and
  // the id keeps that name distinct.
  TROV_TRY(db::api(conn.execute("UPDATE projects SET name = ?2 WHERE id = ?1",
                                {*id, fmt::format("{}~replaced-{}", name, *id)})));
  return *id;
}

}  // namespace trov::transfer
