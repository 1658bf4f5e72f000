/*
 * Turns log records into changes of the database rows. `sql::apply_log_record` is the way in: it
 * makes sure there is a transaction, lets `apply_record` pick the handler for the record's type,
 * and queues the record for the journal once its rows have been written. The handlers run their
 * SQL on the caller's connection and stop at the first error, leaving the rollback to whoever owns
 * the transaction. Order between records matters: a projection is refused unless the row already
 * stands at its version.
 */
#include "server/land/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/hash.h"
#include "server/db/rows.h"
#include "server/land/rows.h"
#include "server/store/conn_store.h"
#include "server/store/pending_pack.h"
#include "server/store/records.h"

namespace trov::journal {

namespace {

using sql::DbError;
using sql::DbResult;
using sql::Value;

// These four turn an absent optional into a default `Value()`, so that optional fields can sit in
// a parameter list beside plain ones.
Value opt_text(const std::optional<std::string>& s) { return s ? Value::text(*s) : Value(); }
Value opt_id(const std::optional<Uuid>& u) { return u ? Value::text(u->to_string()) : Value(); }
Value opt_hash(const std::optional<Hash>& h) { return h ? sql::blob(*h) : Value(); }
// SQL integers are signed, hence the cast from the unsigned sequence number.
Value opt_int(const std::optional<uint64_t>& v) { return v ? Value::integer(static_cast<int64_t>(*v)) : Value(); }

// Record store errors have their own type; only their text survives the change to a `DbError`.
DbError records_error(const CoreError& e) { return DbError::other(e.display()); }

// What an attestation row stores about its details: the text, its length in bytes (not characters)
// and its SHA-256 in hex.
struct Details {
  std::string text;
  int64_t bytes = 0;
  Value sha;
};
Details details_of(const std::string& text) {
  Details d{text, static_cast<int64_t>(text.size()), Value()};
  // Empty details get a length of 0 and no hash, rather than the hash of an empty text.
  if (!text.empty()) d.sha = Value::text(hash::to_hex(hash::sha256(text)));
  return d;
}

// Adds the version row, then either updates the changeset's own row or creates it when this is its
// first record.
DbResult<void> apply_version(sql::Conn& conn, int64_t project, const codec::VersionAdded& r) {
  std::string id = r.changeset_id.to_string();
  TROV_TRY(conn.execute(
      "INSERT INTO changeset_versions (changeset_id, version, base_seq, content, user_id, persona_id, created_at, "
      "namespace, json_hash, legacy_hash, note)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      {id, r.version, static_cast<int64_t>(r.base_seq), sql::blob(r.content), r.user_id, r.persona_id, r.created_at,
       r.namespace_, opt_hash(r.json_hash), opt_hash(r.legacy_hash), r.note}));
  // For a known changeset only the descriptive columns and the version move on. Content, base_seq,
  // state and paths keep their old values until a projection for the new version arrives: after v3
  // is added to a changeset at v2, the row says 3 but still holds the content from before.
  bool have = TROV_TRY(db::exists(conn, "SELECT 1 FROM changesets WHERE id = ?1", id));
  if (have) {
    TROV_TRY(conn.execute(
        "UPDATE changesets SET title = ?2, description = ?3, topic_id = ?4, namespace = ?5, version = ?6,\n"
        "               persona_id = ?7, updated_at = ?8, after = ?9, stale_seq = NULL, draft = ?10\n"
        "             WHERE id = ?1",
        {id, r.title, r.description, opt_id(r.topic_id), r.namespace_, r.version, r.persona_id, r.created_at,
         opt_id(r.after), r.draft ? 1 : 0}));
    return {};
  }
  // ?12 fills both created_at and updated_at, which is why sixteen columns need only fourteen
  // values, with the state given as a literal.
  TROV_TRY(conn.execute(
      "INSERT INTO changesets (id, project_id, owner_id, title, description, topic_id, namespace, state, version,\n"
      "               base_seq, content, persona_id, created_at, updated_at, after, draft)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'active', ?8, ?9, ?10, ?11, ?12, ?12, ?13, ?14)",
      {id, project, r.user_id, r.title, r.description, opt_id(r.topic_id), r.namespace_, r.version,
       static_cast<int64_t>(r.base_seq), sql::blob(r.content), r.persona_id, r.created_at, opt_id(r.after),
       r.draft ? 1 : 0}));
  // The record named by `content` must already be in the store, because its list of changes
  // supplies the paths. The null argument says that no paths were indexed before, so this only
  // inserts.
  auto rec = records::get_one(conn, project, r.content);
  if (!rec) return std::unexpected(records_error(rec.error()));
  return update_paths(conn, project, r.changeset_id, nullptr, (*rec)->changes);
}

// Gives a changeset the content that results from placing it on `base_seq`, keeps its path index
// in step and adds a row to the projection history.
DbResult<void> apply_projection(sql::Conn& conn, int64_t project, const codec::ProjectionSet& r) {
  std::string id = r.changeset_id.to_string();
  // The old content is read before the update below overwrites it, since the path comparison needs
  // both.
  auto [row_version, old_content] = TROV_TRY(sql::query_row(
      conn, "SELECT version, content FROM changesets WHERE id = ?1", id,
      [](const sql::Row& row) -> DbResult<std::pair<uint32_t, std::optional<Bytes>>> {
        return std::pair{TROV_TRY(row.get_u32(0)), TROV_TRY(row.get_opt_blob(1))};
      }));
  // A projection made for v2 must not overwrite a row that has moved on to v3, so a mismatch is an
  // error and nothing is written.
  if (row_version != r.version)
    return std::unexpected(
        DbError::other(fmt::format("a projection of {} v{} for a row at v{}", id, r.version, row_version)));
  TROV_TRY(conn.execute("UPDATE changesets SET content = ?2, state = ?3, base_seq = ?4, stale_seq = ?5 WHERE id = ?1",
                        {id, sql::blob(r.content), r.conflicted ? "conflicted" : "active",
                         static_cast<int64_t>(r.base_seq), opt_int(r.stale_seq)}));
  // The stored bytes are `char`, which may be signed: without the cast, a byte 0xff would be -1 on
  // one side and 255 on the other, and equal hashes would look different.
  bool same = old_content && old_content->size() == 32 &&
              std::equal(old_content->begin(), old_content->end(), r.content.span().begin(), [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  // Equal content means equal paths, so loading the records and comparing them is skipped.
  if (!same) {
    std::vector<FileChange> old_changes;
    if (old_content) {
      // Stored bytes that do not form a hash end the apply with an error instead of leaving the
      // path index half right.
      auto old_hash = hash::from_slice(std::string_view(*old_content));
      if (!old_hash) return std::unexpected(DbError::other(old_hash.error().display()));
      std::vector<Hash> ids;
      ids.push_back(*old_hash);
      ids.push_back(r.content);
      // The old record is asked for first and the new one second; the indexes 0 and 1 below rely
      // on that order.
      auto recs = records::get_many(conn, project, ids);
      if (!recs) return std::unexpected(records_error(recs.error()));
      TROV_TRY(update_paths(conn, project, r.changeset_id, &(*recs)[0]->changes, (*recs)[1]->changes));
    } else {
      // With no old content the list of old changes is empty, so each path of the new record
      // counts as added.
      auto rec = records::get_one(conn, project, r.content);
      if (!rec) return std::unexpected(records_error(rec.error()));
      TROV_TRY(update_paths(conn, project, r.changeset_id, &old_changes, (*rec)->changes));
    }
  }
  // MAX over no rows still yields one row, holding NULL, hence the optional. A project with an
  // empty mainline falls back to the record's base_seq.
  auto tip = TROV_TRY(sql::query_row(conn, "SELECT MAX(seq) FROM mainline WHERE project_id = ?1", project,
                                     sql::decode_opt_i64));
  int64_t tip_seq = tip ? *tip : static_cast<int64_t>(r.base_seq);
  // A conflicting row stays as it was first written. created_at is the time of applying, not a
  // time taken from the record.
  TROV_TRY(conn.execute(
      "INSERT INTO changeset_projections (changeset_id, project_id, version, at_seq, tip_seq, record, conflicted, "
      "stale_seq, created_at)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT DO NOTHING",
      {id, project, r.version, static_cast<int64_t>(r.base_seq), tip_seq, sql::blob(r.content), r.conflicted ? 1 : 0,
       opt_int(r.stale_seq), format_now_rfc3339()}));
  return {};
}

// The target decides the table: a mainline revision is keyed by project and seq, a changeset
// version by changeset and version. The remaining columns are the same in both.
DbResult<void> apply_attestation(sql::Conn& conn, int64_t project, const codec::AttestationAdded& r) {
  Details d = details_of(r.details);
  if (auto* rev = std::get_if<codec::RevisionTarget>(&r.target)) {
    TROV_TRY(conn.execute(
        "INSERT INTO revision_attestations (project_id, seq, kind, passed, note, user_id, persona_id, created_at, "
        "signature, key_fingerprint, details, details_bytes, details_sha256)\n             VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        {project, static_cast<int64_t>(rev->seq), r.kind, r.passed ? 1 : 0, r.note, r.user_id, r.persona_id,
         r.created_at, opt_text(r.signature), opt_text(r.key_fingerprint), d.text, d.bytes, d.sha}));
    return {};
  }
  // Reached only when the target is not a revision; `std::get` would throw on a third kind of
  // target, so a new kind needs its own branch above.
  const auto& v = std::get<codec::VersionRef>(r.target);
  TROV_TRY(conn.execute(
      "INSERT INTO attestations (changeset_id, version, kind, passed, note, user_id, persona_id, created_at, "
      "signature, key_fingerprint, details, details_bytes, details_sha256)\n             VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      {v.changeset_id.to_string(), v.version, r.kind, r.passed ? 1 : 0, r.note, r.user_id, r.persona_id, r.created_at,
       opt_text(r.signature), opt_text(r.key_fingerprint), d.text, d.bytes, d.sha}));
  return {};
}

DbResult<void> apply_archive(sql::Conn& conn, const codec::Archived& r) {
  std::string id = r.stamp.changeset_id.to_string();
  auto rows = db::load_changesets_by_ids(conn, {r.stamp.changeset_id});
  if (!rows) return std::unexpected(DbError::other(rows.error().display()));
  // The positions loaded for a changeset that is still active are written to its row before the
  // state changes. This has to come first, because afterwards the row no longer counts as active.
  if (!rows->empty() && rows->front().state == ChangesetState::Active) {
    const auto& row = rows->front();
    TROV_TRY(conn.execute("UPDATE changesets SET base_seq = ?2, stale_seq = ?3 WHERE id = ?1",
                          {id, row.base_seq, row.stale_seq}));
  }
  TROV_TRY(conn.execute("UPDATE changesets SET state = 'archived', persona_id = ?2, updated_at = ?3 WHERE id = ?1",
                        {id, r.stamp.persona_id, r.stamp.at}));
  return {};
}

// Builds one UPDATE from just the fields the edit carries; an absent field leaves its column
// alone.
DbResult<void> apply_edit(sql::Conn& conn, const codec::ChangesetEdited& r) {
  std::string id = r.changeset_id.to_string();
  // The id takes ?1, so the first added column gets ?2.
  std::vector<Value> values{Value::text(id)};
  std::vector<std::string> sets;
  // The value is pushed before the number is taken, so the size of `values` is the number of its
  // own placeholder. A change of title alone gives title = ?2, persona_id = ?3, updated_at = ?4.
  // Column names are literals from this function; the record's values are bound.
  auto add = [&](const char* column, Value v) {
    values.push_back(std::move(v));
    sets.push_back(fmt::format("{} = ?{}", column, values.size()));
  };
  if (r.title) add("title", Value::text(*r.title));
  if (r.description) add("description", Value::text(*r.description));
  // Two optionals are nested here: an absent outer one leaves the topic as it is, while an absent
  // inner one takes the changeset out of its topic.
  if (r.topic) add("topic_id", opt_id(*r.topic));
  if (r.namespace_) add("namespace", Value::text(*r.namespace_));
  // Taken before more columns are added, so it means that a descriptive field changed. An edit of
  // `draft` alone sets updated_at but not persona_id.
  bool fields = !sets.empty();
  if (fields) add("persona_id", Value::integer(r.persona_id));
  if (r.draft) add("draft", Value::integer(*r.draft ? 1 : 0));
  if (fields || r.draft) add("updated_at", Value::text(r.updated_at));
  // Queueing keeps its own user, persona and time. A record that only queues leaves persona_id and
  // updated_at untouched.
  if (r.queued) {
    add("queued", Value::integer(*r.queued ? 1 : 0));
    add("queued_by", Value::integer(r.user_id));
    add("queued_persona", Value::integer(r.persona_id));
    add("queued_at", Value::text(r.updated_at));
  }
  // Without this an edit with no fields would produce an UPDATE with an empty SET list, which is
  // not valid SQL.
  if (sets.empty()) return {};
  std::string joined;
  for (auto& s : sets) joined += (joined.empty() ? "" : ", ") + s;
  TROV_TRY(conn.execute(fmt::format("UPDATE changesets SET {} WHERE id = ?1", joined), std::move(values)));
  // Version rows hold a copy of the namespace, so the change is carried over to all of them or
  // only to the one the changeset now stands at.
  if (r.namespace_) {
    if (r.all_versions)
      TROV_TRY(conn.execute("UPDATE changeset_versions SET namespace = ?2 WHERE changeset_id = ?1", {id, *r.namespace_}));
    else
      TROV_TRY(conn.execute("UPDATE changeset_versions SET namespace = ?2\n                 WHERE changeset_id = ?1 AND "
                            "version = (SELECT version FROM changesets WHERE id = ?1)",
                            {id, *r.namespace_}));
  }
  return {};
}

DbResult<void> apply_ref(sql::Conn& conn, int64_t project, const codec::RefSet& r) {
  // A record without a seq removes the ref; with one it creates or moves it.
  if (!r.seq) {
    TROV_TRY(conn.execute("DELETE FROM refs WHERE project_id = ?1 AND name = ?2", {project, r.name}));
    return {};
  }
  // The ref row keeps the tree of its mainline revision beside the seq, so the tree is looked up
  // first and an error here leaves the ref unchanged.
  auto tree = TROV_TRY(sql::query_row(conn, "SELECT tree FROM mainline WHERE project_id = ?1 AND seq = ?2",
                                      {project, static_cast<int64_t>(*r.seq)}, sql::decode_bytes));
  // An existing name is moved in place: seq, tree, user and time are taken from the new record.
  TROV_TRY(conn.execute(
      "INSERT INTO refs (project_id, name, kind, seq, tree, user_id, created_at, signature, key_fingerprint)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
      "         ON CONFLICT (project_id, name) DO UPDATE SET seq = excluded.seq, tree = excluded.tree,\n"
      "           user_id = excluded.user_id, created_at = excluded.created_at",
      {project, r.name, r.kind, static_cast<int64_t>(*r.seq), Value::blob(std::move(tree)), r.user_id, r.created_at,
       opt_text(r.signature), opt_text(r.key_fingerprint)}));
  return {};
}

DbResult<void> apply_topic(sql::Conn& conn, int64_t project, const codec::TopicSaved& r) {
  // ?6 and ?7 fill both the created and the updated columns. When the topic exists, only the
  // updated pair changes, so its creator and creation time stay.
  TROV_TRY(conn.execute(
      "INSERT INTO topics (id, project_id, name, description, land_together, created_by, created_at, updated_by, "
      "updated_at)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6, ?7)\n"
      "         ON CONFLICT (id) DO UPDATE SET name = excluded.name, description = excluded.description,\n"
      "           land_together = excluded.land_together, updated_by = excluded.updated_by, updated_at = "
      "excluded.updated_at",
      {r.topic_id.to_string(), project, r.name, r.description, r.land_together ? 1 : 0, r.user_id, r.created_at}));
  return {};
}

DbResult<void> apply_stack(sql::Conn& conn, int64_t project, const codec::StackSet& r) {
  // The project in the WHERE clause keeps an id from another project from matching. Changesets not
  // listed keep the stack they had.
  for (const auto& id : r.changesets)
    TROV_TRY(conn.execute("UPDATE changesets SET stack = ?1 WHERE id = ?2 AND project_id = ?3",
                          {r.stack, id.to_string(), project}));
  return {};
}

// Brings the stored dependencies in line with the wanted list by difference rather than by
// deleting and refilling. With A and B stored and B and C wanted, A is deleted, C is inserted, and
// B keeps its original creator and time. An empty list removes them all.
DbResult<void> apply_topic_deps(sql::Conn& conn, int64_t project, const codec::TopicAfterSet& r) {
  std::string topic = r.topic_id.to_string();
  auto stored = TROV_TRY(db::query_all<std::string>(conn, "SELECT after_id FROM topic_deps WHERE topic_id = ?1", topic,
                                                    sql::decode_text));
  std::vector<std::string> wanted;
  for (const auto& a : r.after) wanted.push_back(a.to_string());
  for (const auto& s : stored)
    if (std::find(wanted.begin(), wanted.end(), s) == wanted.end())
      TROV_TRY(conn.execute("DELETE FROM topic_deps WHERE topic_id = ?1 AND after_id = ?2", {topic, s}));
  for (const auto& w : wanted)
    if (std::find(stored.begin(), stored.end(), w) == stored.end())
      TROV_TRY(conn.execute(
          "INSERT INTO topic_deps (project_id, topic_id, after_id, created_by, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
          {project, topic, w, r.user_id, r.created_at}));
  return {};
}

// Writes one attestation row for each entry. The verdict, note and details are shared, so the
// details are hashed once, while each row has its own signature. The topic_id column ties the rows
// to the topic.
DbResult<void> apply_topic_attestation(sql::Conn& conn, const codec::TopicAttested& r) {
  Details d = details_of(r.details);
  for (const auto& m : r.entries)
    TROV_TRY(conn.execute(
        "INSERT INTO attestations (changeset_id, version, kind, passed, note, user_id, persona_id, created_at, "
        "signature, key_fingerprint, topic_id, details, details_bytes, details_sha256)\n             VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        {m.changeset_id.to_string(), m.version, r.kind, r.passed ? 1 : 0, r.note, r.user_id, r.persona_id,
         r.created_at, opt_text(m.signature), opt_text(m.key_fingerprint), r.topic_id.to_string(), d.text, d.bytes,
         d.sha}));
  return {};
}

DbResult<void> apply_pack(sql::Conn& conn, int64_t project, const codec::PackWritten& r) {
  // Filled by position, so the order must follow the members of `BuiltPack`: name, the three byte
  // strings, then the objects.
  pack::BuiltPack built{r.name, r.pack.bytes, r.idx.bytes, r.sidx.bytes, r.objects};
  // The table access uses the same connection, so the pack's rows belong to the transaction
  // already open on it.
  packs::SqlPackTables tables(conn);
  auto done = packs::republish_journal_pack(packs::store_of(conn), tables, project, built);
  if (!done) return std::unexpected(DbError::other(done.error().display()));
  return {};
}

}  // namespace

// Indexes which paths a changeset touches by comparing sets. Old paths a and b against new paths b
// and c insert c, delete a and leave b alone. Paths listed twice collapse into one.
DbResult<void> update_paths(sql::Conn& conn, int64_t project_id, const Uuid& changeset,
                            const std::vector<FileChange>* old_changes, const std::vector<FileChange>& new_changes) {
  std::set<std::string> before, after;
  // A null pointer stands for no earlier paths, and then nothing is deleted.
  if (old_changes)
    for (const auto& c : *old_changes) before.insert(c.path);
  for (const auto& c : new_changes) after.insert(c.path);
  std::string id = changeset.to_string();
  // The lambda gives the early returns of both loops one place to end, where their errors are
  // rewrapped below.
  auto run = [&]() -> DbResult<void> {
    for (const auto& p : after)
      if (!before.contains(p))
        TROV_TRY(conn.execute(
            "INSERT INTO changeset_paths (project_id, changeset_id, path) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
            {project_id, id, p}));
    for (const auto& p : before)
      if (!after.contains(p))
        TROV_TRY(conn.execute("DELETE FROM changeset_paths WHERE changeset_id = ?1 AND path = ?2", {id, p}));
    return {};
  };
  auto r = run();
  if (!r) return std::unexpected(DbError::other(r.error().display()));
  return {};
}

DbResult<void> apply_record(sql::Conn& conn, int64_t project_id, const codec::LogRecord& record) {
  // The branch is chosen at compile time for each record type. A type without a branch still
  // compiles and is answered with an error at run time, so a new record type needs its handler
  // added here.
  return std::visit(
      [&](const auto& r) -> DbResult<void> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, codec::VersionAdded>) return apply_version(conn, project_id, r);
        else if constexpr (std::is_same_v<T, codec::ProjectionSet>) return apply_projection(conn, project_id, r);
        else if constexpr (std::is_same_v<T, codec::AttestationAdded>) return apply_attestation(conn, project_id, r);
        else if constexpr (std::is_same_v<T, codec::Archived>) return apply_archive(conn, r);
        else if constexpr (std::is_same_v<T, codec::ChangesetEdited>) return apply_edit(conn, r);
        else if constexpr (std::is_same_v<T, codec::RefSet>) return apply_ref(conn, project_id, r);
        else if constexpr (std::is_same_v<T, codec::TopicSaved>) return apply_topic(conn, project_id, r);
        else if constexpr (std::is_same_v<T, codec::StackSet>) return apply_stack(conn, project_id, r);
        else if constexpr (std::is_same_v<T, codec::TopicAfterSet>) return apply_topic_deps(conn, project_id, r);
        else if constexpr (std::is_same_v<T, codec::TopicAttested>) return apply_topic_attestation(conn, r);
        else if constexpr (std::is_same_v<T, codec::PackWritten>) return apply_pack(conn, project_id, r);
        else
          return std::unexpected(
              DbError::other(fmt::format("no rows for a record with tag {} yet", codec::log_record_tag(record))));
      },
      record);
}

}  // namespace trov::journal

namespace trov::sql {

DbResult<void> apply_log_record(Conn& conn, int64_t project_id, codec::LogRecord record) {
  // Without a journal the rows are still written; only the queueing is left out.
  bool journal = conn.stores().journal != nullptr;
  // The caller owns this transaction. On an error some rows may already be written, so the caller
  // must roll back instead of committing.
  if (conn.in_transaction()) {
    TROV_TRY(journal::apply_record(conn, project_id, record));
    // Queued only after the rows were accepted, so a refused record does not reach the queue. The
    // record is moved last because applying it still reads it.
    if (journal) conn.queue_journal_entry(project_id, std::move(record));
    return {};
  }
  // Outside a transaction the record still applies whole or not at all.
  auto tx = TROV_TRY(conn.begin());
  // The result of the rollback is dropped so that the caller sees the error that caused it.
  if (auto r = journal::apply_record(conn, project_id, record); !r) {
    (void)tx.rollback();
    return r;
  }
  // Queued while the transaction is still open, as in the branch above, with the commit as the
  // last step.
  if (journal) conn.queue_journal_entry(project_id, std::move(record));
  return tx.commit();
}

}  // namespace trov::sql
