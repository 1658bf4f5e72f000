// The errors of the import, bundle-part and attestation handlers: their
// status, code and whole JSON body.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "server/api/error.h"

namespace trov::api {
namespace {

// Each row pairs an error with the status and JSON text it must give. The body is compared as one
// string, so key order and spacing count as well.
TEST(HandlerErrors, StatusCodeAndBody) {
  struct Case {
    const char* name;
    ApiError error;
    int status;
    std::string body;
  };
  // The size in the message is whole MiB, rounded down: 1073741824 bytes give 1024, one byte less
  // gives 1023, and 1048575 bytes give 0.
  const Case cases[] = {
      {"import slots taken", imports_busy(), 429,
       R"({"error":"busy","message":"too many imports are running; try again in a few minutes"})"},
      {"a limit of 1 GiB", ApiError::export_too_large(uint64_t{1} << 30), 413,
       R"({"error":"too_large","message":"project exports here can be at most 1024 MB"})"},
      {"a limit just under 1 GiB rounds down", ApiError::export_too_large((uint64_t{1} << 30) - 1), 413,
       R"({"error":"too_large","message":"project exports here can be at most 1023 MB"})"},
      {"a limit under 1 MiB", ApiError::export_too_large(1048575), 413,
       R"({"error":"too_large","message":"project exports here can be at most 0 MB"})"},
      {"a failed task keeps its own text", task_failed("storing bundle part 3: No space left on device"), 500,
       R"({"error":"internal","message":"internal error: storing bundle part 3: No space left on device"})"},
      {"a task that panicked says so", worker_panicked("bad_alloc"), 500,
       R"({"error":"internal","message":"internal error: worker panicked: bad_alloc"})"},
      {"a missing version", ApiError::no_such_version(), 404, R"({"error":"not_found","message":"no such version"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.status, c.status);
    EXPECT_EQ(error_body(c.error), c.body);
    // The status is checked again on the finished response, since the conversion could lose it
    // even when the error itself is right.
    http::Response r = into_response(c.error);
    EXPECT_EQ(r.status, c.status);
  }
}

// The slot passes through untouched (the import holds it until it drops it);
// without one the request is refused at once.
TEST(HandlerErrors, ImportSlotIsHandedBackOrRefused) {
  auto slot = std::make_shared<int>(7);
  // A weak pointer watches the slot without keeping it alive, so it expires as soon as the last
  // owner lets go.
  std::weak_ptr<int> seen = slot;
  {
    // The slot is moved in, which leaves `held` as its one owner. A copy kept here or inside the
    // routine would make the expiry check after the block fail.
    auto held = require_import_slot(std::optional<std::shared_ptr<int>>(std::move(slot)));
    ASSERT_TRUE(held);
    EXPECT_EQ(**held, 7);
    EXPECT_FALSE(seen.expired());
  }
  EXPECT_TRUE(seen.expired());
  // An empty optional stands for no slot being free.
  auto none = require_import_slot(std::optional<std::shared_ptr<int>>());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 429);
  EXPECT_EQ(none.error().error, "busy");
}

}  // namespace
}  // namespace trov::api
