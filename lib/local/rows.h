#pragma once

// Reading the rows of the local store's listings: each column of the current
// row copied out as an owned value of the type the listing expects. A value
// of another type (NULL, a number or bytes where text is expected) is a
// Store error that ends the whole read; the caller keeps nothing of it.

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/sqlite.h"
#include "lib/error.h"

namespace trov::local {

client::Result<std::string> text_column(const sqlite::Statement& st, int index);
client::Result<Hash> hash_column(const sqlite::Statement& st, int index);
client::Result<int64_t> int_column(const sqlite::Statement& st, int index);

}  // namespace trov::local
