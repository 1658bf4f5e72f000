#pragma once

// The body of an object row whose content may live in the external blob
// store (objects.ext = 1).

#include <cstdint>
#include <functional>

#include "core/bytes.h"
#include "core/hash.h"
#include "server/sql/error.h"

namespace trov::db {

// Reads an object's body from the process-wide blob store; installed by the
// blob-store layer when the server runs with --blobs.
using BlobReadFn = std::function<sql::DbResult<Bytes>(int64_t project_id, const Hash& hash)>;
void set_blob_reader(BlobReadFn fn);

// The stored data when ext is 0; otherwise the blob store's answer, or
// "this blob is in an external blob store, but the server was started
// without --blobs" when there is none.
sql::DbResult<Bytes> no_blob_store_error(int64_t project_id, const Hash& hash, Bytes data, bool ext);

}  // namespace trov::db
