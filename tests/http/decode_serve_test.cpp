// Request decoding through `trov serve`: the answers a client gets for a
// body, a query or a body without the JSON content type that do not decode.

#include <gtest/gtest.h>

#include "tests/http/serve_process.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

TEST(ServeDecoding, UndecodableInputsAreAnsweredBeforeTheHandler) {
  TempDir dir;
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0) << s.stderr_text();
  const std::string submit = s.url("/api/v1/projects/demo/changesets/67e55044-10b1-426f-9247-bb680e5fe0c8");

  auto untyped = curl({"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "{}", submit});
  EXPECT_EQ(status_of(untyped.out), 415);
  EXPECT_EQ(header_of(untyped.out, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(body_of(untyped.out), "Expected request with `Content-Type: application/json`");

  auto empty = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", "", submit});
  EXPECT_EQ(status_of(empty.out), 400);
  EXPECT_EQ(body_of(empty.out), "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");

  auto missing = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                       R"({"base_seq":1,"title":"t"})", submit});
  EXPECT_EQ(status_of(missing.out), 422);
  EXPECT_EQ(body_of(missing.out),
            "Failed to deserialize the JSON body into the target type: missing field `changes` at line 1 column 26");

  auto limit = curl({s.url("/api/v1/projects/demo/log?limit=5x")});
  EXPECT_EQ(status_of(limit.out), 400);
  EXPECT_EQ(body_of(limit.out), "Failed to deserialize query string: limit: invalid digit found in string");

  // What decodes goes on to the route's operation (here: no such project).
  auto fine = curl({s.url("/api/v1/projects/demo/log?limit=5")});
  EXPECT_EQ(status_of(fine.out), 404);
  EXPECT_EQ(header_of(fine.out, "content-type"), "application/json");

  EXPECT_EQ(s.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace trov::test
