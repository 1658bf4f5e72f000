/*
 * Answers the topic routes by resolving the project for the caller first, with the Read role for
 * reading and the Code ability for creating and setting, and then working by the resulting project
 * id. Creating and setting also need a signed-in caller, and they write the topic and its event
 * inside one in_transaction call. They then look the topic up again, so topic_info builds the
 * answer from the stored row and not from the request. Attestation is handed straight on to
 * attest_topic.
 */
#include "server/ops/topic_ops.h"

#include <fmt/format.h>

#include "core/log_record.h"
#include "core/hash.h"
#include "server/api/attest.h"
#include "server/api/helpers.h"
#include "server/api/topic_view.h"
#include "server/db/access.h"
#include "server/db/events.h"
#include "server/db/topics.h"
#include "server/land/transaction.h"

namespace trov::api {

namespace {

// Takes the id and name from the row it is given, so after a rename the row must already carry the
// new name, as put_topic_op arranges. The "after" key is present only when a list is passed: an
// empty array means the request left no dependencies, a missing key that it did not mention them.
db::ApiResult<void> topic_event(sql::Conn& conn, const db::Caller& caller, int64_t project_id, const char* kind,
                                const db::TopicRow& topic, std::optional<json::Value> after = std::nullopt) {
  json::Value detail = json::Value::object();
  detail.set("id", topic.id.to_string());
  detail.set("name", topic.name);
  if (after) detail.set("after", std::move(*after));
  return db::api(db::insert_event(conn, caller, project_id, kind, std::move(detail)));
}

// Opens no transaction of its own: call it inside one, or a failed event would leave a topic
// without its "topic.create" entry.
db::ApiResult<db::TopicRow> created_topic(sql::Conn& conn, const db::Caller& caller, int64_t project_id,
                                          std::string_view name, std::string_view description, bool land_together) {
  db::TopicRow row = TROV_TRY(db::create_topic(conn, project_id, caller, name, description, land_together));
  TROV_TRY(topic_event(conn, caller, project_id, "topic.create", row));
  return row;
}

// Keeps the order of the dependencies, which put_topic_op relies on when it compares two id lists.
std::vector<Uuid> ids_of(const std::vector<db::TopicDep>& deps) {
  std::vector<Uuid> out;
  for (const auto& d : deps) out.push_back(d.id);
  return out;
}

}  // namespace

db::ApiResult<std::vector<TopicInfo>> list_topics_op(sql::Conn& conn, const db::Caller& caller,
                                                     std::string_view project) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  struct Row {
    std::string id;
    int64_t changesets = 0;
  };
  auto rows = TROV_TRY(db::api(sql::query_all(
      conn,
      "SELECT t.id, (SELECT COUNT(*) FROM changesets c WHERE c.topic_id = t.id) FROM topics t\n"
      "WHERE t.project_id = ?1 ORDER BY t.created_at",
      {access.project_id},
      [](const sql::Row& r) -> sql::DbResult<Row> { return Row{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_i64(1))}; })));
  std::vector<TopicInfo> out;
  for (const Row& row : rows) {
    // The topics are loaded one by one after the query, and one that no longer resolves is skipped
    // instead of failing the whole list.
    auto topic = TROV_TRY(db::resolve_topic(conn, access.project_id, row.id));
    if (!topic) continue;
    TopicInfo info = TROV_TRY(topic_info(conn, caller, access, *topic));
    // The query counts all changesets of the topic, while info.changesets holds what topic_info
    // gives this caller. A count of 0 keeps a new topic listed; a count of 3 with an empty list
    // drops it; a count of 3 with one entry keeps it.
    if (row.changesets == 0 || !info.changesets.empty()) out.push_back(std::move(info));
  }
  return out;
}

db::ApiResult<TopicInfo> get_topic_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      std::string_view topic) {
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  db::TopicRow row = TROV_TRY(find_topic(conn, access, topic));
  return topic_info(conn, caller, access, row);
}

db::ApiResult<TopicInfo> create_topic_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                         const NewTopic& body) {
  TROV_TRY(require_signed_in(caller));
  db::ProjectAccess access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  db::TopicRow row = TROV_TRY(ops::in_transaction(conn, [&] {
    return created_topic(conn, caller, access.project_id, body.name, body.description,
                         body.land_together.value_or(true));
  }));
  db::TopicRow found = TROV_TRY(find_topic(conn, access, row.id.to_string()));
  return topic_info(conn, caller, access, found);
}

db::ApiResult<TopicInfo> put_topic_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      std::string_view topic, const SetTopic& body) {
  TROV_TRY(require_signed_in(caller));
  db::ProjectAccess access = TROV_TRY(db::project_for_ability(conn, caller, project, Ability::Code));
  const int64_t pid = access.project_id;
  // All or nothing on both back ends: a refused body leaves no topic made
  // from the path and no half-applied change.
  Uuid id = TROV_TRY(ops::in_transaction(conn, [&]() -> db::ApiResult<Uuid> {
    auto found = TROV_TRY(db::resolve_topic(conn, pid, topic));
    if (!found) {
      // A text that parses as an id but matches nothing is refused, since going on would make a
      // topic whose name is that id.
      if (Uuid::parse(topic)) return std::unexpected(not_found(fmt::format("no topic {}", topic)));
      found = TROV_TRY(created_topic(conn, caller, pid, topic, "", true));
    }
    const db::TopicRow& row = *found;
    std::string name = body.name ? TROV_TRY(db::check_topic_name(*body.name)) : row.name;
    const bool deps = !body.after.empty() || !body.not_after.empty();
    // A body that sets only dependencies writes no TopicSaved record, while an empty body still
    // writes one with the current values, because deps is false then. A body with a name and an
    // after list writes both records.
    if (body.name || body.description || body.land_together || !deps) {
      codec::TopicSaved rec;
      rec.topic_id = row.id;
      rec.name = name;
      // The record carries every setting, so whatever the body leaves out is filled in from the
      // current row.
      rec.description = body.description.value_or(row.description);
      rec.land_together = body.land_together.value_or(row.land_together);
      rec.user_id = caller.user_id;
      rec.persona_id = caller.persona_id;
      rec.created_at = format_now_rfc3339();
      TROV_TRY(db::api(db::apply_log_record(conn, pid, codec::LogRecord(std::move(rec)))));
    }
    std::optional<json::Value> after_names;
    if (deps) {
      std::vector<Uuid> current = ids_of(TROV_TRY(db::topic_deps_after(conn, pid, row.id)));
      std::vector<Uuid> wanted = TROV_TRY(set_topic_deps(conn, access, row, body));
      // The lists are compared in order, so the same ids in another order count as a change, while
      // an identical list writes no record.
      if (wanted != current) {
        codec::TopicAfterSet rec;
        rec.topic_id = row.id;
        rec.after = wanted;
        rec.user_id = caller.user_id;
        rec.persona_id = caller.persona_id;
        rec.created_at = format_now_rfc3339();
        TROV_TRY(db::api(db::apply_log_record(conn, pid, codec::LogRecord(std::move(rec)))));
      }
      // Read back after the record is applied, so the event names the stored dependencies, even
      // when nothing changed.
      after_names = json::Value::array();
      for (const auto& d : TROV_TRY(db::topic_deps_after(conn, pid, row.id))) after_names->push(d.name);
    }
    // The row still holds the name from before the change, so the event gets a copy with the new
    // one.
    db::TopicRow named = row;
    named.name = name;
    TROV_TRY(topic_event(conn, caller, pid, "topic.set", named, std::move(after_names)));
    return row.id;
  }));
  // Looked up by id because the path text may be the old name by now.
  db::TopicRow found = TROV_TRY(find_topic(conn, access, id.to_string()));
  return topic_info(conn, caller, access, found);
}

db::ApiResult<TopicInfo> add_topic_attestation_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                  std::string_view topic, const AddTopicAttestation& body) {
  return attest_topic(conn, caller, project, topic, body);
}

}  // namespace trov::api
