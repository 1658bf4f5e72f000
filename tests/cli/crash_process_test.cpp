// The real executable stopped at each write step (SIGKILL through the fail
// points of test builds) or failing on a full disk, in unapply, undo, redo,
// switch, new and record: after the next command every working file holds
// its content from before or from after, the state agrees with the files,
// no unrecorded edit is lost and no temporary file is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/json_value.h"
#include "lib/local/store.h"
#include "platform/fail_point.h"
#include "platform/fs.h"
#include "tests/cli/cli_process.h"
#include "tests/lib/crash_steps.h"
#include "tests/lib/record_fixture.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using record_test::Fixture;
using test::Ran;
using test::run_trov;

using crash_test::Files;

// A worktree with twelve base files and four in a folder.
class Scene {
 public:
  Scene()
      : fx_{{"f00", "base 0\n"}, {"f01", "base 1\n"}, {"f02", "base 2\n"}, {"f03", "base 3\n"},
            {"f04", "base 4\n"}, {"f05", "base 5\n"}, {"f06", "base 6\n"}, {"f07", "base 7\n"},
            {"f08", "base 8\n"}, {"f09", "base 9\n"}, {"f10", "base 10\n"}, {"f11", "base 11\n"},
            {"d/g0", "g0\n"},    {"d/g1", "g1\n"},    {"d/g2", "g2\n"},    {"d/g3", "g3\n"}} {}

  Fixture& fx() { return fx_; }

  // Keeps a copy of the whole home (worktree and store), and puts it back.
  void keep() {
    test::wait_for_store_copies(store_file());
    fs::remove_all(copy());
    fs::copy(home(), copy(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void put_back() {
    test::wait_for_store_copies(store_file());
    for (const auto& e : fs::directory_iterator(home())) fs::remove_all(e.path());
    fs::copy(copy(), home(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  Ran trov(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env{{"TROV_HOME", fx_.ctx().client.config_dir.string()},
                                           {"TROV_NO_UPDATE_CHECK", "1"},
                                           {"TROV_NO_UPDATE_HINT", "1"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return run_trov(args, fx_.root(), env);
  }
  Ran ok(const std::vector<std::string>& args) {
    Ran r = trov(args);
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
    return r;
  }
  // `trov new`, giving the short id.
  std::string made(const std::string& title) {
    Ran r = ok({"--json", "new", title});
    auto v = json::parse(r.out);
    if (!v || !v->find("id") || !v->find("id")->as_string()) return {};
    return v->find("id")->as_string()->substr(0, 8);
  }

  Files files() const { return crash_test::files_of(fx_.root()); }
  bool temps_left() const { return crash_test::temps_left(fx_.root()); }
  // What status says, ids left out (a new changeset's id differs per run).
  std::string summary() {
    Ran r = ok({"--json", "status"});
    auto v = json::parse(r.out);
    if (!v) return "unreadable status: " + r.out;
    std::string out;
    if (const auto* applied = v->find("applied"); applied && applied->as_array()) {
      for (const auto& a : *applied->as_array()) {
        out += *a.find("title")->as_string();
        if (const bool* cur = a.find("current")->as_bool(); cur && *cur) out += " (current)";
        out += " " + *a.find("sync")->as_string() + "\n";
      }
    }
    if (const auto* u = v->find("unrecorded")) out += "unrecorded " + json::to_string(*u) + "\n";
    // Local records too: an interrupted `new` must leave none behind.
    auto store = fx_.store();
    auto records = local::list_changesets(store);
    if (!records) return out + "unreadable records";
    std::vector<std::string> titles;
    for (const auto& r : *records) titles.push_back(r.title + " (" + std::to_string(r.changes.size()) + " files)");
    std::sort(titles.begin(), titles.end());
    for (const auto& t : titles) out += "record " + t + "\n";
    return out;
  }

 private:
  fs::path home() { return fx_.ctx().client.config_dir; }
  fs::path copy() { return home().parent_path() / (home().filename().string() + ".kept"); }
  fs::path store_file() {
    return *local::store_dir(fx_.ctx().client.data_dir, Fixture::kServer, Fixture::kProject) / "store.db";
  }
  Fixture fx_;
};

// The view of a worktree that must be either all before or all after.
struct Outcome {
  Files files;
  std::string summary;
  bool operator==(const Outcome&) const = default;
};

// Status first: as the next command it finishes what was left.
Outcome outcome_of(Scene& s) {
  std::string summary = s.summary();
  return Outcome{s.files(), std::move(summary)};
}

std::string describe(const Outcome& o) {
  std::string out = o.summary + "\n";
  for (const auto& [p, c] : o.files) out += p + ": " + c;
  return out;
}

// A changeset A recorded over five edits, two new files and two removals,
// then unrecorded edits: f11 changed and u.txt new.
std::string with_changeset(Scene& s) {
  std::string sid = s.made("A");
  for (int i = 0; i < 5; ++i) s.fx().write("f0" + std::to_string(i), "edited " + std::to_string(i) + "\n");
  s.fx().write("n1", "new 1\n");
  s.fx().write("d/n0", "new 0\n");
  fs::remove(s.fx().root() / "f05");
  fs::remove(s.fx().root() / "d" / "g0");
  s.ok({"record"});
  s.fx().write("f11", "mine\n");
  s.fx().write("u.txt", "untracked\n");
  return sid;
}

// Changeset A unapplied, then an unrecorded edit that only the redo log
// keeps once undone.
std::string unapplied(Scene& s) {
  std::string sid = with_changeset(s);
  s.ok({"unapply", sid});
  s.fx().write("f10", "after unapply\n");
  return sid;
}

struct CrashCase {
  std::string name;
  std::function<std::string(Scene&)> prepare;  // gives a short id for the command
  std::function<std::vector<std::string>(const std::string&)> command;
  // Checked when the worktree ended "after".
  std::function<void(Scene&)> after_check;
};

enum class Stop { Kill, FullDisk };

// Runs the command once whole for the reference, then stopped at step 1, 2,
// ... until it gets through.
void stop_at_every_step(const CrashCase& c, Stop how) {
  SCOPED_TRACE(c.name);
  Scene s;
  std::string id = c.prepare(s);
  s.keep();
  Outcome before = outcome_of(s);
  s.ok(c.command(id));
  Outcome after = outcome_of(s);
  ASSERT_NE(before, after);
  bool finished = false;
  for (long n = 1; n <= 300 && !finished; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    s.put_back();
    Ran r = s.trov(c.command(id), {{how == Stop::Kill ? "TROV_FAIL_KILL_AT" : "TROV_FAIL_NOSPACE_AT", std::to_string(n)}});
    finished = r.status == 0;
    if (how == Stop::Kill) {
      EXPECT_TRUE(r.status == -1 || r.status == 0) << r.err;
    }
    // The next command (status) finishes or takes back what was left.
    Outcome now = outcome_of(s);
    EXPECT_TRUE(now == before || now == after) << describe(now) << "\n-- before:\n"
                                               << describe(before) << "\n-- after:\n"
                                               << describe(after);
    EXPECT_FALSE(s.temps_left());
    if (finished) {
      EXPECT_EQ(now, after);
    }
    if (now == after && c.after_check) c.after_check(s);
  }
  EXPECT_TRUE(finished);
}

std::vector<CrashCase> cases() {
  auto redo_brings_back_the_edit = [](Scene& s) {
    s.ok({"redo"});
    EXPECT_EQ(s.fx().read("f10"), "after unapply\n");
  };
  return {
      {"unapply", with_changeset, [](const std::string& id) { return std::vector<std::string>{"unapply", id}; }, {}},
      {"undo", unapplied, [](const std::string&) { return std::vector<std::string>{"undo"}; },
       redo_brings_back_the_edit},
      {"redo",
       [](Scene& s) {
         std::string id = unapplied(s);
         s.ok({"undo"});
         return id;
       },
       [](const std::string&) { return std::vector<std::string>{"redo"}; }, {}},
      {"switch",
       [](Scene& s) {
         std::string a = with_changeset(s);
         s.made("B");
         return a;
       },
       [](const std::string& id) { return std::vector<std::string>{"switch", id}; }, {}},
      {"new", with_changeset, [](const std::string&) { return std::vector<std::string>{"new", "B"}; }, {}},
  };
}

TEST(CrashProcess, KilledAtEachWriteStepTheNextCommandFinishesOrLeavesTheChange) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  for (const auto& c : cases()) stop_at_every_step(c, Stop::Kill);
}

TEST(CrashProcess, AFullDiskLeavesBeforeOrAfterAndKeepsTheEdits) {
  if (!platform::fail_points_compiled()) GTEST_SKIP() << "built without fail points";
  for (const auto& c : cases())
    if (c.name == "undo") stop_at_every_step(c, Stop::FullDisk);
  CrashCase record{"record",
                   [](Scene& s) {
                     std::string sid = s.made("A");
                     s.fx().write("f00", "recorded edit\n");
                     s.fx().write("n1", "new\n");
                     return sid;
                   },
                   [](const std::string&) { return std::vector<std::string>{"record"}; },
                   {}};
  stop_at_every_step(record, Stop::FullDisk);
}

}  // namespace
}  // namespace trov
