/*
 * Sets up a worktree whose files, stored blobs and recorded base all come from one map, so a test
 * starts with nothing changed. Tests then alter files through write and run the code under test
 * with ctx. The load, store and record_of helpers open their data anew on each call, so they show
 * what has been saved rather than a copy from set-up. Errors inside the fixture throw, while
 * TROV_OK reports them as test failures.
 */
#pragma once

// A worktree at seq 0 on a real local store, for the record, status and
// diff tests: a temporary home with the data directory, a worktree root
// whose base files are given, and a context whose directory is the root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/tree_walk.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/worktree.h"
#include "tests/lib/worktree_fixture.h"
#include "tests/temp_dir.h"

namespace trov::record_test {

namespace fs = std::filesystem;

using worktree_test::get;
using worktree_test::put;

// Touches only the owner's execute bit; the other permission bits stay as they are.
inline void set_exec(const fs::path& p, bool exec) {
  fs::permissions(p, fs::perms::owner_exec, exec ? fs::perm_options::add : fs::perm_options::remove);
}

// A result whose value_type is void has nothing to move out. The branch is chosen at compile time,
// so TROV_OK can serve both kinds.
template <class R>
decltype(auto) value_of(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return;
  else return std::move(r).value();
}

// The expression is evaluated once, and the statement expression (a GCC and Clang extension)
// passes its value on, so a call can be checked and used in one place. The failures are non-fatal:
// control still goes on to value_of.
#define TROV_OK(expr)                                                           \
  ({                                                                            \
    auto trov_ok_r_ = (expr);                                                   \
    if (!trov_ok_r_) ADD_FAILURE() << #expr << ": " << trov_ok_r_.error().display(); \
    EXPECT_TRUE(trov_ok_r_.has_value());                                        \
    ::trov::record_test::value_of(std::move(trov_ok_r_));                       \
  })

class Fixture {
 public:
  static constexpr const char* kServer = "http://127.0.0.1:9";
  static constexpr const char* kProject = "demo";

  // Base files (path -> content) as revision 0 of the project.
  Fixture() : Fixture(std::initializer_list<std::pair<const std::string, std::string>>{}) {}
  Fixture(std::initializer_list<std::pair<const std::string, std::string>> files)
      : Fixture(std::map<std::string, std::string>(files)) {}
  explicit Fixture(const std::map<std::string, std::string>& files) {
    home_ = tmp_.path();
    root_ = home_ / "wt";
    fs::create_directories(root_);
    ctx::ClientEnv env;
    env.config_dir = home_;
    env.data_dir = home_ / "data";
    auto c = ctx::make(env, {}, root_, std::nullopt, std::nullopt, std::nullopt);
    // gtest's fatal assertions return from the function and cannot be used in a constructor, so
    // set-up errors throw.
    if (!c) throw std::runtime_error(c.error().display());
    ctx_ = std::move(*c);
    auto store = ctx::open_store(ctx_, kServer, kProject);
    if (!store) throw std::runtime_error(store.error().display());
    FileMap base;
    for (const auto& [path, bytes] : files) {
      // The same bytes go to disk and into the store: {"a.txt", "x"} becomes a file, a blob and a
      // base entry holding that blob's id.
      put(root_ / path, bytes);
      auto id = store->put(ObjectKind::Blob, bytes);
      // Base files start as plain files, neither executable nor links; a test that needs another
      // kind has to change them afterwards.
      base[path] = FileRef{*id, false, false, std::nullopt};
    }
    worktree::WorktreeState st;
    st.server = kServer;
    st.project = kProject;
    st.base_seq = 0;
    st.base_tree = *object::tree_from_files(*store, base);
    st.encoding = worktree::CURRENT_ENCODING;
    auto wt = worktree::create(root_, env.data_dir, st, base);
    if (!wt) throw std::runtime_error(wt.error().display());
    worktree::unlock(root_);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    // A test may end with the lock held. This body runs before the members are destroyed, so the
    // root still exists when the lock is released.
    if (worktree::holds_lock(root_)) worktree::unlock(root_);
  }

  const fs::path& root() const { return root_; }
  ctx::Ctx& ctx() { return ctx_; }
  void write(const std::string& path, const std::string& bytes) { put(root_ / path, bytes); }
  std::string read(const std::string& path) const { return get(root_ / path); }

  worktree::Worktree load() {
    auto wt = worktree::load(root_, ctx_.client.data_dir);
    if (!wt) throw std::runtime_error(wt.error().display());
    return std::move(*wt);
  }
  local::LocalStore store() {
    auto s = ctx::open_store(ctx_, kServer, kProject);
    if (!s) throw std::runtime_error(s.error().display());
    return std::move(*s);
  }
  // Throws on a store error, so a failed read cannot be mistaken for a changeset that has no
  // record.
  std::optional<local::LocalChangeset> record_of(const Uuid& id) {
    auto s = store();
    auto r = local::get_changeset(s, id);
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  }

 private:
  test::TempDir tmp_;  // removed last, after everything in it is closed
  fs::path home_;
  fs::path root_;
  ctx::Ctx ctx_;
};

}  // namespace trov::record_test
