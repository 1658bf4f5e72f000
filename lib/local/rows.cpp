/*
 * Checks a column's type before reading it, because SQLite would otherwise convert the value
 * silently, and turns a mismatch into an error naming the column and both types.
 */
#include "lib/local/rows.h"

#include <fmt/format.h>

#include "core/expected.h"

namespace trov::local {

namespace {

client::Error wrong_type(int index, const char* want, sqlite::ColumnType got) {
  // Indexed by SQLite's type codes, 1 for an integer to 5 for NULL; slot 0 is a filler, and a code
  // outside 1 to 5 prints "?".
  const char* names[] = {"", "an integer", "a real number", "text", "bytes", "NULL"};
  int g = static_cast<int>(got);
  return client::Error::store(
      fmt::format("column {} of a local store row is {}, not {}", index, g >= 1 && g <= 5 ? names[g] : "?", want));
}

}  // namespace

client::Result<std::string> text_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != sqlite::ColumnType::Text)
    return std::unexpected(wrong_type(index, "text", st.column_type(index)));
  return std::string(st.column_text(index));
}

client::Result<Hash> hash_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != sqlite::ColumnType::Blob)
    return std::unexpected(wrong_type(index, "bytes", st.column_type(index)));
  // Being a blob is not enough: from_slice can still refuse the bytes, and its error is passed on.
  auto h = hash::from_slice(st.column_blob(index));
  if (!h) return std::unexpected(client::Error(std::move(h).error()));
  return *h;
}

client::Result<int64_t> int_column(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != sqlite::ColumnType::Integer)
    return std::unexpected(wrong_type(index, "an integer", st.column_type(index)));
  return st.column_int(index);
}

}  // namespace trov::local
