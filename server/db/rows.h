#pragma once

// Small helpers over the SQL layer's statements for the db layer's loaders:
// a callback per row, a row that may be missing, and an existence test.

#include <optional>
#include <string_view>
#include <vector>

#include "server/sql/conn.h"

namespace trov::db {

// sql::query_all with the record type named, for mappers whose result only
// converts to DbResult<T> (a decoder of a wider row, a braced record).
template <class T, class F>
sql::DbResult<std::vector<T>> query_all(sql::Conn& conn, std::string_view sql, sql::Params params, F&& mapper) {
  return sql::query_all(conn, sql, std::move(params),
                        [&](const sql::Row& r) -> sql::DbResult<T> { return mapper(r); });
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

// A one-row result where a missing row is a normal outcome: none.
template <class T>
sql::DbResult<std::optional<T>> optional_row(sql::DbResult<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().kind() == sql::DbError::Kind::QueryReturnedNoRows) return std::optional<T>();
  return std::unexpected(std::move(r).error());
}

// Whether the statement gives at least one row.
inline sql::DbResult<bool> exists(sql::Conn& conn, std::string_view sql, sql::Params params) {
  auto st = TROV_TRY(conn.prepare(sql));
  return st.exists(std::move(params));
}

}  // namespace trov::db
