/*
 * Turns a task reference into JSON, answers a land's question about linked tasks with an empty
 * list, and records the tip's move as an event through the connection it is given, which for a
 * land is the one holding the land's open transaction.
 */
#include "server/land/hooks.h"

#include "server/db/changesets.h"
#include "server/db/events.h"
#include "server/db/rows.h"

namespace trov::ops {

json::Value to_json(const TaskRef& t) {
  json::Value e = json::Value::object();
  e.set("number", t.number);
  e.set("title", t.title);
  return e;
}

}  // namespace trov::ops

namespace trov::tasks {

db::ApiResult<std::vector<ops::TaskRef>> complete_linked_tasks(sql::Conn&, const db::Caller&, int64_t,
                                                               const std::vector<std::pair<Uuid, std::string>>&,
                                                               int64_t) {
  return std::vector<ops::TaskRef>{};
}

}  // namespace trov::tasks

namespace trov::refs {

db::ApiResult<void> record_ref_set(sql::Conn& conn, const db::Caller& caller, int64_t project_id, int64_t from,
                                   int64_t seq, const Hash& tree, bool reset, std::optional<int64_t> reset_to) {
  json::Value detail = json::Value::object();
  detail.set("name", "tip");
  detail.set("kind", "tip");
  detail.set("seq", seq);
  detail.set("from", from);
  detail.set("tree", hash::to_hex(tree));
  // Both keys are left out for a plain land, which passes false and no reset_to; a reset_to given
  // without reset is not recorded.
  if (reset) {
    detail.set("reset", true);
    if (reset_to) detail.set("reset_to", *reset_to);
  }
  return db::api(db::insert_event(conn, caller, project_id, "ref.set", std::move(detail)));
}

}  // namespace trov::refs
