#pragma once

// Small helpers of the store's SQL: database results as store results, and
// the placeholder lists of IN clauses.

#include <fmt/format.h>

#include <string>

#include "server/sql/error.h"
#include "server/store/conn_store.h"

namespace trov::store {

template <class T>
CoreResult<T> core(sql::DbResult<T> r) {
  if (!r) return std::unexpected(packs::from_db_error(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// "?{first}, ?{first+1}, ..." with n placeholders.
inline std::string placeholders(size_t first, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{}?{}", i ? ", " : "", first + i);
  return s;
}

}  // namespace trov::store
