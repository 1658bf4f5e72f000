// Writing a project's export: every catalogue table's rows, the users they
// name, and every object, read through one connection so that the archive
// shows the project at one moment.

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include "api/events.h"
#include "core/build_info.h"
#include "core/file_change_json.h"
#include "core/graph_store.h"
#include "core/hash.h"
#include "core/json_record.h"
#include "core/names.h"
#include "server/db/topics.h"
#include "server/ops/export_archive.h"
#include "server/ops/project_transfer.h"
#include "server/store/conn_store.h"
#include "server/store/objects.h"
#include "server/store/records.h"
#include "server/store/transfer.h"

namespace trov::transfer {

namespace {

ApiError internal_text(std::string_view text) { return ApiError(500, "internal", fmt::format("internal error: {}", text)); }

// unique_ptr does not call its deleter for a null pointer, so fclose gets an open file even when
// tmpfile failed.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The content lists of a changeset record as compact JSON texts.
template <class T>
std::string list_json(const std::vector<T>& items) {
  return json::to_json(items);
}

}  // namespace

ApiResult<std::string> write_manifest_json(const ExportManifest& manifest) {
  return json::to_json(manifest, json::Style{.pretty = true});
}

ApiResult<std::string> write_users_json(const api::Users& users) {
  return json::to_json(users, json::Style{.pretty = true});
}

// Gathers everything before the first byte goes to `out`: table rows in memory, objects in a
// temporary file. The manifest is the first entry and already holds the row counts, the object
// count and the user names, so it can be written only after the rest has been read. The steps also
// feed each other: the tables yield user ids, names and persona ids, the names and personas add
// more user ids, and only then are the users read. It begins no transaction of its own.
ApiResult<ExportManifest> export_project(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                         std::ostream& out) {
  const int64_t project = access.project_id;
  // A vector, because the archive must keep the order of export_tables(): the import can map a
  // land or task id only after the row that owns it has been loaded. The counts may be sorted by
  // name.
  std::vector<std::pair<std::string, std::string>> table_lines;
  std::map<std::string, uint64_t> table_counts;
  std::set<int64_t> user_ids;
  std::set<int64_t> persona_ids;
  std::set<std::string> user_names;

  // 1. Tables.
  for (const ExportTable& t : export_tables()) {
    std::string cols;
    for (const ExportColumn& c : t.columns) {
      if (!cols.empty()) cols += ", ";
      cols += c.name;
    }
    // The statement is put together from names of the export schema alone; the project id is bound
    // as ?1. Values come back by position, so row[i] belongs to t.columns[i].
    std::string sql = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", cols, t.name, scope_condition(t.scope),
                                  t.order_by);
    auto rows = TROV_TRY(db::api(sql::query_all(conn, sql, {project}, sql::decode_all_values)));
    std::string bytes;
    for (auto& row : rows) {
      // A map, so the keys of a row come out sorted and the same row gives the same line.
      std::map<std::string, json::Value> obj;
      for (size_t i = 0; i < t.columns.size() && i < row.size(); ++i) {
        const ExportColumn& c = t.columns[i];
        const sql::Value& v = row[i];
        switch (c.role) {
          // Ids seen here decide who goes into users.json, from which the import builds its id
          // mapping. A cell that is not an integer, such as NULL, names nobody.
          case ColumnRole::UserId:
            if (v.kind() == sql::Value::Kind::Integer) user_ids.insert(v.as_integer());
            break;
          case ColumnRole::PersonaId:
            if (v.kind() == sql::Value::Kind::Integer) persona_ids.insert(v.as_integer());
            break;
          case ColumnRole::Namespace:
            if (v.kind() == sql::Value::Kind::Text)
              if (auto owner = personal_namespace_owner(v.as_text())) user_names.insert(*owner);
            break;
          case ColumnRole::Principal:
            // A principal names its user in text: "user:ann" adds "ann", which step 4 turns into
            // an id. The cell itself is still written unchanged below.
            if (v.kind() == sql::Value::Kind::Text && v.as_text().size() >= 5 && v.as_text().starts_with("user:"))
              user_names.insert(v.as_text().substr(5));
            break;
          case ColumnRole::ChangesetContent:
          case ColumnRole::VersionContent: {
            // The column holds the id of a content record, stored apart from the row. The record
            // is looked up and its lists are written as JSON text under "changes" and, for
            // changesets, "conflicts". The `continue` keeps the id itself out of the row;
            // load_table on the importing side stores the record again and fills the column with
            // what that returns.
            if (v.kind() != sql::Value::Kind::Blob) return std::unexpected(internal_text("a changeset row has no content"));
            auto id = hash::from_slice(std::string_view(v.as_blob()));
            if (!id) return std::unexpected(api::from_store_error(id.error()));
            auto rec = records::get_one(conn, project, *id);
            if (!rec) return std::unexpected(internal_text(rec.error().display()));
            obj["changes"] = json::Value(list_json((*rec)->changes));
            if (c.role == ColumnRole::ChangesetContent) obj["conflicts"] = json::Value(list_json((*rec)->conflicts));
            continue;
          }
          default:
            break;
        }
        obj[c.name] = value_to_cell(v);
      }
      json::Object o;
      o.reserve(obj.size());
      for (auto& [k, val] : obj) o.push_back(json::Member{k, std::move(val)});
      bytes += json::to_string(json::Value(std::move(o)));
      bytes += '\n';
    }
    table_counts[t.name] = rows.size();
    table_lines.emplace_back(t.name, std::move(bytes));
  }

  // 2. The project row.
  struct ProjectRow {
    std::string description, created_at;
    int64_t created_by = 0;
  };
  // The description and creation time go into the manifest. The creator is added to the user ids
  // separately, since no table row has to name them.
  auto prow = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT description, created_at, created_by FROM projects WHERE id = ?1", {project},
      [](const sql::Row& r) -> sql::DbResult<ProjectRow> {
        return ProjectRow{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1)), TROV_TRY(r.get_i64(2))};
      })));
  user_ids.insert(prow.created_by);

  // 3. Path owners.
  api::ProjectRules rules;
  // Rules that do not parse leave `rules` at its defaults, and the manifest then carries those
  // defaults.
  if (auto r = json::from_str<api::ProjectRules>(access.rules_json)) rules = std::move(*r);
  for (const auto& owner : rules.path_owners)
    for (const auto& u : owner.users) user_names.insert(u);

  // 4. Names to ids.
  for (const std::string& name : user_names) {
    // A name without an account here is passed over, since namespaces, principals and rules hold
    // names as plain text. Any other database error ends the export.
    auto id = sql::query_row(conn, "SELECT id FROM users WHERE name = ?1", {name}, sql::decode_i64);
    if (id) user_ids.insert(*id);
    else if (id.error().kind() != sql::DbError::Kind::QueryReturnedNoRows) return std::unexpected(db::internal(id.error()));
  }

  api::Users users;
  // 5. Personas.
  for (int64_t pid : persona_ids) {
    // Runs before the users are read because each persona found adds its owner to user_ids. A
    // persona whose row is gone is skipped.
    auto row = sql::query_row(conn, "SELECT user_id, name FROM personas WHERE id = ?1", {pid},
                              [](const sql::Row& r) -> sql::DbResult<std::pair<int64_t, std::string>> {
                                return std::pair{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_string(1))};
                              });
    if (!row) {
      if (row.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) continue;
      return std::unexpected(db::internal(row.error()));
    }
    user_ids.insert(row->first);
    users.personas.push_back(api::ExportedPersona{pid, row->first, row->second});
  }

  // 6. Users and keys.
  for (int64_t uid : user_ids) {
    // user_ids is a set, so a user named by many rows is written once, in ascending id order. The
    // email is given only when it is verified, since the import may match accounts by it.
    auto row = sql::query_row(
        conn, "SELECT name, display_name, CASE WHEN email_verified_at IS NOT NULL THEN email END FROM users WHERE id = ?1",
        {uid}, [&](const sql::Row& r) -> sql::DbResult<api::ExportedUser> {
          return api::ExportedUser{uid, TROV_TRY(r.get_string(0)), TROV_TRY(r.get_opt_string(1)),
                                   TROV_TRY(r.get_opt_string(2))};
        });
    if (row) users.users.push_back(std::move(*row));
    else if (row.error().kind() != sql::DbError::Kind::QueryReturnedNoRows) return std::unexpected(db::internal(row.error()));
    // Revoked keys are included with their flag.
    auto keys = TROV_TRY(db::api(sql::query_all(
        conn,
        "SELECT persona, public_key, fingerprint, algorithm, label, created_at, revoked FROM signing_keys "
        "WHERE user_id = ?1 ORDER BY id",
        {uid}, [&](const sql::Row& r) -> sql::DbResult<api::ExportedKey> {
          return api::ExportedKey{uid,
                                  TROV_TRY(r.get_opt_string(0)),
                                  TROV_TRY(r.get_string(1)),
                                  TROV_TRY(r.get_string(2)),
                                  TROV_TRY(r.get_string(3)),
                                  TROV_TRY(r.get_string(4)),
                                  TROV_TRY(r.get_string(5)),
                                  TROV_TRY(r.get_bool(6))};
        })));
    for (auto& k : keys) users.keys.push_back(std::move(k));
  }

  // 7. Objects, staged in an anonymous temporary file. Graph deltas and
  // genesis changes are written in full, so that every id is the hash of
  // the bytes that follow it.
  cache::ConnCache cc(conn, project);
  auto listed = db::list_objects(cc.objects(), project);
  if (!listed) return std::unexpected(internal_text(listed.error().display()));
  std::vector<char> sbuf(8192);  // outlives the file, which flushes into it when closed
  std::unique_ptr<std::FILE, FileCloser> staged(std::tmpfile());
  if (!staged) return std::unexpected(internal_text("cannot create a temporary file"));
  std::setvbuf(staged.get(), sbuf.data(), _IOFBF, sbuf.size());
  uint64_t object_count = 0;
  // Each object becomes one frame in the temporary file. Its bytes are held in memory one object
  // at a time, so memory follows the largest object, not the sum of them.
  for (const auto& [id, listed_kind] : *listed) {
    auto got = db::get_raw_object(cc.objects(), project, id);
    if (!got) return std::unexpected(api::from_store_error(got.error()));
    // The list and the object read must agree; an object that cannot be read back ends the export
    // instead of leaving a gap in the pack.
    if (!*got) return std::unexpected(internal_text(fmt::format("object {} is listed but missing", hash::to_hex(id))));
    auto [kind, bytes] = std::move(**got);
    if (kind == ObjectKind::Graph) {
      auto full = graph::expand_delta_bytes(cc.store(), id, bytes);
      if (!full) return std::unexpected(api::from_store_error(full.error()));
      bytes = std::move(*full);
    } else if (kind == ObjectKind::Change) {
      auto full = graph::expand_genesis_object(cc.store(), bytes);
      if (!full) return std::unexpected(api::from_store_error(full.error()));
      bytes = std::move(*full);
    }
    // A frame is one kind byte, the id, the length as eight bytes with the highest first, then the
    // content. The import counts on 32 id bytes, which makes a head of 41. A content of 300 bytes
    // has the length bytes 00 00 00 00 00 00 01 2C. The length has to be taken after the expansion
    // above, or the reader would lose its place in the stream.
    std::string head;
    head.push_back(char(listed_kind));
    head.append(reinterpret_cast<const char*>(id.span().data()), id.span().size());
    for (int i = 7; i >= 0; --i) head.push_back(char((uint64_t(bytes.size()) >> (8 * i)) & 0xFF));
    if (std::fwrite(head.data(), 1, head.size(), staged.get()) != head.size() ||
        std::fwrite(bytes.data(), 1, bytes.size(), staged.get()) != bytes.size())
      return std::unexpected(internal_text("writing objects: cannot write the temporary file"));
    ++object_count;
  }
  // Output is buffered, so a full disk may show up only at this flush.
  if (std::fflush(staged.get()) != 0) return std::unexpected(internal_text("writing objects: cannot flush"));
  // The position after the last frame is the size of the whole pack: two objects of 10 and 300
  // bytes give 51 + 341 = 392. The rewind lets step 9 read the file from its start.
  long pack_size = std::ftell(staged.get());
  if (pack_size < 0 || std::fseek(staged.get(), 0, SEEK_SET) != 0)
    return std::unexpected(internal_text("writing objects: cannot seek the temporary file"));

  // 8. Manifest.
  ExportManifest m;
  m.format = "trov-project-export";
  m.version = EXPORT_FORMAT_VERSION;
  m.schema = EXPORT_SCHEMA;
  m.encoding = EXPORT_ENCODING;
  m.trov = build::version;
  m.project = api::ExportedProject{access.name, prow.description, prow.created_at, rules};
  m.exported_at = format_now_rfc3339();
  m.exported_by = caller.user;
  // A project whose tip cannot be read is not exported. The import compares this number with the
  // mainline it has loaded.
  auto tip = db::mainline_tip(conn, project);
  if (!tip) return std::unexpected(internal_text(tip.error().display()));
  m.tip = uint64_t(tip->seq);
  m.tables = table_counts;
  m.objects = object_count;
  for (const auto& u : users.users) m.users.push_back(u.name);

  // 9. The archive.
  ArchiveWriter w(out);
  // The order of the first two entries is fixed: read_manifest refuses an archive that starts with
  // anything else, and run_import takes the second entry as the users.
  TROV_TRY(w.append_entry("manifest.json", TROV_TRY(write_manifest_json(m))));
  TROV_TRY(w.append_entry("users.json", TROV_TRY(write_users_json(users))));
  for (const auto& [name, bytes] : table_lines) TROV_TRY(w.append_entry(fmt::format("tables/{}.jsonl", name), bytes));
  // The entry's size is given before its data, which is why the objects were staged and measured
  // first.
  TROV_TRY(w.begin_entry("objects.pack", uint64_t(pack_size)));
  std::string chunk(262144, '\0');
  for (;;) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), staged.get());
    if (n == 0) break;
    TROV_TRY(w.write_data(std::string_view(chunk.data(), n)));
  }
  // fread returns 0 both at the end and on a failure; this tells the two apart, so a read error
  // cannot pass as a short pack.
  if (std::ferror(staged.get())) return std::unexpected(internal_text("reading the staged objects failed"));
  TROV_TRY(w.finish());
  return m;
}

}  // namespace trov::transfer
