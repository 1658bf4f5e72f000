/*
 * Loads libpq at run time into a table of function pointers, held by one process-wide object that
 * load_libpq() fills and libpq() reads.
 */
#include "server/sql/libpq.h"

namespace trov::sql {

namespace {

platform::OnceLoaded<LibPq, DbError> loaded(kLibPqName, open_libpq);

}  // namespace

DbResult<LibPq> open_libpq(const std::string& soname) {
  auto t = platform::load_functions<LibPq>(
      soname, [](platform::SharedLibrary& lib, LibPq& t) { return TROV_LIBPQ_FUNCTIONS(TROV_TAKE_FUNCTION) true; });
  // Without a SQLSTATE, this failure is not retryable.
  if (!t) return std::unexpected(DbError::postgres_client(std::move(t.error())));
  return *t;
}

DbResult<const LibPq*> load_libpq() { return loaded.get(); }

const LibPq& libpq() { return loaded.table(); }

}  // namespace trov::sql
