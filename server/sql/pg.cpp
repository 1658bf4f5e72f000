/*
 * Runs SQL written in the SQLite dialect on one PostgreSQL session. A statement first passes the
 * stop check, is then translated and prepared once per distinct text, has its values encoded for
 * the parameter types the server reports, and comes back as a binary result that pg_column_value
 * decodes. Transactions nest: level 1 is a real transaction and deeper levels are savepoints, to
 * be ended with the number begin() returned. Failures inside a transaction go through note_error,
 * which sets the failed flag that commit() reads and keeps the first retryable error for the
 * caller.
 */
#include "server/sql/pg.h"

#include "server/sql/libpq.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/utf8.h"
#include "server/sql/metrics.h"
#include "core/names.h"

namespace trov::sql {

// One instance for the whole process, built on first use; the counters in it are updated with
// relaxed atomics, so they order nothing else.
Metrics& metrics() {
  static Metrics m;
  return m;
}

namespace {

using Clock = std::chrono::steady_clock;

// Type OIDs of the PostgreSQL catalogue.
enum : unsigned {
  // The OIDs of built-in types are fixed in PostgreSQL, so they can be constants here instead of
  // being looked up in each database.
  BOOLOID = 16,
  BYTEAOID = 17,
  NAMEOID = 19,
  INT8OID = 20,
  INT2OID = 21,
  INT4OID = 23,
  TEXTOID = 25,
  OIDOID = 26,
  JSONOID = 114,
  FLOAT4OID = 700,
  FLOAT8OID = 701,
  UNKNOWNOID = 705,
  BPCHAROID = 1042,
  VARCHAROID = 1043,
  DATEOID = 1082,
  TIMEOID = 1083,
  TIMESTAMPOID = 1114,
  TIMESTAMPTZOID = 1184,
  NUMERICOID = 1700,
  UUIDOID = 2950,
  JSONBOID = 3802,
};

// Types whose binary form is simply the characters, so the same bytes serve in both directions
// without conversion.
bool is_text_type(unsigned oid) {
  return oid == TEXTOID || oid == VARCHAROID || oid == BPCHAROID || oid == NAMEOID || oid == UNKNOWNOID;
}

// Only words the error for an unsupported column; a type without an entry is shown by its number,
// such as "oid 600".
std::string type_name(unsigned oid) {
  switch (oid) {
    case OIDOID: return "oid";
    case JSONOID: return "json";
    case DATEOID: return "date";
    case TIMEOID: return "time";
    case TIMESTAMPOID: return "timestamp";
    case TIMESTAMPTZOID: return "timestamptz";
    case NUMERICOID: return "numeric";
    case UUIDOID: return "uuid";
    case JSONBOID: return "jsonb";
    case 1186: return "interval";
    case 18: return "char";
    case 869: return "inet";
    case 2249: return "record";
    case 1009: return "_text";
    case 1016: return "_int8";
    case 1007: return "_int4";
    default: return fmt::format("oid {}", oid);
  }
}

// Appends the value with its highest byte first, the order PostgreSQL's binary format uses: the
// int16_t 258 (0x0102) becomes the bytes 01 02. Shifting is done on the unsigned twin, so negative
// values keep their two's complement bits.
template <class T>
void put_be(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (int i = sizeof(T) - 1; i >= 0; --i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Reverse of put_be. It reads sizeof(T) bytes without a check, so the caller must have compared
// the length first.
template <class T>
T get_be(const char* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // The cast to unsigned char matters: where char is signed, a byte such as 0xFF would otherwise
  // widen to all ones and overwrite the higher bytes.
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | static_cast<unsigned char>(p[i]));
  return static_cast<T>(u);
}

// Rust's integer parse messages, which the encoding errors carry.
template <class T>
std::expected<T, std::string> parse_int_text(std::string_view text) {
  // White space around the number is dropped, so " 42 " is accepted, while a text of nothing but
  // spaces reports the empty-string error.
  std::string_view s = trim_white_space(text);
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool neg = s[0] == '-';
  std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  // std::from_chars takes a leading "-" but no "+", so the sign is cut off and only a minus is put
  // back: "+42" is parsed as "42", "-7" as "-7".
  std::string buf = neg ? "-" + std::string(digits) : std::string(digits);
  T v{};
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(std::string(neg ? "number too small to fit in target type"
                                           : "number too large to fit in target type"));
  return v;
}

// The fields are is_null, binary and bytes, in that order.
EncodedParam binary(std::string bytes) { return EncodedParam{false, true, std::move(bytes)}; }

// A text for a parameter of any other type: text types take the bytes as
// they are; other types get the text form, which the server parses.
std::expected<EncodedParam, std::string> as_text_param(std::string s, unsigned oid) {
  if (is_text_type(oid)) return binary(std::move(s));
  // libpq reads a text-format parameter up to its first NUL and ignores the length given, so such
  // a string would arrive cut short. Text types avoid this by going in binary format with their
  // length.
  if (s.find('\0') != std::string::npos) return std::unexpected(std::string("a text holding a NUL byte"));
  return EncodedParam{false, false, std::move(s)};
}

// A server error of a result, or the client's own text.
DbError result_error(pg_conn* conn, pg_result* res) {
  if (res) {
    const char* state = libpq().PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = libpq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (state && *state && primary) return DbError::postgres(state, primary);
    const char* m = libpq().PQresultErrorMessage(res);
    if (m && *m) return DbError::postgres_client(std::string(trim_white_space(m)));
  }
  const char* m = conn ? libpq().PQerrorMessage(conn) : "no connection to the server";
  std::string text(trim_white_space(m ? m : ""));
  return DbError::postgres_client(text.empty() ? "the connection to the server was lost" : text);
}

// Any other status counts as a failure, including the one libpq gives for an empty query string,
// so batch_execute("") returns an error.
bool result_ok(pg_result* res) {
  if (!res) return false;
  auto st = libpq().PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Counts one round trip and its time.
struct Counted {
  Clock::time_point start = Clock::now();
  // Counting in the destructor covers failed calls too. The callers open a small block around the
  // libpq call so that only the call itself is timed, not the error handling after it.
  ~Counted() {
    auto& m = metrics();
    m.statements.fetch_add(1, std::memory_order_relaxed);
    m.statements_us.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()),
        std::memory_order_relaxed);
  }
};

// Replaces libpq's default processor, which prints notices and warnings to stderr.
void ignore_notice(void*, const char*) {}

}  // namespace

std::string Location::display() const { return fmt::format("{}:{}", file, line); }

// Anything but digits after the optional "+" gives the fallback, so "-5" and "10s" both mean 120
// s, while "0" returns no value, meaning no limit.
std::optional<std::chrono::seconds> parse_tx_max(const char* value) {
  constexpr auto fallback = std::chrono::seconds(120);
  if (!value) return fallback;
  std::string_view s = trim_white_space(value);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  for (char c : s)
    if (c < '0' || c > '9') return fallback;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The bound is the largest number of whole seconds (9223372036) that still fits a signed 64-bit
  // count of nanoseconds, the unit StopSettings holds the limit in.
  if (ec != std::errc() || n > uint64_t(std::numeric_limits<int64_t>::max() / 1000000000)) return fallback;
  if (n == 0) return std::nullopt;
  return std::chrono::seconds(n);
}

// The static is set on the first call, so a later change of the environment variable has no effect
// in this process.
std::optional<std::chrono::seconds> tx_max() {
  static const std::optional<std::chrono::seconds> v = parse_tx_max(std::getenv("TROV_TX_MAX_SECS"));
  return v;
}

// Copies of a PgResult share the one libpq result, which is cleared when the last copy goes. A
// null result is accepted, and raw() then returns null.
PgResult::PgResult(pg_result* r) : res_(r, [](pg_result* p) { libpq().PQclear(p); }) {}
int PgResult::rows() const { return res_ ? libpq().PQntuples(res_.get()) : 0; }

// ---------------------------------------------------------------- translation

Translated translate_for_postgres(std::string_view in) {
  Translated out;
  out.text.reserve(in.size() + 8);
  uint64_t counter = 0;
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    // Quoted literals and identifiers are copied whole, so a ? or LIKE inside them stays as it is.
    // A doubled quote needs no special case: 'it''s' is read as two literals side by side and
    // comes out unchanged. Without a closing quote the rest of the text is copied.
    if (c == '\'' || c == '"') {
      size_t close = in.find(c, i + 1);
      size_t end = close == std::string_view::npos ? in.size() : close + 1;
      out.text.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '?') {
      size_t j = i + 1;
      while (j < in.size() && in[j] >= '0' && in[j] <= '9') ++j;
      uint64_t n;
      if (j == i + 1) {
        // A bare ? takes the number after the highest one used so far, as in SQLite: in "?5 ?" the
        // second parameter is number 6.
        n = ++counter;
      } else {
        n = 0;
        auto [p, ec] = std::from_chars(in.data() + i + 1, in.data() + j, n);
        // A number too large for 64 bits becomes 0, which run_prepared refuses, as it does a
        // written ?0.
        if (ec != std::errc()) n = 0;
        counter = std::max(counter, n);
      }
      // The position in the map, plus one, is the $ number; a linear search is enough for the few
      // parameters of a statement.
      size_t k = 0;
      while (k < out.map.size() && out.map[k] != n) ++k;
      if (k == out.map.size()) out.map.push_back(n);
      out.text += fmt::format("${}", k + 1);
      i = j;
      continue;
    }
    // SQLite's LIKE ignores ASCII case, which in PostgreSQL takes ILIKE. The characters on both
    // sides are checked so that only the whole word matches: "NOT LIKE" becomes "NOT ILIKE", while
    // "likely", "dislike" and an ILIKE already written are left alone.
    if ((c == 'L' || c == 'l') && (out.text.empty() || !word_char(out.text.back())) && i + 3 < in.size() + 0 &&
        lower(in[i + 1]) == 'i' && lower(in[i + 2]) == 'k' && lower(in[i + 3]) == 'e' &&
        (i + 4 == in.size() || !word_char(in[i + 4]))) {
      out.text += "ILIKE";
      i += 4;
      continue;
    }
    out.text.push_back(c);
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------- values

std::expected<EncodedParam, std::string> encode_param(const Value& v, unsigned oid) {
  switch (v.kind()) {
    case Value::Kind::Null: return EncodedParam{true, true, {}};
    case Value::Kind::Integer: {
      int64_t i = v.as_integer();
      std::string b;
      switch (oid) {
        case BOOLOID: return binary(std::string(1, i != 0 ? '\1' : '\0'));
        case INT2OID:
          // The range is checked before the narrowing cast, which would otherwise wrap without
          // notice: 40000 as an int16_t would be -25536.
          if (i < -32768 || i > 32767) return std::unexpected(std::string("out of range integral type conversion attempted"));
          put_be<int16_t>(b, static_cast<int16_t>(i));
          return binary(std::move(b));
        case INT4OID:
          if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
            return std::unexpected(std::string("out of range integral type conversion attempted"));
          put_be<int32_t>(b, static_cast<int32_t>(i));
          return binary(std::move(b));
        case INT8OID: put_be<int64_t>(b, i); return binary(std::move(b));
        case FLOAT4OID: put_be<uint32_t>(b, std::bit_cast<uint32_t>(static_cast<float>(i))); return binary(std::move(b));
        case FLOAT8OID: put_be<uint64_t>(b, std::bit_cast<uint64_t>(static_cast<double>(i))); return binary(std::move(b));
        default: return as_text_param(std::to_string(i), oid);
      }
    }
    case Value::Kind::Real: {
      double x = v.as_real();
      std::string b;
      switch (oid) {
        case INT8OID: {
          int64_t i;
          // Casting an out-of-range double or a NaN to an integer is undefined behaviour in C++,
          // so those are settled first: NaN gives 0 and values outside the range give the nearest
          // limit. The upper literal rounds to 2^63 as a double, hence >=. Everything else is cut
          // toward zero, so 2.9 gives 2 and -2.9 gives -2.
          if (std::isnan(x)) i = 0;
          else if (x >= 9223372036854775807.0) i = std::numeric_limits<int64_t>::max();
          else if (x <= -9223372036854775808.0) i = std::numeric_limits<int64_t>::min();
          else i = static_cast<int64_t>(x);
          put_be<int64_t>(b, i);
          return binary(std::move(b));
        }
        case FLOAT4OID: put_be<uint32_t>(b, std::bit_cast<uint32_t>(static_cast<float>(x))); return binary(std::move(b));
        case FLOAT8OID: put_be<uint64_t>(b, std::bit_cast<uint64_t>(x)); return binary(std::move(b));
        default: return as_text_param(plain_real_text(x), oid);
      }
    }
    case Value::Kind::Text: {
      const std::string& s = v.as_text();
      std::string b;
      switch (oid) {
        case BOOLOID: {
          // True is "1" or "true" in any letter case; setting bit 32 lower-cases an ASCII letter.
          // Every other text is false and not an error, including "t" and "yes".
          bool t = s == "1" || (s.size() == 4 && (s[0] | 32) == 't' && (s[1] | 32) == 'r' && (s[2] | 32) == 'u' &&
                                (s[3] | 32) == 'e');
          return binary(std::string(1, t ? '\1' : '\0'));
        }
        case BYTEAOID: return binary(s);
        case INT8OID: {
          auto n = parse_int_text<int64_t>(s);
          if (!n) return std::unexpected(n.error());
          put_be<int64_t>(b, *n);
          return binary(std::move(b));
        }
        case INT4OID: {
          auto n = parse_int_text<int32_t>(s);
          if (!n) return std::unexpected(n.error());
          put_be<int32_t>(b, *n);
          return binary(std::move(b));
        }
        default: return as_text_param(s, oid);
      }
    }
    case Value::Kind::Blob:
      if (oid == BYTEAOID) return binary(v.as_blob());
      // A parameter that isn't BYTEA gets the bytes as text, so this path does not preserve bytes
      // that aren't valid UTF-8.
      return as_text_param(lossy_utf8(v.as_blob()), oid);
  }
  return std::unexpected(std::string("unknown value"));
}

// Expects a result fetched in binary format, as run_prepared asks for. All integer types and
// booleans become integers, both float types become reals, and text must be valid UTF-8. The
// caller must pass a row below rows(); only the column is checked here.
DbResult<Value> pg_column_value(pg_result* res, int row, size_t column) {
  if (column >= static_cast<size_t>(libpq().PQnfields(res))) return std::unexpected(DbError::invalid_column_index(column));
  int c = static_cast<int>(column);
  unsigned oid = libpq().PQftype(res, c);
  bool supported = oid == BOOLOID || oid == BYTEAOID || oid == INT2OID || oid == INT4OID || oid == INT8OID ||
                   oid == FLOAT4OID || oid == FLOAT8OID || is_text_type(oid);
  // The type is checked before NULL, so a query selecting an unsupported type fails on its first
  // row read and not only once a row holds a value.
  if (!supported)
    return std::unexpected(DbError::conversion(
        column, fmt::format("column {} has Postgres type {}; cast it to BIGINT, TEXT or BYTEA", libpq().PQfname(res, c),
                            type_name(oid))));
  // libpq returns an empty string for a NULL, so it has to be told apart here, before the length
  // checks.
  if (libpq().PQgetisnull(res, row, c)) return Value();
  const char* p = libpq().PQgetvalue(res, row, c);
  size_t n = static_cast<size_t>(libpq().PQgetlength(res, row, c));
  // get_be reads a fixed number of bytes, so each fixed-size type has its length confirmed before
  // it is decoded.
  auto need = [&](size_t k) -> DbResult<void> {
    if (n != k) return std::unexpected(DbError::conversion(column, fmt::format("invalid buffer size: {} bytes", n)));
    return {};
  };
  switch (oid) {
    case BOOLOID: TROV_TRY(need(1)); return Value::integer(p[0] != 0 ? 1 : 0);
    case BYTEAOID: return Value::blob(Bytes(p, n));
    case INT2OID: TROV_TRY(need(2)); return Value::integer(get_be<int16_t>(p));
    case INT4OID: TROV_TRY(need(4)); return Value::integer(get_be<int32_t>(p));
    case INT8OID: TROV_TRY(need(8)); return Value::integer(get_be<int64_t>(p));
    case FLOAT4OID: TROV_TRY(need(4)); return Value::real(std::bit_cast<float>(get_be<uint32_t>(p)));
    case FLOAT8OID: TROV_TRY(need(8)); return Value::real(std::bit_cast<double>(get_be<uint64_t>(p)));
    default: {
      // Built from pointer and length, because a binary value may hold NUL bytes.
      std::string s(p, n);
      if (!is_utf8(s)) return std::unexpected(DbError::conversion(column, "invalid UTF-8 in a text column"));
      return Value::text(std::move(s));
    }
  }
}

// ---------------------------------------------------------------- the client

DbResult<std::unique_ptr<PgClient>> PgClient::connect(const std::vector<std::pair<std::string, std::string>>& params) {
  // These arrays hold pointers into params, which stay valid for the call, and libpq finds the end
  // of both by the null entry.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  TROV_TRY(load_libpq());
  // The final 0 keeps libpq from expanding a dbname value as a connection string of its own.
  pg_conn* conn = libpq().PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn) return std::unexpected(DbError::postgres_client("out of memory opening a connection"));
  if (libpq().PQstatus(conn) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message. A failed connection object must still be
    // finished, or its memory leaks.
    std::string m(trim_white_space(libpq().PQerrorMessage(conn)));
    libpq().PQfinish(conn);
    return std::unexpected(DbError::postgres_client(m.empty() ? "could not connect to the server" : m));
  }
  return std::make_unique<PgClient>(conn);
}

// Takes ownership of the connection, which the destructor finishes; conn must not be null.
PgClient::PgClient(pg_conn* conn) : conn_(conn) { libpq().PQsetNoticeProcessor(conn_, ignore_notice, nullptr); }

PgClient::~PgClient() {
  if (conn_) libpq().PQfinish(conn_);
}

bool PgClient::is_closed() const { return !conn_ || libpq().PQstatus(conn_) != CONNECTION_OK; }

// Outside a transaction nothing is recorded. Inside one, the first retryable error is kept, since
// the errors after it are usually just the server refusing statements in an aborted transaction.
// Call it before wrapping an error in another text, because it judges the original.
DbError PgClient::note_error(DbError e) {
  if (depth_ > 0) {
    failed_ = true;
    if (is_retryable_pg_error(e) && !retry_cause_) retry_cause_ = DbError::other(e.display());
  }
  return e;
}

// Lets a caller mark the open transaction as worth retrying for a reason of its own; outside a
// transaction, or when a cause is already there, it changes nothing.
bool PgClient::offer_retry_cause(std::string message) {
  if (depth_ == 0 || retry_cause_) return false;
  retry_cause_ = DbError::other(std::move(message));
  return true;
}

void PgClient::clear_stop() {
  stop_ = StopSettings{};
  stop_message_.reset();
}

// Sends text without parameters, which may hold several statements separated by semicolons. It
// leaves the bookkeeping alone, so callers pass the error to note_error where it should count, and
// it makes no stop check, so a stopped transaction can still be rolled back.
DbResult<void> PgClient::exec_control(const std::string& sql) {
  PgResult r(libpq().PQexec(conn_, sql.c_str()));
  if (!result_ok(r.raw())) return std::unexpected(result_error(conn_, r.raw()));
  return {};
}

// Returns the new level, which commit() or rollback() must be given. From depth 0 it starts the
// transaction as level 1; a second call sends "SAVEPOINT sp2" and returns 2.
DbResult<uint64_t> PgClient::begin() {
  if (depth_ == 0) {
    DbResult<void> r;
    {
      Counted counted;
      r = exec_control("BEGIN ISOLATION LEVEL SERIALIZABLE");
    }
    if (!r) return std::unexpected(note_error(std::move(r).error()));
    // The state of the previous transaction is cleared only once BEGIN has succeeded. Until then
    // its retry cause and stop message remain readable.
    failed_ = false;
    retry_cause_.reset();
    begun_at_ = Clock::now();
    serializable_ = true;
    stop_message_.reset();
    depth_ = 1;
    return depth_;
  }
  if (auto r = exec_control(fmt::format("SAVEPOINT sp{}", depth_ + 1)); !r)
    return std::unexpected(note_error(std::move(r).error()));
  return ++depth_;
}

DbResult<void> PgClient::commit(uint64_t level) {
  // Levels must be committed innermost first: with depth 3 open, commit(2) is refused and nothing
  // is sent.
  if (level != depth_)
    return std::unexpected(
        DbError::other(fmt::format("transaction level {} ended out of order (open: {})", level, depth_)));
  // After a failed statement the level is rolled back and the commit reports an error, so a caller
  // that ignored the failure can't take the work as saved. If the rollback itself fails, its error
  // is returned instead.
  if (failed_) {
    TROV_TRY(rollback(level));
    return std::unexpected(DbError::other("a statement in this transaction failed; it was rolled back"));
  }
  // Lowered before the server answers, so the level counts as closed even when the COMMIT fails.
  depth_ = level - 1;
  PgResult r(libpq().PQexec(conn_, level == 1 ? "COMMIT" : fmt::format("RELEASE SAVEPOINT sp{}", level).c_str()));
  if (!result_ok(r.raw())) {
    DbError e = result_error(conn_, r.raw());
    // Set directly and not through note_error, which would record nothing at depth 0. A
    // serialization failure can show up as late as COMMIT, so this is a place where retrying
    // matters.
    if (is_retryable_pg_error(e)) retry_cause_ = DbError::other(e.display());
    return std::unexpected(std::move(e));
  }
  // A COMMIT of a transaction the server had already aborted answers ROLLBACK.
  if (level == 1 && std::string_view(libpq().PQcmdStatus(r.raw())) == "ROLLBACK")
    return std::unexpected(DbError::other("the server rolled the transaction back instead of committing it"));
  return {};
}

DbResult<void> PgClient::rollback(uint64_t level) {
  // Rolling back a level that is no longer open does nothing and succeeds, so cleanup code may
  // call this after a commit() that already closed the level.
  if (level == 0 || level > depth_) return {};
  if (level == 1) {
    auto r = exec_control("ROLLBACK");
    // The level is closed here whether or not the server answered.
    depth_ = 0;
    failed_ = false;
    return r;
  }
  // ROLLBACK TO undoes the work but keeps the savepoint, so RELEASE removes it as well. Savepoints
  // above it go too: rollback(2) at depth 4 leaves depth 1.
  auto r = exec_control(fmt::format("ROLLBACK TO SAVEPOINT sp{0}; RELEASE SAVEPOINT sp{0}", level));
  depth_ = level - 1;
  // A successful return to the savepoint makes the outer transaction usable again; if it failed,
  // the flag stays up and the outer commit() rolls back too.
  if (r) failed_ = false;
  return r;
}

void PgClient::rollback_if_open() {
  if (depth_ == 0) return;
  (void)exec_control("ROLLBACK");
  depth_ = 0;
  failed_ = false;
}

// Runs before each statement, so a transaction is stopped between statements and one already
// running is not interrupted. It sends nothing itself: it raises the failed flag and returns an
// error, and the open level is undone by the rollback() that follows.
DbResult<void> PgClient::check_stop() {
  if (depth_ == 0) return {};
  // Once stopped, each further statement gets the same message, without logging or counting the
  // stop again.
  if (stop_message_) return std::unexpected(DbError::other(*stop_message_));
  auto elapsed = begun_at_ ? Clock::now() - *begun_at_ : Clock::duration::zero();
  std::string message;
  // A departed client stops a transaction at any isolation level, while the time limit holds only
  // for SERIALIZABLE ones. Running for exactly the limit is still allowed.
  if (stop_.gone && stop_.gone->load()) {
    message = GONE_MESSAGE;
  } else if (!stop_.time_limit || !serializable_ || elapsed <= *stop_.time_limit) {
    return {};
  } else {
    message = fmt::format(
        "this transaction ran for more than {} s and was rolled back, so it would not hold up everyone else's "
        "(TROV_TX_MAX_SECS)",
        std::chrono::duration_cast<std::chrono::seconds>(*stop_.time_limit).count());
  }
  spdlog::warn("[trov_server::sql::pg] stopped a transaction: {} at={} seconds={} serializable={}", message,
               stop_.caller_location ? stop_.caller_location->display() : "",
               std::chrono::duration<double>(elapsed).count(), serializable_);
  metrics().stopped.fetch_add(1, std::memory_order_relaxed);
  failed_ = true;
  // A stop isn't something to retry, so an earlier retryable error must not make it look like one.
  retry_cause_.reset();
  stop_message_ = message;
  return std::unexpected(DbError::other(std::move(message)));
}

DbResult<void> PgClient::set_isolation(bool repeatable_read) {
  // PostgreSQL accepts this only before the first query of a transaction, so it belongs right
  // after begin().
  TROV_TRY(check_stop());
  DbResult<void> r;
  {
    Counted counted;
    r = exec_control(repeatable_read ? "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"
                                     : "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
  }
  if (!r) return std::unexpected(note_error(std::move(r).error()));
  // From here on check_stop no longer applies the time limit to this transaction.
  if (depth_ > 0) serializable_ = false;
  return {};
}

// The text skips translate_for_postgres, so it must already be in PostgreSQL's dialect. Rows it
// produces are dropped.
DbResult<void> PgClient::batch_execute(std::string_view sql) {
  TROV_TRY(check_stop());
  DbResult<void> r;
  {
    Counted counted;
    r = exec_control(std::string(sql));
  }
  if (!r) return std::unexpected(note_error(std::move(r).error()));
  return {};
}

// A cached text costs no round trip. PostgreSQL keeps prepared statements across a rollback, so
// entries stay valid when the transaction that made them is undone.
DbResult<std::shared_ptr<const PgClient::Prepared>> PgClient::prepare(std::string_view sql) {
  if (auto it = statements_.find(std::string(sql)); it != statements_.end()) return it->second;
  Translated t = translate_for_postgres(sql);
  if (statements_.size() > 2000) {
    // Emptying the cache also frees the statements on the server.
    if (auto r = exec_control("DEALLOCATE ALL"); !r) return std::unexpected(note_error(std::move(r).error()));
    statements_.clear();
  }
  auto prepared = std::make_shared<Prepared>();
  // The counter never goes back, not even after the cache is emptied, so a new name can't clash
  // with one the server still has.
  prepared->name = fmt::format("trov_{}", next_statement_++);
  prepared->map = t.map;
  DbError failure = DbError::no_rows();
  bool ok = false;
  {
    Counted counted;
    // No parameter types are given, so the server infers them from the statement; the describe
    // call below fetches them in $ order, which is also the order of the map.
    PgResult r(libpq().PQprepare(conn_, prepared->name.c_str(), t.text.c_str(), 0, nullptr));
    if (result_ok(r.raw())) {
      PgResult d(libpq().PQdescribePrepared(conn_, prepared->name.c_str()));
      if (result_ok(d.raw())) {
        int n = libpq().PQnparams(d.raw());
        for (int k = 0; k < n; ++k) prepared->param_types.push_back(libpq().PQparamtype(d.raw(), k));
        ok = true;
      } else {
        failure = result_error(conn_, d.raw());
      }
    } else {
      failure = result_error(conn_, r.raw());
    }
  }
  if (!ok) {
    // Recorded before the statement text is added, because the wrapped error no longer carries the
    // server's code.
    DbError e = note_error(std::move(failure));
    return std::unexpected(DbError::other(fmt::format("{} (in: {})", e.display(), collapse_white_space(t.text))));
  }
  std::shared_ptr<const Prepared> p = std::move(prepared);
  statements_.emplace(std::string(sql), p);
  return p;
}

// Sends one entry per $ number, picked from values through the map. With the map {2, 1}, $1 gets
// values[1] and $2 gets values[0]. Values that the statement doesn't mention are ignored.
DbResult<PgResult> PgClient::run_prepared(std::string_view sql, std::span<const Value> values) {
  TROV_TRY(check_stop());
  auto prepared = TROV_TRY(prepare(sql));
  std::vector<EncodedParam> params;
  params.reserve(prepared->map.size());
  for (size_t k = 0; k < prepared->map.size(); ++k) {
    uint64_t n = prepared->map[k];
    if (n == 0 || n > values.size())
      return std::unexpected(
          DbError::other(fmt::format("the statement uses parameter {}; {} were given", n, values.size())));
    unsigned oid = k < prepared->param_types.size() ? prepared->param_types[k] : 0;
    auto enc = encode_param(values[n - 1], oid);
    // Counts as a failed statement although nothing was sent, so an open transaction will not
    // commit. The number in the message is the $ number less one.
    if (!enc)
      return std::unexpected(
          note_error(DbError::postgres_client(fmt::format("error serializing parameter {}: {}", k, enc.error()))));
    params.push_back(std::move(*enc));
  }
  // These point into the strings of params, so params must not change until the call returns. An
  // empty string still has a non-null pointer and so isn't taken for NULL.
  std::vector<const char*> ptrs;
  std::vector<int> lengths, formats;
  for (const auto& p : params) {
    ptrs.push_back(p.is_null ? nullptr : p.bytes.c_str());
    lengths.push_back(static_cast<int>(p.bytes.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  PgResult r;
  {
    Counted counted;
    // The last argument asks for every column in binary format, which pg_column_value relies on.
    r = PgResult(libpq().PQexecPrepared(conn_, prepared->name.c_str(), static_cast<int>(params.size()), ptrs.data(),
                                lengths.data(), formats.data(), 1));
  }
  if (!result_ok(r.raw())) return std::unexpected(note_error(result_error(conn_, r.raw())));
  return r;
}

DbResult<PgResult> PgClient::query(std::string_view sql, std::span<const Value> values) {
  return run_prepared(sql, values);
}

// Returns the row count of the server's command tag. Statements without one, such as CREATE TABLE,
// give an empty string and so 0.
DbResult<uint64_t> PgClient::execute(std::string_view sql, std::span<const Value> values) {
  auto r = TROV_TRY(run_prepared(sql, values));
  const char* n = libpq().PQcmdTuples(r.raw());
  uint64_t count = 0;
  if (n && *n) std::from_chars(n, n + std::strlen(n), count);
  return count;
}

}  // namespace trov::sql
