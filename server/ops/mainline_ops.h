#pragma once

// The reads of a project's mainline that the content routes answer: the tip,
// the files of a revision, the changed files between two revisions, the log
// (plain, or a search that pages and counts) and the blame of one file. Each
// is one operation body for sql::run_blocking: it resolves the project for
// the caller at the read role first, writes nothing, and answers with the
// API's records or an ApiError, so the runner may start it again at any time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/content.h"
#include "api/mainline.h"
#include "api/queries.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"
#include "server/sql/db.h"

namespace trov::mainline_ops {

using db::ApiResult;
using db::Caller;

// The newest revision.
ApiResult<api::Tip> read_tip(sql::Conn& conn, const Caller& caller, std::string_view project);

// Every file of a revision (the tip without `seq`), limited to the `view`
// paths and what lies below them, in path order.
ApiResult<api::TreeListing> read_tree(sql::Conn& conn, const Caller& caller, std::string_view project,
                                      const api::TreeQuery& query);
inline constexpr auto& list_tree = read_tree;

// The files that differ between `from` and `to` (the tip without it), in
// tree order: each directory's names in byte order, a path's own change
// before the changes below it. Graph ids count.
ApiResult<api::TreeDiff> read_diff(sql::Conn& conn, const Caller& caller, std::string_view project,
                                   const api::DiffQuery& query);
inline constexpr auto& tree_diff = read_diff;

// A log answer: the entries, newest first, and the response headers that go
// with them ("x-total-count" in search mode, none in plain mode).
struct LogAnswer {
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<api::LogEntry> entries;
};

// Plain mode with `seq`, or without any of q, who, since, until and page;
// search mode otherwise.
ApiResult<LogAnswer> read_log(sql::Conn& conn, const Caller& caller, std::string_view project,
                              const api::LogQuery& query, const sql::StopContext& stop = {});

// One line per line of the file at the revision (the tip without `seq`).
ApiResult<std::vector<api::BlameLine>> read_blame(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                  const api::BlameQuery& query, const sql::StopContext& stop = {});
inline constexpr auto& blame = read_blame;

// The most entries a log answer holds, and how many without a limit.
inline constexpr uint64_t kLogLimitMax = 1000;
inline constexpr uint64_t kLogLimitDefault = 50;

}  // namespace trov::mainline_ops
