#include "server/sql/libpq.h"

#include <mutex>
#include <optional>

namespace trov::sql {

namespace {

std::optional<DbResult<LibPq>> loaded;

}  // namespace

DbResult<LibPq> open_libpq(const std::string& soname) {
  auto t = platform::load_functions<LibPq>(
      soname, [](platform::SharedLibrary& lib, LibPq& t) { return TROV_LIBPQ_FUNCTIONS(TROV_TAKE_FUNCTION) true; });
  if (!t) return std::unexpected(DbError::postgres_client(std::move(t.error())));
  return *t;
}

DbResult<const LibPq*> load_libpq() {
  static std::once_flag once;
  std::call_once(once, [] { loaded = open_libpq(kLibPqName); });
  if (!*loaded) return std::unexpected(loaded->error());
  return &**loaded;
}

const LibPq& libpq() { return **loaded; }

}  // namespace trov::sql
