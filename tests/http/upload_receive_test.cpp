// Receiving a project export upload into its temporary file: the stall and
// total time bounds hold with or without a size limit, and the user map of
// the import query.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "server/api/project_transfer.h"
#include "tests/temp_dir.h"

namespace trov::api {
namespace {

using namespace std::chrono_literals;

// A body that hands out its pieces, each after a pause; then waits forever
// (as a client that stops sending) unless it was told to end.
class SlowBody final : public http::RequestBody {
 public:
  SlowBody(std::deque<std::string> pieces, std::chrono::milliseconds pause, bool ends)
      : pieces_(std::move(pieces)), pause_(pause), ends_(ends) {}
  // Fails at once, so a receiver that read through this call instead of next_within() could not
  // pass the accepted case.
  std::expected<std::string, http::BodyError> next() override { return std::unexpected(http::BodyError::gone); }
  // An empty string means the body has ended, nullopt means nothing came within the wait, and
  // anything else is the next piece.
  std::expected<std::optional<std::string>, http::BodyError> next_within(std::chrono::milliseconds wait) override {
    if (pieces_.empty() && ends_) return std::optional<std::string>(std::string());
    // A pause longer than the wait counts as silence. The whole wait is slept and the piece stays
    // queued, so a later call with a longer wait can still get it.
    if (pieces_.empty() || pause_ > wait) {
      std::this_thread::sleep_for(wait);
      return std::optional<std::string>();
    }
    std::this_thread::sleep_for(pause_);
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    return std::optional<std::string>(std::move(p));
  }

 private:
  std::deque<std::string> pieces_;
  std::chrono::milliseconds pause_;
  bool ends_;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReceiveUpload, TimeAndSizeBounds) {
  test::TempDir dir;
  auto file = dir.path() / "upload";
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    std::chrono::milliseconds pause;
    bool ends;
    // In order: the size limit in bytes, the longest silence, the total time. The trickle needs 6
    // * 40 ms = 240 ms against a total of 120 ms, while each gap of 40 ms stays under the 100 ms
    // stall bound.
    UploadLimits limits;
    std::optional<std::string> refusal;  // none: accepted
  } cases[] = {
      {"whole, no size limit", {"ab", "cd"}, 1ms, true, {std::nullopt, 200ms, 2000ms}, std::nullopt},
      {"a stall without a size limit", {"ab"}, 1ms, false, {std::nullopt, 50ms, 5000ms},
       "the upload stalled: nothing for 0 seconds"},
      {"a trickle past the total time, no size limit", {"a", "b", "c", "d", "e", "f"}, 40ms, true,
       {std::nullopt, 100ms, 120ms}, "the upload took more than 0 minutes"},
      {"past the size limit", {"abc", "def"}, 1ms, true, {uint64_t(4), 200ms, 2000ms},
       "project exports here can be at most 0 MB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.body_stream = std::make_shared<SlowBody>(c.pieces, c.pause, c.ends);
    auto r = receive_upload(req, file, c.limits);
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_file(file), "abcd");
    } else {
      ASSERT_FALSE(r);
      // The messages give whole units rounded down, so 50 ms reads as 0 seconds, 120 ms as 0
      // minutes and 4 bytes as 0 MB.
      EXPECT_EQ(r.error().message, *c.refusal);
    }
  }
}

TEST(ImportQueryMap, PairsAndRefusals) {
  // Empty items, here from the doubled and the trailing comma, are skipped rather than refused.
  auto m = parse_user_map("alice:bob,,carol:dave,");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"alice", "bob"}, {"carol", "dave"}}));
  // Only the first colon splits a pair, so the new name keeps the rest.
  EXPECT_EQ(parse_user_map("a:b:c")->at("a"), "b:c");
  // When an old name is repeated, the last pair wins.
  EXPECT_EQ(parse_user_map("alice:bob,alice:eve")->at("alice"), "eve");
  auto bad = parse_user_map("alice");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "map \"alice\" is not old:new");
}

}  // namespace
}  // namespace trov::api
