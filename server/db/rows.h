#pragma once

// Small helpers over the SQL layer's statements for the db layer's loaders:
// one row into a typed value, every row into a list, a callback per row, and
// an existence test.

#include <string_view>
#include <vector>

#include "server/sql/conn.h"

namespace trov::db {

// The first row mapped; no row is DbError::QueryReturnedNoRows.
template <class T, class F>
sql::DbResult<T> query_row(sql::Conn& conn, std::string_view sql, sql::Params params, F&& mapper) {
  return sql::query_row(conn, sql, std::move(params),
                        [&](const sql::Row& r) -> sql::DbResult<T> { return mapper(r); });
}

// Every row mapped, in the statement's order; the first error ends the read.
template <class T, class F>
sql::DbResult<std::vector<T>> query_all(sql::Conn& conn, std::string_view sql, sql::Params params, F&& mapper) {
  auto st = TROV_TRY(conn.prepare(sql));
  auto rows = TROV_TRY(st.query_map(std::move(params), [&](const sql::Row& r) -> sql::DbResult<T> { return mapper(r); }));
  return rows.collect();
}

// Calls fn (a function of a Row giving DbResult<void>) for every row.
template <class F>
sql::DbResult<void> for_each_row(sql::Conn& conn, std::string_view sql, sql::Params params, F&& fn) {
  auto st = TROV_TRY(conn.prepare(sql));
  auto rows = TROV_TRY(st.query(std::move(params)));
  while (auto r = rows.advance()) {
    if (!*r) return std::unexpected(std::move(r->error()));
    TROV_TRY(fn(**r));
  }
  return {};
}

// Whether the statement gives at least one row.
inline sql::DbResult<bool> exists(sql::Conn& conn, std::string_view sql, sql::Params params) {
  auto st = TROV_TRY(conn.prepare(sql));
  return st.exists(std::move(params));
}

}  // namespace trov::db
