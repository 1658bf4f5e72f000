// The background workers' schedules and step order, with the steps faked.

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "server/http/background.h"
#include "server/http/pack_maintenance.h"
#include "server/http/workers.h"

namespace trov {
namespace {

using namespace std::chrono_literals;

// A pack store of loose row counts per project and pack merges waiting.
struct FakePacks {
  // The defaults describe a store with packs switched on and no work waiting, so a test sets just
  // the fields it needs. `steps` logs some calls in order, which lets a test check sequence as
  // well as totals.
  bool on = true;
  bool blobs = true;
  std::vector<int64_t> projects;
  std::map<int64_t, uint64_t> loose;   // rows waiting to be folded
  std::map<int64_t, int> mergeable;    // merges possible
  std::set<int64_t> claim_refused;
  std::optional<int64_t> fail_fold;    // this project's fold fails
  uint64_t retired = 0;
  std::vector<std::string> steps;

  std::expected<bool, std::string> packs_on() { return on; }
  bool blob_store_mode() { return blobs; }
  std::expected<std::vector<int64_t>, std::string> project_ids() { return projects; }
  // The call is logged before the failure check, so a fold that fails still appears in `steps`. An
  // empty optional means nothing was left to fold, which is a normal result and not an error.
  std::expected<std::optional<uint64_t>, std::string> collect_loose_rows(int64_t p, uint64_t) {
    steps.push_back(fmt::format("collect {}", p));
    // An unset `fail_fold` compares unequal to any id, so by default no project fails.
    if (fail_fold == p) return std::unexpected(std::string("disk full"));
    if (loose[p] == 0) return std::optional<uint64_t>();
    // With 25 loose rows, successive calls give 10, 10 and 5, and the next one returns the empty
    // optional.
    uint64_t n = std::min<uint64_t>(loose[p], 10);  // ten rows fill the budget
    loose[p] -= n;
    return std::optional<uint64_t>(n);
  }
  std::expected<std::optional<uint64_t>, std::string> write_pack_from_rows(int64_t, uint64_t rows) {
    return std::optional<uint64_t>(rows);
  }
  std::expected<uint64_t, std::string> record_folded_rows(uint64_t pack) { return pack; }
  // Goes through collect_loose_rows, so the ten-row limit, the log entry and `fail_fold` apply
  // here too. Nothing left to fold comes back as 0 instead of an empty optional.
  std::expected<uint64_t, std::string> fold_project_locked(int64_t p, uint64_t budget) {
    auto r = collect_loose_rows(p, budget);
    if (!r) return std::unexpected(r.error());
    return r->value_or(0);
  }
  // A refused claim is an empty optional, not an error, so the cycle can pass over the project and
  // still succeed.
  std::expected<std::optional<uint64_t>, std::string> claim_repack(int64_t p) {
    if (claim_refused.contains(p)) return std::optional<uint64_t>();
    return std::optional<uint64_t>(128);
  }
  std::expected<std::optional<int>, std::string> merge_packs(int64_t p, uint64_t) {
    if (mergeable[p] == 0) return std::optional<int>();
    mergeable[p] -= 1;
    return std::optional<int>(1);
  }
  std::expected<void, std::string> replace_pack_stats(int) { return {}; }
  std::expected<void, std::string> release_claim(int64_t p) {
    steps.push_back(fmt::format("release {}", p));
    return {};
  }
  // Does in one call what merge_packs does one merge at a time: with 11 merges possible and `max`
  // 8 it returns 8 and leaves 3.
  std::expected<uint64_t, std::string> repack_project_locked(int64_t p, uint64_t, int max) {
    uint64_t n = 0;
    while (static_cast<int>(n) < max && mergeable[p] > 0) {
      mergeable[p] -= 1;
      n += 1;
    }
    return n;
  }
  std::expected<uint64_t, std::string> delete_retired_packs() {
    steps.push_back("delete retired");
    // Returns the count and resets it to zero, so a second call would report nothing deleted.
    return std::exchange(retired, 0);
  }
};

TEST(PackMaintenance, CycleFoldsRepacksAndDeletesInOrder) {
  // Both storage modes must end with the same totals and the same leftovers.
  for (bool blobs : {true, false}) {
    FakePacks s;
    s.blobs = blobs;
    s.projects = {1, 2, 3};
    // 25 + 0 + 4 gives the 29 folded rows expected below. As one collection takes ten at most,
    // project 1 needs three of them within the cycle.
    s.loose = {{1, 25}, {2, 0}, {3, 4}};
    s.mergeable = {{1, 11}, {2, 1}, {3, 0}};
    s.claim_refused = {2};
    s.retired = 2;
    auto t = packs::maintain_cycle(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->folded, 29u);
    EXPECT_EQ(t->repacks, 8u);  // eight merges at most per project; project 2's claim was refused
    EXPECT_EQ(t->deleted, 2u);
    EXPECT_EQ(s.mergeable[1], 3);
    EXPECT_EQ(s.mergeable[2], 1);
    EXPECT_EQ(s.steps.back(), "delete retired");
  }
}

TEST(PackMaintenance, AFailedStepEndsTheCycleBeforeLaterProjects) {
  FakePacks s;
  s.projects = {1, 2, 3};
  s.loose = {{1, 1}, {2, 1}, {3, 1}};
  s.fail_fold = 2;
  auto t = packs::maintain_cycle(s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "disk full");
  // Project 3 keeps its row because the cycle stopped at project 2. The retired packs are not
  // deleted in that cycle either.
  EXPECT_EQ(s.loose[3], 1u);
  EXPECT_EQ(std::count(s.steps.begin(), s.steps.end(), "delete retired"), 0);
  // With no projects at all the cycle still succeeds and still deletes retired packs.
  FakePacks none;
  ASSERT_TRUE(packs::maintain_cycle(none));
  EXPECT_EQ(none.steps, std::vector<std::string>{"delete retired"});
}

TEST(PackMaintenance, WorkerEndsWhenPacksAreOffAndWaitsAsTold) {
  FakePacks off;
  off.on = false;
  std::atomic<bool> stop{false};
  std::vector<std::chrono::seconds> waits;
  // `stop` is still false here, so the call has to return because packs are off, and before its
  // first wait.
  packs::maintain(off, stop, [&](std::chrono::seconds s) { waits.push_back(s); });
  EXPECT_TRUE(waits.empty());

  FakePacks on;
  // The delay is the first wait and the other setting is each wait after it, so "+30" and "0" give
  // 30s, 0s, 0s. The fake wait returns at once and sets `stop` on its third call to end the loop.
  setenv("TROV_PACK_MAINTAIN_DELAY", "+30", 1);
  setenv("TROV_PACK_MAINTAIN_EVERY", "0", 1);
  packs::maintain(on, stop, [&](std::chrono::seconds s) {
    waits.push_back(s);
    if (waits.size() == 3) stop = true;
  });
  // The environment belongs to the whole process, so the settings are cleared before other tests
  // can read them.
  unsetenv("TROV_PACK_MAINTAIN_DELAY");
  unsetenv("TROV_PACK_MAINTAIN_EVERY");
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 0s, 0s}));
}

TEST(PackMaintenance, SecondsSettings) {
  // Empty, signed-negative, non-numeric or space-led text falls back to 600, while a leading plus
  // and a plain zero are accepted. The largest 64-bit value still parses; one more overflows and
  // falls back.
  std::pair<const char*, uint64_t> cases[] = {{"", 600},   {"abc", 600}, {"-1", 600}, {"+", 600},
                                              {" 5", 600}, {"+30", 30},  {"0", 0},    {"18446744073709551615", UINT64_MAX},
                                              {"18446744073709551616", 600}};
  for (auto [text, want] : cases) EXPECT_EQ(packs::parse_seconds(text, 600), want) << text;
}

struct FakeBlobs {
  std::deque<int> queue;
  std::vector<int> stored;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> deletes;
  std::vector<int> deleted;
  std::vector<int> take_deltas(size_t n) {
    std::vector<int> out;
    while (!queue.empty() && out.size() < n) {
      out.push_back(queue.front());
      queue.pop_front();
    }
    return out;
  }
  // The job is recorded before job 7 fails, so the failed job counts in `stored` as well. The turn
  // has to carry on past it to reach a thousand.
  std::expected<void, std::string> store_blob_as_delta(int j) {
    stored.push_back(j);
    if (j == 7) return std::unexpected(std::string("blob does not survive delta compression"));
    return {};
  }
  std::vector<int> take_due_deletes(std::chrono::steady_clock::time_point cutoff) {
    std::vector<int> out;
    // Strictly older entries are due; one exactly at the cutoff stays. Due entries leave the list
    // as they are handed out, so no later turn gets them again.
    std::erase_if(deletes, [&](const auto& d) {
      if (d.second >= cutoff) return false;
      out.push_back(d.first);
      return true;
    });
    return out;
  }
  std::expected<void, std::string> delete_object_blob(int d) {
    deleted.push_back(d);
    return {};
  }
  std::string short_id(int j) { return std::to_string(j); }
};

TEST(BackgroundWorkers, DeltaJobsGoAThousandATurnAndWholeCopiesWaitTenMinutes) {
  FakeBlobs b;
  for (int i = 0; i < 2500; ++i) b.queue.push_back(i);
  auto now = std::chrono::steady_clock::now() + 3600s;
  // Measured from `now`, 601 seconds is just past the ten-minute wait and 10 seconds is well
  // inside it.
  b.deletes = {{1, now - 601s}, {2, now - 10s}};
  background::blob_delta_turn(b, now);
  EXPECT_EQ(b.stored.size(), 1000u);
  EXPECT_EQ(b.deleted, std::vector<int>{1});
  background::blob_delta_turn(b, now);
  background::blob_delta_turn(b, now);
  EXPECT_EQ(b.stored.size(), 2500u);
  // Job 1999 at index 1999 shows that two full turns kept queue order without skipping or
  // repeating a job. The third turn takes the last 500.
  EXPECT_EQ(b.stored[1999], 1999);
  EXPECT_TRUE(b.queue.empty());
  EXPECT_EQ(b.deleted, std::vector<int>{1});
}

TEST(BackgroundWorkers, GitImportRunnerStartsEveryExpiredLeaseInOrder) {
  struct Imports {
    // The ids are deliberately not in sorted order, so a runner that sorted them would fail the
    // comparison.
    std::vector<std::string> ids{"b2", "b1"};
    bool fail = false;
    std::vector<std::string> started;
    std::expected<std::vector<std::string>, std::string> expired_bundle_leases() {
      if (fail) return std::unexpected(std::string("database is locked"));
      return ids;
    }
    void spawn_bundle_import(const std::string& id) { started.push_back(id); }
  } g;
  background::git_import_turn(g);
  EXPECT_EQ(g.started, (std::vector<std::string>{"b2", "b1"}));
  g.fail = true;
  background::git_import_turn(g);
  // A failed lease query starts nothing, so the count stays at the two from the first turn.
  EXPECT_EQ(g.started.size(), 2u);
}

TEST(BackgroundWorkers, WorkersStopPromptlyAndLogFailedSteps) {
  server::Workers w;
  // Atomic because the worker's thread adds to it while the test's thread reads it.
  std::atomic<int> runs{0};
  w.start({"testing", 10ms, [&](const std::atomic<bool>&) -> std::expected<void, std::string> {
             runs += 1;
             return std::unexpected(std::string("no"));
           }});
  // An hour between runs means stop() can return within a second only by cutting the wait short.
  w.start({"sleeping", 3600s, [](const std::atomic<bool>&) -> std::expected<void, std::string> { return {}; }});
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  w.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // More than two runs shows that a failing step does not end its schedule. About ten fit into
  // 100ms, so a slow machine has room.
  EXPECT_GT(runs.load(), 2);
}

}  // namespace
}  // namespace trov
