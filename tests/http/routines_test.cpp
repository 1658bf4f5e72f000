// The small shared routines: time buckets, group labels, tags, orderings and
// the chunked export stream.

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "server/api/routines.h"
#include "server/db/decoders.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

using namespace std::chrono;

// Calls the small helpers of the pages, tasks, images, conflicts, ops, db and transfer namespaces
// directly with literal input and pins their exact results, with no server running. The tests
// share no state, so they can run in any order. Most of the expected values are user-visible text
// or sort order, so a change in wording fails here. The last test writes a real file to a
// temporary directory and pulls it back chunk by chunk.
TEST(SharedRoutines, PaceBucketsByUnit) {
  sys_seconds origin = sys_days{year{2026} / March / 7} + hours{9};
  struct Case {
    const char* unit;
    seconds step;
    std::vector<std::string> labels;
  } cases[] = {
      {"hour", hours{1}, {"Mar 7 09:00", "Mar 7 10:00", "Mar 7 11:00"}},
      {"day", days{1}, {"Mar 7", "Mar 8", "Mar 9"}},
      {"week", days{7}, {"week of Mar 7", "week of Mar 14", "week of Mar 21"}},
  };
  for (const auto& c : cases) {
    auto b = pages::pace_buckets(origin, c.step, c.unit, 0, 3);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].start, "2026-03-07T09:00:00Z");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(b[i].label, c.labels[i]) << c.unit;
      EXPECT_EQ(b[i].count, 0u);
      // Neighbouring buckets share an edge, so no moment falls between two of them. The last
      // bucket has no successor to compare with.
      if (i + 1 < 3) EXPECT_EQ(b[i].end, b[i + 1].start);
    }
  }
  // The fourth argument is the index of the first bucket returned: two day steps after Mar 7 is
  // Mar 9.
  EXPECT_EQ(pages::pace_buckets(origin, days{1}, "day", 2, 3)[0].label, "Mar 9");
}

TEST(SharedRoutines, GroupLabels) {
  auto id = [](int n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)); };
  std::vector<pages::ListedChangeset> listed = {
      {id(0), "docs", std::nullopt},  // docs is held twice
      {id(1), "docs", std::nullopt},
      {id(2), "solo", id(3)},         // solo is held once: stacked on 3, on 4
      {id(3), std::nullopt, id(4)},
      {id(4), std::nullopt, id(9)},   // 9 is not listed
      {id(5), std::nullopt, id(6)},   // 5 and 6 loop
      {id(6), std::nullopt, id(5)},
  };
  // A topic held twice gives a topic label; one held once falls through to the stack walk. From 2
  // the walk goes to 3, then 4, and stops because 9 is not listed, so all three read "stack 4". In
  // the loop, 5 stops at 6 and 6 stops at 5, so the walk ends without repeating a member.
  auto labels = pages::group_labels(listed, {{"docs", 2}, {"solo", 1}});
  EXPECT_EQ(labels, (std::vector<std::string>{"topic docs", "topic docs", "stack 4", "stack 4", "stack 4", "stack 6",
                                              "stack 5"}));
}

TEST(SharedRoutines, TagsPicturesAndOrder) {
  auto tags = tasks::check_tags({" #Web UI ", "perf"});
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"web-ui", "perf"}));
  // One bad tag fails the whole call, even with a good one ahead of it.
  auto long_tag = tasks::check_tags({"perf", std::string(33, 'a')});
  ASSERT_FALSE(long_tag);
  EXPECT_EQ(long_tag.error().status, 400);
  EXPECT_EQ(long_tag.error().hint, "tags look like `cli`, `web-ui` or `perf`");
  EXPECT_EQ(tasks::check_tags({""}).error().message, "a tag can't be empty");
  EXPECT_EQ(tasks::someone_else(), "someone else");

  ApiError pic = images::upload_rejected("that is not a picture");
  EXPECT_EQ(pic.status, 400);
  EXPECT_EQ(pic.message, "that is not a picture");
  EXPECT_EQ(pic.hint, "Upload a PNG, JPEG, GIF or WebP picture of up to 10 MB.");

  // b is below a because its eighth byte is 00 against 01, although its later bytes are all ff. c
  // has the largest id but the smaller name, which shows that the name is compared before the id.
  Uuid a = *Uuid::parse("00000000-0000-0001-0000-000000000000"), b = *Uuid::parse("00000000-0000-0000-ffff-ffffffffffff");
  Uuid c = *Uuid::parse("00000001-0000-0000-0000-000000000000");
  std::map<Uuid, std::string> names = {{a, "fix"}, {b, "fix"}, {c, "fi"}};
  EXPECT_EQ(conflicts::order_by_name(b, a, names), std::strong_ordering::less);  // same name: by id
  EXPECT_EQ(conflicts::order_by_name(c, a, names), std::strong_ordering::less);  // a prefix sorts first
  EXPECT_EQ(conflicts::order_by_name(a, a, names), std::strong_ordering::equal);
}

TEST(SharedRoutines, TextsOfIdsRolesAndVersions) {
  Uuid a = *Uuid::parse("af13f842-0000-4000-8000-000000000001"), b = *Uuid::parse("0badf00d-0000-4000-8000-000000000002");
  EXPECT_EQ(ops::need_label(a, a, "an approval"), "an approval");
  EXPECT_EQ(ops::need_label(a, b, "an approval"), "0badf00d first");
  EXPECT_TRUE(ops::starts_with_display(a, "af13f8"));
  EXPECT_FALSE(ops::starts_with_display(a, "AF13"));
  EXPECT_EQ(ops::parent_version_text(3), "3");
  EXPECT_EQ(ops::parent_version_text(std::nullopt), "nothing");
  EXPECT_EQ(db::role_display_name(Role::Write, std::nullopt), "developer");
  EXPECT_EQ(db::role_display_name(Role::Read, "writer"), "writer");
  EXPECT_EQ(db::parse_optional_id(std::string("af13f842-0000-4000-8000-000000000001")), a);
  // Malformed text gives the same empty result as an absent value, not an error.
  EXPECT_EQ(db::parse_optional_id(std::string("not an id")), std::nullopt);
  EXPECT_EQ(db::parse_optional_id(std::nullopt), std::nullopt);
}

TEST(SharedRoutines, ExportStreamsInQuarterMebibyteChunks) {
  test::TempDir dir;
  auto path = dir.path() / "export";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string bytes(600000, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // The stream reads through the caller's handle, so the handle is closed here only after the last
  // chunk has been taken.
  auto stream = transfer::export_body_stream(f);
  std::vector<size_t> sizes;
  for (;;) {
    auto chunk = stream.next();
    ASSERT_TRUE(chunk);
    // The outer value tells whether the read worked; an empty inner value marks the end of the
    // file.
    if (!*chunk) break;
    sizes.push_back((*chunk)->size());
  }
  std::fclose(f);
  // 600000 bytes are two full chunks of 262144, which make 524288, and a remainder of 75712.
  EXPECT_EQ(sizes, (std::vector<size_t>{262144, 262144, 75712}));

  std::FILE* w = std::fopen(path.c_str(), "wb");  // reading a file open only for writing fails
  auto broken = transfer::export_body_stream(w);
  EXPECT_FALSE(broken.next());
  EXPECT_TRUE(broken.next() && !*broken.next());  // and the stream has ended
  std::fclose(w);
}

}  // namespace
}  // namespace trov
