/*
 * Reads and writes changesets, their versions and their path rows. A load decodes the rows,
 * advances each active one to a mainline position, and then, where asked, fills in changes and
 * conflicts from the record named by the content hash. Advancing changes the rows in memory only
 * and marks as stale those whose paths the mainline has touched; project_changeset hands such rows
 * to an installed hook. The two hooks are shared by the whole process behind one mutex. Writers
 * store the record before the row that names its hash.
 */
#include "server/db/changesets.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "core/changeset_record.h"
#include "core/names.h"
#include "core/quote.h"
#include "server/db/decoders.h"
#include "server/db/migrate.h"
#include "server/db/rows.h"

namespace trov::db {

using sql::DbError;
using sql::DbResult;

// decode_row_changeset reads these columns by position, 0 to 22, so a column added or moved here
// needs the same change there. The topic comes from subqueries, so a changeset without one keeps
// its row, whereas the inner joins leave out a changeset whose owner or persona row is absent.
const std::string_view CHANGESET_SELECT =
    "SELECT c.id, c.project_id, c.owner_id, u.name, c.title, c.description, "
    "(SELECT t.name FROM topics t WHERE t.id = c.topic_id), c.namespace, c.state, c.version, c.base_seq, "
    "c.content, c.landed_seq, p.name, c.created_at, c.updated_at, c.after, c.queued, c.topic_id, c.stale_seq, "
    "c.draft, c.stack, (SELECT t.description FROM topics t WHERE t.id = c.topic_id) "
    "FROM changesets c JOIN users u ON u.id = c.owner_id JOIN personas p ON p.id = c.persona_id";

namespace {

// Bounds the number of ids bound in one statement: 250 ids take three statements, with 100, 100
// and 50.
constexpr size_t CHUNK = 100;

std::mutex hooks_mutex;
ProjectChangesetFn project_hook;
GetRecordsFn records_hook;

// Text that is not a valid id counts as absent, so one bad reference does not make the whole row
// unreadable.
std::optional<Uuid> lenient_uuid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto u = Uuid::parse(*text);
  if (!u) return std::nullopt;
  return *u;
}

// Numbering starts at 1 to match SQLite parameters: 3 gives "?1, ?2, ?3", and 0 gives an empty
// text.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += fmt::format("{}?{}", i > 1 ? ", " : "", i);
  return out;
}

std::string select_where(std::string_view where) { return fmt::format("{} {}", CHANGESET_SELECT, where); }

}  // namespace

DbResult<ChangesetRow> decode_row_changeset(const sql::Row& r) {
  ChangesetRow c;
  c.id = TROV_TRY(get_uuid_or_nil(r, 0));
  c.project_id = TROV_TRY(r.get_i64(1));
  c.owner_id = TROV_TRY(r.get_i64(2));
  c.owner = TROV_TRY(r.get_string(3));
  c.title = TROV_TRY(r.get_string(4));
  c.description = TROV_TRY(r.get_string(5));
  c.topic = TROV_TRY(r.get_opt_string(6));
  c.namespace_ = TROV_TRY(r.get_string(7));
  std::string state = TROV_TRY(r.get_string(8));
  auto st = parse_changeset_state(state);
  // An unknown state reads as archived, which also keeps advance_base_seqs away from the row,
  // since that takes active rows only.
  c.state = st ? *st : ChangesetState::Archived;
  c.version = TROV_TRY(r.get_u32(9));
  c.base_seq = TROV_TRY(r.get_i64(10));
  Bytes content = TROV_TRY(r.get_blob(11));
  // Content of any other length is not copied, which would overrun or only partly fill the hash;
  // the field then keeps its default value.
  if (content.size() == 32) std::copy(content.begin(), content.end(), c.content.bytes.begin());
  c.landed_seq = TROV_TRY(r.get_opt_i64(12));
  c.persona = TROV_TRY(r.get_string(13));
  c.created_at = TROV_TRY(r.get_string(14));
  c.updated_at = TROV_TRY(r.get_string(15));
  c.after = lenient_uuid(TROV_TRY(r.get_opt_string(16)));
  c.queued = TROV_TRY(r.get_bool(17));
  c.topic_id = lenient_uuid(TROV_TRY(r.get_opt_string(18)));
  c.stale_seq = TROV_TRY(r.get_opt_i64(19));
  c.draft = TROV_TRY(r.get_bool(20));
  c.stack = TROV_TRY(r.get_string(21));
  c.topic_description = TROV_TRY(r.get_opt_string(22)).value_or("");
  return c;
}

// Rows are grouped by project and target so that each group can share its path queries. In Tip
// mode the target is the project's highest mainline seq and the seq argument is ignored; otherwise
// seq is the target for all rows. Rows that are not active stay as they were read.
DbResult<void> advance_base_seqs(sql::Conn& conn, std::vector<ChangesetRow>& rows, AdvanceMode mode, int64_t seq) {
  std::map<int64_t, int64_t> tips;
  // (project, target) -> row positions
  std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> groups;
  for (size_t i = 0; i < rows.size(); ++i) {
    ChangesetRow& row = rows[i];
    if (row.state != ChangesetState::Active) continue;
    int64_t target = seq;
    if (mode == AdvanceMode::Tip) {
      auto it = tips.find(row.project_id);
      if (it == tips.end()) {
        auto tip = TROV_TRY(sql::query_row(conn, "SELECT MAX(seq) FROM mainline WHERE project_id = ?1",
                                           {row.project_id}, sql::decode_opt_i64));
        // MAX over no rows gives null, so a project with an empty mainline gets 0. The value is
        // kept so that further rows of the same project need no second query.
        it = tips.emplace(row.project_id, tip.value_or(0)).first;
      }
      target = it->second;
    }
    // A base only moves forward: with base 12 and target 10 the row is left alone.
    if (row.base_seq < target) groups[{row.project_id, target}].push_back(i);
  }
  for (auto& [key, members] : groups) {
    std::set<std::string> touched;
    for (size_t start = 0; start < members.size(); start += CHUNK) {
      size_t n = std::min(CHUNK, members.size() - start);
      std::vector<sql::Value> ids;
      for (size_t k = 0; k < n; ++k) ids.push_back(sql::Value::text(rows[members[start + k]].id.to_string()));
      // Finds the changesets with a path that the mainline changed after their base and up to the
      // target: base 5 and target 9 look at 6 to 9. The lower bound is the base stored in the
      // table, not the one in memory. The target is an integer written straight into the text, so
      // the numbered parameters belong to the ids alone.
      std::string q = fmt::format(
          "SELECT DISTINCT cp.changeset_id FROM changeset_paths cp JOIN changesets c ON c.id = cp.changeset_id "
          "JOIN mainline_changes mc ON mc.project_id = cp.project_id AND mc.path = cp.path "
          "WHERE cp.changeset_id IN ({}) AND mc.seq > c.base_seq AND mc.seq <= {}",
          placeholders(n), key.second);
      auto found = TROV_TRY(sql::query_all(conn, q, std::move(ids), sql::decode_text));
      touched.insert(found.begin(), found.end());
    }
    for (size_t i : members) {
      ChangesetRow& row = rows[i];
      // This must run before the next line overwrites the base. A touched row with base 5 and
      // target 9 ends with stale_seq 5 and base_seq 9; an untouched one just moves to 9. A
      // stale_seq that is already set is kept.
      if (!row.stale_seq && touched.contains(row.id.to_string())) row.stale_seq = row.base_seq;
      row.base_seq = key.second;
    }
  }
  return {};
}

void set_get_records(GetRecordsFn fn) {
  std::lock_guard lock(hooks_mutex);
  records_hook = std::move(fn);
}

// An installed hook replaces the table lookup entirely. Without one, the result has one entry per
// hash in the order given, and the first record that is absent, altered or undecodable fails the
// whole call.
DbResult<std::vector<StoredRecord>> get_records(sql::Conn& conn, int64_t project_id, const std::vector<Hash>& hashes) {
  GetRecordsFn hook;
  {
    // The hook is copied so that the mutex is free while it runs; otherwise a hook that installs
    // another would deadlock, and lookups would wait for each other.
    std::lock_guard lock(hooks_mutex);
    hook = records_hook;
  }
  if (hook) return hook(conn, project_id, hashes);
  std::vector<StoredRecord> out;
  for (const Hash& h : hashes) {
    Bytes data = TROV_TRY(sql::query_row(conn, "SELECT data FROM records WHERE project_id = ?1 AND hash = ?2",
                                         {project_id, h}, sql::decode_bytes));
    // The id is computed again from the bytes before decoding, so a damaged record is reported
    // instead of being read as different changes.
    if (codec::record_id(data) != h)
      return std::unexpected(
          DbError::other(fmt::format("changeset record {} does not match its hash", hash::to_hex(h))));
    auto rec = codec::decode_changeset_record(data);
    if (!rec) return std::unexpected(DbError::other(rec.error().display()));
    out.push_back(StoredRecord{std::move(rec->changes), std::move(rec->conflicts)});
  }
  return out;
}

// Records are looked up by project and hash, so rows of several projects are split first.
// Positions and hashes are built in the same order, which is what lets record k go to row
// positions[k].
DbResult<void> load_changeset_contents(sql::Conn& conn, std::vector<ChangesetRow>& rows) {
  std::map<int64_t, std::vector<size_t>> by_project;
  for (size_t i = 0; i < rows.size(); ++i) by_project[rows[i].project_id].push_back(i);
  for (auto& [project, positions] : by_project) {
    std::vector<Hash> hashes;
    for (size_t i : positions) hashes.push_back(rows[i].content);
    auto records = TROV_TRY(get_records(conn, project, hashes));
    // The second bound covers a hook that answers with fewer records than asked; the remaining
    // rows keep the changes and conflicts they had.
    for (size_t k = 0; k < positions.size() && k < records.size(); ++k) {
      rows[positions[k]].changes = records[k].changes;
      rows[positions[k]].conflicts = records[k].conflicts;
    }
  }
  return {};
}

DbResult<std::vector<ChangesetRow>> query_changesets(sql::Conn& conn, std::string_view where,
                                                     std::vector<sql::Value> params) {
  // The where text is appended to the statement unchanged, so it has to be fixed text, with values
  // passed through params.
  auto rows =
      TROV_TRY(sql::query_all(conn, select_where(where), std::move(params), decode_row_changeset));
  TROV_TRY(advance_base_seqs(conn, rows, AdvanceMode::Tip));
  return rows;
}

DbResult<std::vector<ChangesetRow>> query_changesets_with_content(sql::Conn& conn, std::string_view where,
                                                                  std::vector<sql::Value> params) {
  auto rows = TROV_TRY(query_changesets(conn, where, std::move(params)));
  TROV_TRY(load_changeset_contents(conn, rows));
  return rows;
}

DbResult<std::vector<ChangesetRow>> query_project_changesets_with_content(sql::Conn& conn, std::string_view where,
                                                                          int64_t project_id) {
  return query_changesets_with_content(conn, where, {sql::Value::integer(project_id)});
}

// Leaves out the advance step, so base_seq and stale_seq are as stored. load_chunked builds on
// this so that its callers can choose the target themselves.
DbResult<std::vector<ChangesetRow>> query_changesets_raw(sql::Conn& conn, std::string_view where,
                                                         const std::vector<std::string>& params) {
  return sql::query_all(conn, select_where(where), sql::Params(params), decode_row_changeset);
}

DbResult<std::optional<ChangesetRow>> load_changeset(sql::Conn& conn, const Uuid& id) {
  auto rows = TROV_TRY(query_changesets_with_content(conn, "WHERE c.id = ?1", {sql::Value::text(id.to_string())}));
  if (rows.empty()) return std::optional<ChangesetRow>();
  return std::optional<ChangesetRow>(std::move(rows.front()));
}

namespace {
// Ids without a row are skipped, and the statement sets no order within a chunk, so callers must
// match rows by id and not by position. An id repeated within one chunk gives one row, but in two
// different chunks it gives two.
DbResult<std::vector<ChangesetRow>> load_chunked(sql::Conn& conn, const std::vector<Uuid>& ids) {
  std::vector<ChangesetRow> out;
  for (size_t start = 0; start < ids.size(); start += CHUNK) {
    size_t n = std::min(CHUNK, ids.size() - start);
    std::vector<std::string> texts;
    for (size_t k = 0; k < n; ++k) texts.push_back(ids[start + k].to_string());
    auto rows = TROV_TRY(query_changesets_raw(conn, fmt::format("WHERE c.id IN ({})", placeholders(n)), texts));
    for (auto& r : rows) out.push_back(std::move(r));
  }
  return out;
}
}  // namespace

DbResult<std::vector<ChangesetRow>> load_changesets_by_ids(sql::Conn& conn, const std::vector<Uuid>& ids) {
  auto rows = TROV_TRY(load_chunked(conn, ids));
  TROV_TRY(advance_base_seqs(conn, rows, AdvanceMode::Tip));
  return rows;
}

DbResult<std::vector<ChangesetRow>> load_changesets_by_ids_with_content(sql::Conn& conn,
                                                                        const std::vector<Uuid>& ids) {
  auto rows = TROV_TRY(load_changesets_by_ids(conn, ids));
  TROV_TRY(load_changeset_contents(conn, rows));
  return rows;
}

// Shows the changesets as of seq and not of the tip: a path changed on the mainline after seq does
// not mark a row stale, and a base already past seq is kept.
DbResult<std::vector<ChangesetRow>> load_changesets_by_ids_at(sql::Conn& conn, const std::vector<Uuid>& ids,
                                                              int64_t seq) {
  auto rows = TROV_TRY(load_chunked(conn, ids));
  TROV_TRY(advance_base_seqs(conn, rows, AdvanceMode::Given, seq));
  TROV_TRY(load_changeset_contents(conn, rows));
  return rows;
}

void set_project_changeset(ProjectChangesetFn fn) {
  std::lock_guard lock(hooks_mutex);
  project_hook = std::move(fn);
}

ApiResult<ChangesetRow> project_changeset(sql::Conn& conn, ChangesetRow row) {
  // A row that is not stale already fits its base and needs no hook. Without a hook a stale row
  // goes back as it is, with stale_seq still set for the caller to see. The callers here load the
  // contents before they come to this point.
  if (!row.stale_seq) return row;
  ProjectChangesetFn hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = project_hook;
  }
  if (!hook) return row;
  return hook(conn, std::move(row));
}

ApiResult<std::optional<ChangesetRow>> changeset_with_projection(sql::Conn& conn, const Uuid& id) {
  auto row = TROV_TRY(api(load_changeset(conn, id)));
  if (!row) return std::optional<ChangesetRow>();
  return std::optional<ChangesetRow>(TROV_TRY(project_changeset(conn, std::move(*row))));
}

ApiResult<ChangesetRow> find_changeset(sql::Conn& conn, const Caller& caller, const ProjectAccess& project,
                                       std::string_view text) {
  NamespaceAccess na = TROV_TRY(api(load_namespace_access(conn, project, caller)));
  return resolve_changeset_prefix(conn, caller, project, na, text);
}

ApiResult<ChangesetRow> resolve_changeset_prefix(sql::Conn& conn, const Caller& caller, const ProjectAccess& project,
                                                 const NamespaceAccess& na, std::string_view text) {
  std::string t(trim_white_space(text));
  // Only ASCII letters are lowered, which is enough for hex digits: "3F2A" is looked up as "3f2a".
  for (char& ch : t)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  // Besides asking for at least four characters, this keeps "%" and "_" out of the LIKE pattern
  // below, where they would act as wildcards.
  bool ok = t.size() >= 4 && t.find_first_not_of("0123456789abcdef-") == std::string::npos;
  if (!ok)
    return std::unexpected(bad_request(fmt::format("{} is not a changeset id", trov::quoted(t)),
                                       "ids look like 3f2a9c1e (from `trov list`)"));
  // The limit bounds the work for a short prefix, so the ambiguity message counts 20 matches at
  // most.
  auto rows = TROV_TRY(api(query_changesets(conn, "WHERE c.project_id = ?1 AND c.id LIKE ?2 || '%' LIMIT 20",
                                            {sql::Value::integer(project.project_id), sql::Value::text(t)})));
  std::vector<ChangesetRow> visible;
  // Hidden changesets are dropped before counting. They neither make an id ambiguous nor show that
  // they exist: a prefix that matches only hidden ones is answered like one that matches nothing.
  for (auto& r : rows)
    if (changeset_visible(na, caller, r.owner_id, r.namespace_)) visible.push_back(std::move(r));
  if (visible.empty())
    return std::unexpected(refusal(404, "not_found", fmt::format("no changeset {} in {}", t, project.name),
                                   "list changesets with `trov list`"));
  if (visible.size() > 1)
    return std::unexpected(bad_request(fmt::format("changeset id {} is ambiguous ({} matches)", t, visible.size()),
                                       "use more characters of the id"));
  // Contents are read only now that a single match is left, which spares the record lookups for
  // refused requests.
  TROV_TRY(api(load_changeset_contents(conn, visible)));
  return project_changeset(conn, std::move(visible.front()));
}

// ------------------------------------------------------------ versions

DbResult<std::optional<VersionContent>> load_version(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                                     int64_t version) {
  auto row = sql::query_row(
      conn, "SELECT base_seq, content, namespace FROM changeset_versions WHERE changeset_id = ?1 AND version = ?2",
      {changeset.to_string(), version}, decode_row_version_base);
  auto found = TROV_TRY(optional_row(std::move(row)));
  if (!found) return std::optional<VersionContent>();
  auto& [base_seq, content, ns] = *found;
  auto h = hash::from_slice(content);
  // A stored hash that cannot be read is an error here, whereas version_content_hash answers none
  // for a wrong length.
  if (!h) return std::unexpected(DbError::other(h.error().display()));
  auto records = TROV_TRY(get_records(conn, project_id, {*h}));
  VersionContent v;
  // Only the changes are taken from the record, not its conflicts. If a hook returns no record,
  // the changes stay empty while the base and namespace are still filled in.
  if (!records.empty()) v.changes = std::move(records.front().changes);
  v.base_seq = base_seq;
  v.namespace_ = std::move(ns);
  return std::optional<VersionContent>(std::move(v));
}

DbResult<std::optional<Hash>> version_content_hash(sql::Conn& conn, const Uuid& changeset, int64_t version) {
  auto row = sql::query_row(
      conn, "SELECT content, json_hash FROM changeset_versions WHERE changeset_id = ?1 AND version = ?2",
      {changeset.to_string(), version}, decode_row_version_payload);
  auto found = TROV_TRY(optional_row(std::move(row)));
  if (!found) return std::optional<Hash>();
  const auto& [content, json_hash] = *found;
  // A json_hash, when set, takes precedence over the content hash. Checking the length of the
  // chosen value first is what allows from_slice to be dereferenced below without another test.
  const Bytes& chosen = json_hash ? *json_hash : content;
  if (chosen.size() != 32) return std::optional<Hash>();
  return std::optional<Hash>(*hash::from_slice(chosen));
}

DbResult<std::optional<Hash>> version_legacy_hash(sql::Conn& conn, const Uuid& changeset, int64_t version) {
  auto row = sql::query_row(conn,
                            "SELECT legacy_hash FROM changeset_versions WHERE changeset_id = ?1 AND version = ?2",
                            {changeset.to_string(), version}, sql::decode_opt_bytes);
  auto found = TROV_TRY(optional_row(std::move(row)));
  // An absent version, a null column and a value that is not 32 bytes long all answer none, so
  // callers cannot tell them apart.
  if (!found || !*found || (*found)->size() != 32) return std::optional<Hash>();
  return std::optional<Hash>(*hash::from_slice(**found));
}

DbResult<Hash> insert_changeset_version(sql::Conn& conn, int64_t project_id, const Uuid& changeset, int64_t version,
                                        int64_t base_seq, const std::vector<FileChange>& changes, int64_t user_id,
                                        int64_t persona_id, std::string_view created_at, std::string_view namespace_) {
  // The record goes in first, so a failure there leaves no version row naming a hash without
  // content. The conflict list is empty, so the hash differs from that of a record holding the
  // same changes with conflicts.
  Hash h = TROV_TRY(put_record(conn, project_id, changes, {}));
  TROV_TRY(conn.execute(
      "INSERT INTO changeset_versions (changeset_id, version, base_seq, content, user_id, persona_id, created_at, "
      "namespace) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {changeset.to_string(), version, base_seq, h, user_id, persona_id, created_at, namespace_}));
  return h;
}

DbResult<Hash> set_changeset_content(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                     const std::vector<FileChange>& changes, const std::vector<Conflict>& conflicts) {
  Hash h = TROV_TRY(put_record(conn, project_id, changes, conflicts));
  // Only the content column changes. The path rows that the stale check in advance_base_seqs
  // relies on are kept by update_changeset_path, so a change of the file list needs that call too.
  TROV_TRY(conn.execute("UPDATE changesets SET content = ?2 WHERE id = ?1", {changeset.to_string(), h}));
  return h;
}

ApiResult<void> update_changeset_path(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                                      const std::vector<FileChange>* old_changes,
                                      const std::vector<FileChange>& new_changes) {
  // Sets fold repeated paths, so each path leads to one statement at most. Without old changes the
  // first set stays empty: nothing is deleted and every new path is inserted.
  std::set<std::string> before, after;
  if (old_changes)
    for (const FileChange& c : *old_changes) before.insert(c.path);
  for (const FileChange& c : new_changes) after.insert(c.path);
  std::string id = changeset.to_string();
  // Only the difference is written: from a, b to b, c this deletes a, the next loop inserts c, and
  // the row for b is not touched.
  for (const std::string& p : before)
    if (!after.contains(p))
      TROV_TRY(api(conn.execute("DELETE FROM changeset_paths WHERE changeset_id = ?1 AND path = ?2", {id, p})));
  // The conflict clause lets a path that already has its row pass, as can happen when no old
  // changes were given.
  for (const std::string& p : after)
    if (!before.contains(p))
      TROV_TRY(api(conn.execute(
          "INSERT INTO changeset_paths (project_id, changeset_id, path) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
          {project_id, id, p})));
  return {};
}

}  // namespace trov::db
