/*
 * Returns an object's body from its row or, for external content, through a reader shared by the
 * whole process.
 */
#include "server/db/blobs.h"

#include <mutex>

namespace trov::db {

namespace {
std::mutex reader_mutex;
BlobReadFn reader;
}  // namespace

void set_blob_reader(BlobReadFn fn) {
  std::lock_guard lock(reader_mutex);
  reader = std::move(fn);
}

sql::DbResult<Bytes> no_blob_store_error(int64_t project_id, const Hash& hash, Bytes data, bool ext) {
  if (!ext) return data;
  BlobReadFn read;
  {
    // The reader is copied under the lock and called after its release, so a slow read holds up no
    // other caller.
    std::lock_guard lock(reader_mutex);
    read = reader;
  }
  if (!read)
    return std::unexpected(
        sql::DbError::other("this blob is in an external blob store, but the server was started without --blobs"));
  return read(project_id, hash);
}

}  // namespace trov::db
