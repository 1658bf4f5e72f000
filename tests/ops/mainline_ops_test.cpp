// The mainline reads on both back ends, where a revision is still reserved
// for git history being imported: every read asks the history check for the
// revisions it is given, revision 0 and the grafted head on pass, and the
// checks come in their order (access, paths, revisions, then the file).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/tree.h"
#include "server/api/helpers.h"
#include "server/ops/mainline_ops.h"
#include "tests/db/project_fixture.h"

namespace trov::mainline_ops {
namespace {

using db::testing::must_db;

constexpr uint64_t kHead = 3;  // the grafted head: @1 and @2 are still being imported

class MainlineReads : public db::testing::DemoProjectTest {
 protected:
  void SetUp() override {
    DemoProjectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int64_t s = 1; s <= 3; ++s)
      must_db(run([&](sql::Conn& c) {
        return c.execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (?1, ?2, ?3, 't')",
                         {project_, s, object::empty_tree_id()});
      }));
    // The unfinished two-phase import, as the history service reads it, and
    // the check the git import installs, which refuses what lies below its head.
    exec(fmt::format("INSERT INTO git_graft (project_id, head_seq, head_commit, created_at) VALUES ({}, {}, 'c', 't')",
                     project_, kHead));
    api::set_history_check([](sql::Conn&, int64_t, uint64_t seq) -> std::expected<void, ApiError> {
      if (seq > 0 && seq < kHead) return std::unexpected(api::conflict("history_pending", fmt::format("@{}", seq)));
      return {};
    });
  }
  void TearDown() override {
    api::set_history_check(nullptr);
    DemoProjectTest::TearDown();
  }

  // The status and message of a read's refusal, or 200.
  template <class F>
  std::pair<int, std::string> outcome(F&& read) {
    auto r = run([&](sql::Conn& c) { return read(c); });
    if (r) return {200, ""};
    return {r.error().status, r.error().message};
  }
};

TEST_P(MainlineReads, ReservedRevisionsAreRefusedWhereverTheyAreGiven) {
  using Outcome = std::pair<int, std::string>;
  auto tree = [&](api::TreeQuery q) { return outcome([&](sql::Conn& c) { return read_tree(c, alice, "demo", q); }); };
  auto diff = [&](api::DiffQuery q) { return outcome([&](sql::Conn& c) { return read_diff(c, alice, "demo", q); }); };
  auto log = [&](api::LogQuery q) { return outcome([&](sql::Conn& c) { return read_log(c, alice, "demo", q); }); };
  auto blame = [&](api::BlameQuery q) {
    return outcome([&](sql::Conn& c) { return read_blame(c, alice, "demo", q); });
  };
  const Outcome pending{409, "@1"}, pending2{409, "@2"};

  EXPECT_EQ(tree({1, {}}), pending);
  EXPECT_EQ(tree({0, {}}), Outcome(200, ""));
  EXPECT_EQ(tree({kHead, {}}), Outcome(200, ""));
  EXPECT_EQ(diff({1, {}, {}}), pending);
  EXPECT_EQ(diff({0, 2, {}}), pending2);
  EXPECT_EQ(diff({0, kHead, {}}), Outcome(200, ""));
  EXPECT_EQ(log({.seq = 2}), pending2);
  EXPECT_EQ(log({.q = "", .page = 1}), Outcome(200, ""));
  EXPECT_EQ(blame({"a", 1}), pending);

  // The path list is read before any revision; blame checks its revision
  // before its path.
  EXPECT_EQ(diff({1, {}, "a,./b/,c\\d"}), Outcome(400, R"(path "c\\d" contains a backslash or NUL)"));
  EXPECT_EQ(tree({9, "x/."}), Outcome(400, R"(path "x/." has an invalid component)"));
  EXPECT_EQ(blame({"./a", 9}), Outcome(404, "mainline has no revision 9"));
  EXPECT_EQ(blame({"./a", 2}), pending2);
  EXPECT_EQ(blame({"./a", std::nullopt}), Outcome(400, R"(path "./a" has an invalid component)"));

  // The history check never sees a number the database cannot hold.
  EXPECT_EQ(diff({uint64_t{1} << 63, {}, {}}).first, 400);
}

TEST_P(MainlineReads, ThePlainLogHidesReservedRevisionsAndTheSearchCounts) {
  // The history service leaves out what is still being imported.
  auto plain = run([&](sql::Conn& c) { return read_log(c, alice, "demo", {}); });
  ASSERT_TRUE(plain) << plain.error().message;
  std::vector<uint64_t> seqs;
  for (const auto& e : plain->entries) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{3, 0}));
  EXPECT_TRUE(plain->headers.empty());

  auto search = run([&](sql::Conn& c) { return read_log(c, alice, "demo", {.limit = 0, .who = ""}); });
  ASSERT_TRUE(search) << search.error().message;
  EXPECT_TRUE(search->entries.empty());
  EXPECT_EQ(search->headers, (std::vector<std::pair<std::string, std::string>>{{"x-total-count", "1"}}));

  // A stranger is told the project does not exist.
  auto hidden = run([&](sql::Conn& c) { return read_tip(c, db::anonymous_caller(), "demo"); });
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().status, 404);
}

TROV_DB_BOTH_BACKENDS(MainlineReads);

}  // namespace
}  // namespace trov::mainline_ops
