/*
 * Checks one changeset against several mainline revisions and reports the conflicts met at each. A
 * call copies the installed session factory under the mutex, opens one session, projects the
 * changeset onto the tip, and then rebases the same series of changesets onto the tree of each
 * chosen revision.
 */
#include "server/db/fit.h"

#include <fmt/format.h>

#include <mutex>

#include "server/db/decoders.h"
#include "server/db/topics.h"

namespace trov::db {

namespace {
std::mutex factory_mutex;
FitSessionFactory factory;

std::string member_label(const ChangesetRow& row) {
  return fmt::format("changeset {}", row.id.to_string().substr(0, 8));
}
}  // namespace

void set_fit_sessions(FitSessionFactory f) {
  std::lock_guard lock(factory_mutex);
  factory = std::move(f);
}

ApiResult<std::vector<api::RefCheck>> check_changeset_onto(sql::Conn& conn, const ProjectAccess& project,
                                                           const ChangesetRow& row,
                                                           const std::optional<std::string>& ref) {
  // The factory is copied out under the lock and called after its release, so the database work of
  // a session never holds up set_fit_sessions.
  FitSessionFactory make;
  {
    std::lock_guard lock(factory_mutex);
    make = factory;
  }
  if (!make) return std::unexpected(internal(sql::DbError::other("no landing engine is installed")));
  std::unique_ptr<FitSession> session = make(conn, project.project_id);
  ChangesetRow projected = TROV_TRY(session->project_onto_tip(row));

  Tip tip = TROV_TRY(api(mainline_tip(conn, project.project_id)));
  std::vector<std::pair<std::string, int64_t>> entries{{"tip", tip.seq}};
  auto refs = TROV_TRY(api(sql::query_all(conn, "SELECT name, seq FROM refs WHERE project_id = ?1 ORDER BY name",
                                          {project.project_id}, decode_row_text_int)));
  for (auto& [name, seq] : refs) entries.emplace_back(std::move(name), seq);
  if (ref) {
    // The tip is filtered like the refs, so asking for "tip" keeps the tip entry, along with a ref
    // of that name if there is one.
    std::erase_if(entries, [&](const auto& e) { return e.first != *ref; });
    if (entries.empty())
      return std::unexpected(
          refusal(404, "not_found", fmt::format("no ref named {}", *ref), "list refs with `trov ref list`"));
  }

  // Order matters: the chain below comes bottom-most first and the changeset itself last, so each
  // member is rebased over the ones it builds on. The chain starts from the projected `after`, not
  // the one in `row`.
  std::vector<std::pair<std::string, std::vector<FileChange>>> series;
  for (const ChangesetRow& below : TROV_TRY(session->after_chain(projected.after)))
    series.emplace_back(member_label(below), below.changes);
  series.emplace_back(member_label(projected), projected.changes);

  std::vector<api::RefCheck> out;
  for (const auto& [name, seq] : entries) {
    Hash tree = TROV_TRY(mainline_tree_at(conn, project.project_id, seq));
    std::vector<Conflict> conflicts = TROV_TRY(session->rebase_series(tree, series));
    api::RefCheck check;
    check.ref = name;
    check.seq = static_cast<uint64_t>(seq);
    check.clean = conflicts.empty();
    check.conflicts = std::move(conflicts);
    out.push_back(std::move(check));
  }
  return out;
}

}  // namespace trov::db
