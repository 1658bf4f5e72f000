/*
 * Pins down how values pass between C++ and the two databases, and the exact wording of the errors
 * on the way. The first tests cover reading a Value as a C++ type and building parameter lists.
 * For PostgreSQL, translate_for_postgres renumbers the placeholders and encode_param turns a Value
 * into bytes for the declared type. The two directions differ in strictness: reading Real(1.5) as
 * an integer fails, while encoding a real for an integer column cuts it. The last tests cover the
 * internal answer and which errors may be retried.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/sql/internal_error.h"
#include "server/sql/pg.h"
#include "server/sql/value.h"

namespace trov::sql {
namespace {

// Folds a result into one string, so a conversion that wrongly succeeds shows up as "ok" instead
// of having its missing error read.
std::string err(const ConvResult<int64_t>& r) { return r ? "ok" : r.error(); }

TEST(Values, ConversionsFollowTheirRules) {
  EXPECT_EQ(*i64_from_value(Value::text(" -42 ")), -42);
  EXPECT_EQ(*i64_from_value(Value::text("+7")), 7);
  EXPECT_EQ(*i64_from_value(Value::text("\u00a042\u3000")), 42) << "Unicode white space is trimmed";
  EXPECT_EQ(err(i64_from_value(Value::text("4x"))), "4x is not an integer");
  EXPECT_EQ(err(i64_from_value(Value::text(""))), " is not an integer");
  EXPECT_EQ(err(i64_from_value(Value::text("-"))), "- is not an integer");
  // A number too large for 64 bits gets the same message as malformed text.
  EXPECT_EQ(err(i64_from_value(Value::text("99999999999999999999"))), "99999999999999999999 is not an integer");
  // The smallest value has no positive counterpart in int64_t, so parsing the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(*i64_from_value(Value::text("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(err(i64_from_value(Value::real(1.5))), "expected an integer, found Real(1.5)");
  EXPECT_EQ(err(i64_from_value(Value())), "expected an integer, found Null");

  EXPECT_EQ(u8_from_value(Value::integer(256)).error(), "256 is out of range for u8");
  EXPECT_EQ(u8_from_value(Value::integer(-1)).error(), "-1 is out of range for u8");
  // Text outside the target's range is reported as not an integer, unlike the integer 256 above,
  // which is named as out of range for u8.
  EXPECT_EQ(u8_from_value(Value::text("300")).error(), "300 is not an integer");
  EXPECT_EQ(u8_from_value(Value::text("-3")).error(), "-3 is not an integer") << "no sign for unsigned targets";
  EXPECT_EQ(*u32_from_value(Value::integer(4294967295)), 4294967295u);
  EXPECT_EQ(u32_from_value(Value::integer(4294967296)).error(), "4294967296 is out of range for u32");
  EXPECT_EQ(u64_from_value(Value::integer(-1)).error(), "-1 is out of range for u64");

  EXPECT_EQ(*string_from_value(Value::integer(-5)), "-5");
  // A whole real loses its fraction here, while debug keeps it: 1.0 reads as "1", but 2 is shown
  // as Real(2.0).
  EXPECT_EQ(*string_from_value(Value::real(1.0)), "1");
  EXPECT_EQ(*string_from_value(Value::real(1e21)), "1000000000000000000000") << "never in exponent form";
  EXPECT_EQ(*string_from_value(Value::blob("abc")), "abc");
  // The byte 0xff cannot occur in UTF-8, so the blob is refused as text rather than altered.
  EXPECT_EQ(string_from_value(Value::blob("\xff")).error(), "a blob that is not UTF-8");
  EXPECT_EQ(string_from_value(Value()).error(), "expected text, found NULL");
  EXPECT_EQ(blob_from_value(Value::integer(3)).error(), "expected a blob, found Integer(3)");
  EXPECT_EQ(*blob_from_value(Value::text("t")), "t");
}

TEST(Values, DebugForms) {
  EXPECT_EQ(Value().debug(), "Null");
  EXPECT_EQ(Value::integer(42).debug(), "Integer(42)");
  EXPECT_EQ(Value::real(2).debug(), "Real(2.0)");
  EXPECT_EQ(Value::real(1.5).debug(), "Real(1.5)");
  EXPECT_EQ(Value::text("a\"b\\\n").debug(), "Text(\"a\\\"b\\\\\\n\")");
  // Bytes are listed as unsigned decimals, so 0xff gives 255 and not -1.
  EXPECT_EQ(Value::blob(Bytes("\x01\x02\xff", 3)).debug(), "Blob([1, 2, 255])");
}

TEST(Values, ParameterForms) {
  std::optional<int64_t> none;
  std::optional<std::string> who = "ann";
  // A bool is stored as the integer 1 and an empty optional as Null. The literal "text" has to
  // stay text, although C++ would also let a pointer convert to bool.
  Params p{int64_t(1), 7u, true, "text", std::string("owned"), std::string_view("view"), none, who, blob("b")};
  EXPECT_EQ(p.values(), (std::vector<Value>{Value::integer(1), Value::integer(7), Value::integer(1),
                                           Value::text("text"), Value::text("owned"), Value::text("view"), Value(),
                                           Value::text("ann"), Value::blob("b")}));
  EXPECT_EQ(Params(5).values(), std::vector<Value>{Value::integer(5)});
  // A vector spreads into one parameter per element.
  EXPECT_EQ(Params(std::vector<std::string>{"a", "b"}).values(),
            (std::vector<Value>{Value::text("a"), Value::text("b")}));
  EXPECT_TRUE(Params().values().empty());
}

TEST(Postgres, TranslatesPlaceholdersAndLike) {
  struct Case {
    const char* in;
    const char* out;
    // Entry i holds the original number of the parameter that $(i+1) takes. For "x = ?3 AND y =
    // ?1" the map is {3, 1}: $1 takes ?3 and $2 takes ?1. A repeated number reuses its entry, and
    // a bare ? after ?5 counts on as 6.
    std::vector<uint64_t> map;
  } cases[] = {
      {"SELECT ?1 WHERE a LIKE ?2 OR b = ?1", "SELECT $1 WHERE a ILIKE $2 OR b = $1", {1, 2}},
      {"x = ?3 AND y = ?1", "x = $1 AND y = $2", {3, 1}},
      {"VALUES (?, ?, ?5, ?)", "VALUES ($1, $2, $3, $4)", {1, 2, 5, 6}},
      {"SELECT '?1 LIKE', \"like?\" FROM t", "SELECT '?1 LIKE', \"like?\" FROM t", {}},
      {"a NOT LIKE ?1", "a NOT ILIKE $1", {1}},
      {"ILIKE UNLIKELY LIKELY like_count xlike like", "ILIKE UNLIKELY LIKELY like_count xlike ILIKE", {}},
      {"?0", "$1", {0}},
      {"it''s ?1", "it''s $1", {1}},
      {"'open ?1", "'open ?1", {}},
  };
  // LIKE is replaced only as a whole word, in either case, because PostgreSQL's own LIKE is
  // case-sensitive. Quoted text is copied untouched, even when the quote is never closed, whereas
  // the doubled quote in it''s opens and closes at once, so the ?1 after it is translated.
  for (const auto& c : cases) {
    Translated t = translate_for_postgres(c.in);
    EXPECT_EQ(t.text, c.out) << c.in;
    EXPECT_EQ(t.map, c.map) << c.in;
  }
}

TEST(Postgres, EncodesParametersForTheDeclaredType) {
  // The fixed type OIDs PostgreSQL gives its built-in types.
  enum : unsigned { BOOL = 16, BYTEA = 17, INT8 = 20, INT2 = 21, INT4 = 23, TEXT = 25, FLOAT8 = 701, NUMERIC = 1700 };
  // Returns the message in place of the bytes on failure, so good and bad cases compare the same
  // way.
  auto bytes = [](const Value& v, unsigned oid) {
    auto e = encode_param(v, oid);
    return e ? e->bytes : "error: " + e.error();
  };
  // PostgreSQL's binary integers are big-endian: 42 becomes seven zero bytes and then 0x2a. The
  // cast to unsigned makes the shift well defined for negative numbers.
  auto be64 = [](int64_t i) {
    std::string s;
    for (int k = 7; k >= 0; --k) s.push_back(static_cast<char>((uint64_t(i) >> (8 * k)) & 0xff));
    return s;
  };
  // The largest INT2 is 32767, so 32768 is refused instead of wrapping round to -32768.
  EXPECT_EQ(bytes(Value::integer(32768), INT2), "error: out of range integral type conversion attempted");
  EXPECT_EQ(bytes(Value::integer(-32768), INT2), std::string("\x80\x00", 2));
  EXPECT_EQ(bytes(Value::text(" 42 "), INT8), be64(42));
  EXPECT_EQ(bytes(Value::text(""), INT8), "error: cannot parse integer from empty string");
  // Text is trimmed before parsing, so blanks alone count as empty; a lone sign is a different
  // error.
  EXPECT_EQ(bytes(Value::text("   "), INT8), "error: cannot parse integer from empty string");
  EXPECT_EQ(bytes(Value::text("+"), INT8), "error: invalid digit found in string");
  EXPECT_EQ(bytes(Value::text("99999999999999999999"), INT8), "error: number too large to fit in target type");
  // This number would fit INT8, so the range checked is that of the declared type.
  EXPECT_EQ(bytes(Value::text("-99999999999"), INT4), "error: number too small to fit in target type");
  EXPECT_EQ(bytes(Value::text("TRUE"), BOOL), std::string(1, '\1'));
  // Anything but the word true encodes as false, without an error. Text is not trimmed here as it
  // is for integers, so " true" is false as well.
  for (const char* no : {"yes", "0", " true"}) EXPECT_EQ(bytes(Value::text(no), BOOL), std::string(1, '\0')) << no;
  // Reals saturate at the integer's limits, lose their fraction towards zero, and NaN becomes 0. A
  // bare C++ cast would be undefined for 1e300 and NaN.
  EXPECT_EQ(bytes(Value::real(1e300), INT8), be64(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(bytes(Value::real(-2.7), INT8), be64(-2));
  EXPECT_EQ(bytes(Value::real(std::nan("")), INT8), be64(0));
  EXPECT_EQ(bytes(Value::integer(7), TEXT), "7");
  EXPECT_EQ(bytes(Value::real(2.0), TEXT), "2");
  // The invalid byte is replaced by U+FFFD, three bytes in UTF-8, where string_from_value would
  // return an error.
  EXPECT_EQ(bytes(Value::blob("a\xff"), TEXT), "a\xef\xbf\xbd");
  EXPECT_EQ(bytes(Value::text("x"), BYTEA), "x");
  // Other types get the text form, which the server parses for its type.
  auto numeric = encode_param(Value::integer(12), NUMERIC);
  EXPECT_FALSE(numeric->binary);
  EXPECT_EQ(numeric->bytes, "12");
  // NULL is marked by its own flag, which keeps it apart from an empty value.
  EXPECT_TRUE(encode_param(Value(), FLOAT8)->is_null);
}

TEST(InternalErrors, BecomeTheInternalAnswer) {
  auto e = internal_error(DbError::no_rows());
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(internal_error_json(e), R"({"error":"internal","message":"internal error: query returned no rows"})");
  auto retryable = internal_error(DbError::postgres("40001", "could not serialize access"));
  // The SQLSTATE stays in the message, but being retryable does not change its form.
  EXPECT_EQ(retryable.body.message, "internal error: 40001: could not serialize access");
  EXPECT_EQ(internal_error(std::make_error_code(std::errc::no_such_file_or_directory)).body.message,
            "internal error: No such file or directory");
}

TEST(DbErrors, DisplayAndRetryTest) {
  EXPECT_EQ(DbError::conversion(3, "expected text, found NULL").display(), "column 3: expected text, found NULL");
  EXPECT_EQ(DbError::invalid_column_index(9).display(), "no column 9");
  EXPECT_EQ(DbError::invalid_column_name("x").display(), "no column named x");
  EXPECT_EQ(DbError::postgres("23505", "duplicate key").display(), "23505: duplicate key");
  EXPECT_TRUE(is_retryable_pg_error(DbError::postgres("40001", "m")));
  EXPECT_TRUE(is_retryable_pg_error(DbError::postgres("40P01", "m")));
  // 40003 and 40000 share class 40 with the retryable 40001, so the whole code has to be compared,
  // not its first two digits.
  for (const char* s : {"40003", "40000", "23505"}) EXPECT_FALSE(is_retryable_pg_error(DbError::postgres(s, "m")));
  EXPECT_FALSE(is_retryable_pg_error(DbError::postgres_client("server closed the connection unexpectedly")));
  // Only a real SQLSTATE counts; the same digits as the message of another kind of error do not.
  EXPECT_FALSE(is_retryable_pg_error(DbError::other("40001")));
  EXPECT_EQ(DbError::other("m").debug(), "Other(\"m\")");
}

}  // namespace
}  // namespace trov::sql
