/*
 * Adapts the records store, the file journal and the projection code to the function types that
 * the db layer calls through, and registers them in one pass. The adapters mostly translate: store
 * errors become database or API errors, and records become the db layer's own struct. The fit
 * check instead gets a new session object for each request, and that object answers its questions
 * with the same projection and merge code that a land uses.
 */
#include "server/land/install.h"

#include <memory>

#include "server/api/error.h"
#include "server/db/changesets.h"
#include "server/db/fit.h"
#include "server/db/migrate.h"
#include "server/db/open.h"
#include "server/db/topics.h"
#include "server/encoding/migrate.h"
#include "server/land/apply.h"
#include "server/land/journal.h"
#include "server/land/land.h"
#include "server/land/projection.h"
#include "server/store/conn_store.h"
#include "server/store/records.h"

namespace trov::ops {

namespace {

// Copies the changes and conflicts out of what the store returns, in the order it returned them.
// One failure fails the whole batch, so a caller never sees part of it.
sql::DbResult<std::vector<db::StoredRecord>> get_records(sql::Conn& conn, int64_t project_id,
                                                         const std::vector<Hash>& hashes) {
  auto found = records::get_many(conn, project_id, hashes);
  if (!found) return std::unexpected(packs::to_db_error(found.error()));
  std::vector<db::StoredRecord> out;
  out.reserve(found->size());
  for (const records::Record& r : *found) out.push_back(db::StoredRecord{r->changes, r->conflicts});
  return out;
}

sql::DbResult<Hash> put_record(sql::Conn& conn, int64_t project_id, const std::vector<FileChange>& changes,
                               const std::vector<Conflict>& conflicts) {
  auto h = records::put(conn, project_id, changes, conflicts);
  if (!h) return std::unexpected(packs::to_db_error(h.error()));
  return *h;
}

// The pointer in a successful result is null when the journal is not switched on, because from_env
// answers null for that.
sql::DbResult<std::shared_ptr<sql::Journal>> open_journal(const std::filesystem::path& db_file) {
  return std::shared_ptr<sql::Journal>(journal::from_env(db_file));
}

sql::DbResult<uint64_t> replay_journal(sql::Journal& j, sql::Conn& conn) {
  // Replaying needs the files, which the general interface does not offer, so any other kind of
  // journal is refused with an error.
  auto* file = dynamic_cast<journal::FileJournal*>(&j);
  if (!file) return std::unexpected(sql::DbError::other("the connection's journal is not a journal of files"));
  // Every commit is durable before it is acknowledged.
  TROV_TRY(conn.execute_batch("PRAGMA synchronous=FULL;"));
  return file->replay_all(conn);
}

// The fit check's questions, over one object cache of the project.
class LandFitSession final : public db::FitSession {
 public:
  // The connection is kept by reference, so it must outlive the session.
  LandFitSession(sql::Conn& conn, int64_t project_id) : conn_(conn), cache_(conn, project_id) {}

  db::ApiResult<db::ChangesetRow> project_onto_tip(const db::ChangesetRow& row) override {
    return projection::project_cached(conn_, cache_.store(), row);
  }
  db::ApiResult<std::vector<db::ChangesetRow>> after_chain(const std::optional<Uuid>& after) override {
    return load_after_chain(conn_, after);
  }
  db::ApiResult<std::vector<Conflict>> rebase_series(
      const Hash& tree, const std::vector<std::pair<std::string, std::vector<FileChange>>>& series) override {
    std::vector<LabeledChanges> items;
    // The order of the series is kept, because rebase_together lays each item over the result of
    // those before it.
    for (const auto& [label, changes] : series) items.push_back({label, changes});
    auto r = rebase_together(cache_.store(), tree, items);
    if (!r) return std::unexpected(api::from_store_error(r.error()));
    // A clash is an ordinary answer here, not an error: an empty list means that the series fits
    // on the tree. The merged changes are dropped.
    return std::move(r->conflicts);
  }

 private:
  sql::Conn& conn_;
  cache::ConnCache cache_;
};

}  // namespace

void install_land_hooks() {
  db::set_fit_sessions([](sql::Conn& conn, int64_t project_id) -> std::unique_ptr<db::FitSession> {
    return std::make_unique<LandFitSession>(conn, project_id);
  });
  db::set_project_changeset(projection::project_changeset);
  db::set_apply_log_record([](sql::Conn& conn, int64_t project_id, const codec::LogRecord& record) {
    return sql::apply_log_record(conn, project_id, record);
  });
  db::set_get_records(get_records);
  db::set_put_record(put_record);
  db::set_open_hooks(db::OpenHooks{packs::stores_from_env, open_journal, replay_journal});
  encoding::install_migration_hook();
}

}  // namespace trov::ops
