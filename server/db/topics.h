#pragma once

// Topics and their dependencies: the topic row, names, creation, resolving
// what a user typed, a topic's changesets in flight, and the reachability
// test that keeps the dependency graph free of cycles. The newest mainline
// revision and the tree of a revision.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/log_record.h"
#include "core/uuid.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::db {

struct TopicRow {
  Uuid id;
  std::string name;
  std::string description;
  bool land_together = true;
  std::string created_at;
};

struct TopicDep {
  Uuid id;
  std::string name;
  std::vector<Uuid> in_flight;
};

sql::DbResult<TopicRow> decode_row_topic(const sql::Row& r);

ApiResult<std::string> check_topic_name(std::string_view text);
ApiResult<TopicRow> create_topic(sql::Conn& conn, int64_t project_id, const Caller& caller, std::string_view name,
                                 std::string_view description, bool land_together);
ApiResult<std::optional<Uuid>> topic_by_name_or_create(sql::Conn& conn, int64_t project_id, const Caller& caller,
                                                       std::string_view text);
ApiResult<std::optional<TopicRow>> resolve_topic(sql::Conn& conn, int64_t project_id, std::string_view text);
// A failing statement counts as false (and leaves the transaction usable).
bool topic_has_open_changesets(sql::Conn& conn, const Uuid& topic);
ApiResult<std::vector<Uuid>> topic_changeset_ids(sql::Conn& conn, int64_t project_id, const Uuid& topic);
ApiResult<std::vector<TopicDep>> topic_deps_with_changesets(sql::Conn& conn, int64_t project_id,
                                                            std::string_view statement, const Uuid& topic);
ApiResult<std::vector<TopicDep>> topic_deps_after(sql::Conn& conn, int64_t project_id, const Uuid& topic);
ApiResult<std::vector<TopicDep>> topic_deps_before(sql::Conn& conn, int64_t project_id, const Uuid& topic);
// Whether `to` is reachable from `from` through "comes after" links.
ApiResult<bool> topic_comes_after(sql::Conn& conn, int64_t project_id, const Uuid& from, const Uuid& to);

// The journal's single writer of log records; the landing engine installs
// it. Until then a topic creation is written straight into its table.
using ApplyLogRecordFn = std::function<sql::DbResult<void>(sql::Conn&, int64_t project_id, const codec::LogRecord&)>;
void set_apply_log_record(ApplyLogRecordFn fn);
sql::DbResult<void> apply_log_record(sql::Conn& conn, int64_t project_id, const codec::LogRecord& record);

// ------------------------------------------------------------ mainline

struct Tip {
  int64_t seq = 0;
  Hash tree;
  std::string created_at;
};

sql::DbResult<Tip> decode_row_tip(const sql::Row& r);
sql::DbResult<Tip> mainline_tip(sql::Conn& conn, int64_t project_id);
ApiResult<Hash> mainline_tree_at(sql::Conn& conn, int64_t project_id, int64_t seq);

}  // namespace trov::db
