// Turning a request's body, query, form and path parameters into records,
// and the plain-text answers when that fails.

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "api/bodies.h"
#include "api/queries.h"
#include "api/web_forms.h"
#include "server/db/stored_rules.h"
#include "server/http/decode.h"

namespace trov::server::http {
namespace {

RequestView json_request(std::string_view body, std::optional<std::string_view> type = "application/json") {
  return RequestView{.content_type = type, .body = body};
}

// A body that reads gives status 0 and "(read)", which equals no real refusal, so a case that
// wrongly succeeds fails its comparison with a readable value.
template <class T>
DecodeRejection json_refusal(const RequestView& req) {
  auto v = json_body<T>(req);
  return v ? DecodeRejection{0, "(read)"} : v.error();
}

TEST(RequestDecoding, JsonBodyAnswers) {
  struct Case {
    RequestView req;
    DecodeRejection want;
  };
  // The content type is judged before the body, so an empty body without a type is a 415 and not a
  // parse error. Broken JSON is a 400, even inside the unknown field `x`, while well-formed JSON
  // of the wrong shape is a 422. Columns count from 1: in the trailing-characters case the object
  // takes 15 columns and a space the 16th, so the stray x is at 17.
  const Case cases[] = {
      {json_request(R"({"queued":true})", std::nullopt), {415, "Expected request with `Content-Type: application/json`"}},
      {json_request(R"({"queued":true})", "text/json"), {415, "Expected request with `Content-Type: application/json`"}},
      {json_request("", std::nullopt), {415, "Expected request with `Content-Type: application/json`"}},
      {json_request(""), {400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"}},
      {json_request(R"({"queued":true} x)"), {400, "Failed to parse the request body as JSON: trailing characters at line 1 column 17"}},
      {json_request("{}"), {422, "Failed to deserialize the JSON body into the target type: missing field `queued` at line 1 column 2"}},
      {json_request(R"({"queued":1})"),
       {422, "Failed to deserialize the JSON body into the target type: queued: invalid type: integer `1`, expected a boolean at line 1 column 11"}},
      {json_request(R"({"x":[1,}],"queued":true})"),
       {400, "Failed to parse the request body as JSON: x: expected value at line 1 column 9"}},
      {json_request("null"),
       {422, "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct QueueRequest at line 1 column 4"}},
      {RequestView{.content_type = "application/json", .body_too_large = true},
       {413, "Failed to buffer the request body: length limit exceeded"}},
  };
  for (const Case& c : cases) EXPECT_EQ(json_refusal<api::QueueRequest>(c.req), c.want) << c.req.body;

  // Parameters after the type, a "+json" suffix and upper-case letters are all accepted, and the
  // white space after the object is not counted as trailing characters.
  for (std::string_view type : {"application/json", "application/json; charset=utf-8", "application/problem+json",
                                "Application/JSON"}) {
    auto v = json_body<api::QueueRequest>(json_request("{\"queued\":true}\n ", type));
    ASSERT_TRUE(v) << type;
    EXPECT_TRUE(v->queued);
  }
}

TEST(RequestDecoding, FailingFieldIsNamedByItsPath) {
  // 62 hex digits make 31 bytes, one short of a hash, which is the count the message reports.
  std::string blob(62, 'a');
  auto r = json_refusal<api::SubmitChangeset>(json_request(
      R"({"base_seq":1,"title":"t","changes":[{"path":"a","old":null,"new":null},{"path":"b","old":null,"new":{"blob":")" +
      blob + R"("}}]})"));
  EXPECT_EQ(r.status, 422);
  // The match stops at the word "column", so the test does not pin the position itself. The index
  // in the path counts from 0, so changes[1] is the second change.
  EXPECT_TRUE(r.message.starts_with(
      "Failed to deserialize the JSON body into the target type: changes[1].new.blob: hash must be 32 bytes, got 31 at line 1 column"))
      << r.message;
}

TEST(RequestDecoding, QueryStrings) {
  auto q = [](std::string_view text) {
    auto v = query_params<api::LogQuery>(RequestView{.query = text});
    return v ? std::string("(read)") : std::to_string(v.error().status) + " " + v.error().message;
  };
  EXPECT_EQ(q("limit=5x"), "400 Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(q("limit="), "400 Failed to deserialize query string: limit: cannot parse integer from empty string");
  // A repeated field is refused even when both values agree.
  EXPECT_EQ(q("limit=1&limit=1"), "400 Failed to deserialize query string: duplicate field `limit`");
  EXPECT_EQ(q("limit=99999999999999999999"),
            "400 Failed to deserialize query string: limit: number too large to fit in target type");
  // Field names are case-sensitive: `Limit` is an unknown key, so its value is never parsed as a
  // number. The empty pair between the two "&" is skipped.
  EXPECT_EQ(q("Limit=x&&q="), "(read)");

  // Keys and values are both percent-decoded: "%2B5" becomes "+5" and reads as 5, a bare "+"
  // becomes a space, and "l%69mit_not" becomes the unknown key "limit_not", which is ignored. The
  // byte FF is not valid UTF-8 and turns into the replacement character U+FFFD.
  auto log = query_params<api::LogQuery>(RequestView{.query = "limit=%2B5&q=a+b%21&l%69mit_not=1&path=%FF"});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->limit, 5u);
  EXPECT_EQ(log->q, "a b!");
  EXPECT_EQ(log->path, "\xEF\xBF\xBD");
  EXPECT_FALSE(log->seq);

  auto diff = query_params<api::DiffQuery>(RequestView{});
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message, "Failed to deserialize query string: missing field `from`");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  auto show = query_params<api::ShowQuery>(RequestView{.query = "version=4294967296"});
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().message, "Failed to deserialize query string: version: number too large to fit in target type");
  auto events = query_params<api::EventsQuery>(RequestView{.query = "after=-3"});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->after, -3);
  // Booleans are matched exactly, so upper case is refused.
  auto list = query_params<api::ListQuery>(RequestView{.query = "mine=TRUE"});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "Failed to deserialize query string: mine: provided string was not `true` or `false`");
}

TEST(RequestDecoding, WebForms) {
  auto form = [](std::string_view body, std::optional<std::string_view> type = "application/x-www-form-urlencoded") {
    return RequestView{.content_type = type, .body = body};
  };
  // An empty body is a valid form with no fields, so the refusal is about the missing field. It is
  // a 422, where a query string lacking a field gets a 400.
  auto logout = form_body<api::web::CsrfForm>(form(""));
  ASSERT_FALSE(logout);
  EXPECT_EQ(logout.error(), (DecodeRejection{422, "Failed to deserialize form body: missing field `csrf`"}));
  EXPECT_TRUE(form_body<api::web::CsrfForm>(form("csrf=t&other=1")));
  auto twice = form_body<api::web::CsrfForm>(form("csrf=t&csrf=t"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "Failed to deserialize form body: duplicate field `csrf`");
  auto multipart = form_body<api::web::CsrfForm>(form("csrf=t", "multipart/form-data; boundary=x"));
  ASSERT_FALSE(multipart);
  EXPECT_EQ(multipart.error(),
            (DecodeRejection{415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"}));
  // 256 is one past the largest 8-bit value, so it is refused rather than wrapped to 0.
  auto task = form_body<api::web::TaskForm>(form("csrf=t&title=x&priority=256"));
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message, "Failed to deserialize form body: priority: number too large to fit in target type");
  // A field that is present but empty reads as an empty string, not as an absent one.
  auto draft = form_body<api::web::TaskForm>(form("csrf=t&title=x&draft="));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->draft, "");
  // The revision must be a bare number; the "r" prefix is not stripped.
  auto reset = form_body<api::web::ResetForm>(form("csrf=t&to=r5&expect_tip=1"));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, "Failed to deserialize form body: to: invalid digit found in string");
}

TEST(RequestDecoding, PathParameters) {
  // Parameters are found by position, counted from 0, and the error messages name that same index.
  std::vector<PathParam> params = {{"project", "p"}, {"id", "12x"}, {"n", "-4"}};
  EXPECT_EQ(path_i64(params, 1).error(),
            (DecodeRejection{400, "Invalid URL: Cannot parse value at index 1 with value `12x` to a `i64`"}));
  EXPECT_EQ(*path_i64(params, 2), -4);
  EXPECT_EQ(path_u64(params, 2).error().message, "Invalid URL: Cannot parse value at index 2 with value `-4` to a `u64`");
  // Index 3 is past the three parameters. That answers 500, unlike the 400 for a value in the URL
  // that does not parse.
  EXPECT_EQ(path_u64(params, 3).error().status, 500);
  EXPECT_EQ(*path_text({"name", "a%20b"}), "a b");
  // Invalid UTF-8 in a path is refused, whereas the query string above replaces it.
  EXPECT_EQ(path_text({"name", "%FF"}).error(), (DecodeRejection{400, "Invalid URL: Invalid UTF-8 in `name`"}));
}

TEST(StoredRules, UnreadableRulesCountAsNoneAndAreLogged) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The sink writes into the local `out`, so the previous logger has to be put back before the
  // test returns. The checks in between are EXPECT and not ASSERT, so a failed one cannot skip
  // that step.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

  api::ProjectRules good = db::read_stored_project_rules("alpha", R"({"public":true,"approvals":2} )");
  EXPECT_TRUE(good.public_);
  EXPECT_EQ(good.approvals, 2u);
  EXPECT_EQ(out.str(), "");

  // One rule without a name discards the whole text: `public` was readable, yet the result equals
  // default rules. Column 46 is the closing brace of the object that lacks the name.
  api::ProjectRules bad =
      db::read_stored_project_rules("beta", R"({"public":true,"ref_rules":[{"require":["ci"]}]})");
  EXPECT_EQ(bad, api::ProjectRules{});
  // The line is searched for, not compared whole, because the logger puts its own prefix before
  // the level.
  EXPECT_NE(out.str().find("[warning] project beta: stored rules do not read, so none are in force: missing field "
                           "`name` at line 1 column 46"),
            std::string::npos)
      << out.str();
  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace trov::server::http
