// `record` killed at each write step (a forked child under the fail points
// of test builds): the next command finds the edits recorded or not, and
// the worktree's applied set and the changeset's local record agree, so
// that a record after it goes through and leaves nothing unrecorded.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <functional>

#include "lib/local/changesets.h"
#include "lib/work/new.h"
#include "lib/work/record.h"
#include "lib/worktree/journal.h"
#include "tests/lib/crash_steps.h"

namespace trov::record {
namespace {

using work_test::WorkFixture;

const std::map<std::string, std::string> kBase = {
    {"a.txt", "one\ntwo\n"}, {"b.txt", "b\n"}, {"d/c.txt", "c\n"}, {"d/e.txt", "e\n"}};

struct Scene {
  std::unique_ptr<WorkFixture> f;
  Uuid id;
};

// A changeset recorded once, then edited again: the record under test
// changes one file, adds one and deletes one.
Scene make_scene() {
  Scene s{std::make_unique<WorkFixture>(12, kBase), {}};
  WorkFixture& f = *s.f;
  f.write("a.txt", "one\ntwo\nthree\n");
  NewOptions o;
  o.title = "A";
  auto made = new_changeset(f.ctx, o);
  EXPECT_TRUE(made) << made.error().display();
  s.id = made->record.id;
  f.write("a.txt", "zero\none\ntwo\nthree\n");
  f.write("d/new.txt", "new\n");
  std::filesystem::remove(f.root / "b.txt");
  return s;
}

// The applied set's changes of the changeset equal its local record's.
void expect_agree(WorkFixture& f, const Uuid& id) {
  auto wt = f.load();
  auto store = worktree::open_store(wt);
  ASSERT_TRUE(store) << store.error().display();
  auto rec = local::get_changeset(*store, id);
  ASSERT_TRUE(rec && *rec);
  ASSERT_TRUE(wt.applied.contains(id));
  EXPECT_EQ(wt.applied.at(id), (*rec)->changes);
  worktree::unlock(f.root);
}

TEST(RecordCrash, KilledAtEachWriteStepTheRecordAndTheWorktreeAgree) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  std::string after_seen;
  {
    Scene ref = make_scene();
    ASSERT_TRUE(record(ref.f->ctx, RecordArgs{}));
    after_seen = crash_test::seen(ref.f->ctx);
  }
  bool finished = false;
  for (long n = 1; n <= 300 && !finished; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    Scene s = make_scene();
    WorkFixture& f = *s.f;
    const std::string before_seen = crash_test::seen(f.ctx);
    finished = crash_test::run_killed_at(n, [&] { return record(f.ctx, RecordArgs{}).has_value(); });
    const std::string now_seen = crash_test::seen(f.ctx);
    EXPECT_TRUE(now_seen == before_seen || now_seen == after_seen) << now_seen;
    EXPECT_FALSE(crash_test::temps_left(f.root));
    expect_agree(f, s.id);
    // Whatever was left unrecorded records now.
    auto again = record(f.ctx, RecordArgs{});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(crash_test::seen(f.ctx), after_seen);
    expect_agree(f, s.id);
  }
  EXPECT_TRUE(finished);
}

// A disk that fills up at any write step leaves the record and the
// worktree agreeing too (the record fails or goes through whole).
TEST(RecordCrash, ADiskFullAtEachWriteStepLeavesTheRecordAndTheWorktreeAgreeing) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  bool finished = false;
  for (long n = 1; n <= 300 && !finished; ++n) {
    SCOPED_TRACE("out of space from step " + std::to_string(n));
    Scene s = make_scene();
    WorkFixture& f = *s.f;
    finished = crash_test::run_out_of_space_at(n, [&] { return record(f.ctx, RecordArgs{}).has_value(); });
    expect_agree(f, s.id);
    auto again = record(f.ctx, RecordArgs{});
    ASSERT_TRUE(again) << again.error().display();
    expect_agree(f, s.id);
  }
  EXPECT_TRUE(finished);
}

// A note of a record under way is taken only for the row that record
// saved: a note that names nothing, or no applied changeset, or a row saved
// since by someone else (another worktree on the same store), is dropped and
// leaves applied.json as it is.
TEST(RecordCrash, ANoteOfARecordIsTakenOnlyForTheRowItSaved) {
  struct Case {
    std::string name;
    std::function<std::string(const Uuid&, int64_t)> note;
    bool taken;
  };
  const auto with = [](const Uuid& id, int64_t gen) { return fmt::format("{} {}\n", id.to_string(), gen); };
  const std::vector<Case> cases = {
      {"garbage", [](const Uuid&, int64_t) { return std::string("not an id\n"); }, false},
      {"empty", [](const Uuid&, int64_t) { return std::string(); }, false},
      {"no generation", [](const Uuid& id, int64_t) { return id.to_string() + "\n"; }, false},
      {"another changeset", [&](const Uuid&, int64_t gen) { return with(Uuid::new_v4(), gen); }, false},
      {"saved since", [&](const Uuid& id, int64_t gen) { return with(id, gen - 1); }, false},
      {"as saved", [&](const Uuid& id, int64_t gen) { return with(id, gen); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = make_scene();
    WorkFixture& f = *s.f;
    const std::string applied = worktree_test::get(f.root / ".trov" / "applied.json");
    // The row holds other changes than applied.json: one file fewer.
    int64_t gen = 0;
    {
      local::LocalStore store = f.store();
      auto rec = local::get_changeset(store, s.id);
      ASSERT_TRUE(rec && *rec && !(*rec)->changes.empty());
      (*rec)->changes.pop_back();
      ASSERT_TRUE(local::save_changeset(store, **rec));
      gen = **local::changeset_generation(store, s.id);
    }
    worktree_test::put(worktree::recording_path(f.root), c.note(s.id, gen));
    crash_test::seen(f.ctx);
    EXPECT_FALSE(std::filesystem::exists(worktree::recording_path(f.root)));
    EXPECT_EQ(worktree_test::get(f.root / ".trov" / "applied.json") != applied, c.taken);
    if (c.taken) expect_agree(f, s.id);
  }
}

}  // namespace
}  // namespace trov::record
