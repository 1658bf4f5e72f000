/*
 * Checks how worktrees are checked out, adopted, added, listed and removed, with an in-process
 * object in place of the server. The test class hooks ctx.connect so that a connection is a
 * FakeClient referring to the class's FakeServer; tests set up listing, blobs or views before a
 * call and inspect the request paths and fetched ids afterwards. set_files fills listing, blobs
 * and tree hash together, so the data agree until a test alters one of them. A checkout leaves its
 * worktree locked, so tests unlock a worktree before they remove it, and teardown releases what
 * remains.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/store.h"
#include "core/tree_walk.h"
#include "api/project.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/work/checkout.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/worktree.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::checkout {
namespace {

using worktree_test::get;
using worktree_test::put;
using worktree_test::TempDir;

// The server side of a checkout, in process.
struct FakeServer {
  std::string project = "demo";
  json::Value views = json::Value::array();
  // Describes the whole project. get_tree_listing narrows a copy of it to the requested view.
  client::TreeListing listing;
  std::map<Hash, Bytes> blobs;
  std::vector<std::string> paths;  // requested
  // Ids in the order they were asked for, including those the server does not hold. Its size shows
  // whether a checkout fetched anything.
  std::vector<Hash> fetched;
  // While set, blobs are sent with one character appended under their unchanged id, so content and
  // hash disagree.
  bool tamper = false;
  std::map<Hash, Hash> encoding_map;  // old id -> new id
};

// Answers the requests that checkout and conversion make and returns an error from the other
// methods, so an unexpected call shows up as a failure. It holds a reference to the server and
// must not outlive it.
class FakeClient final : public client::Client {
 public:
  FakeClient(FakeServer& s, std::string server) : s_(s), server_(std::move(server)) {}
  const std::string& server() const override { return server_; }
  client::Result<client::Response> get(std::string_view path) override {
    s_.paths.emplace_back(path);
    client::Response r;
    if (path == "/projects/" + s_.project) {
      api::ProjectInfo info;
      info.name = s_.project;
      info.created_at = "2026-01-01T00:00:00Z";
      r.body = json::to_value(info);
      return r;
    }
    if (path == "/projects/" + s_.project + "/views") {
      r.body = s_.views;
      return r;
    }
    return std::unexpected(client::Error::user("no such project", "check the name"));
  }
  client::Result<client::Response> send(std::string_view method, std::string_view path, const json::Value*) override {
    s_.paths.emplace_back(path);
    // The id map is the one request answered here. The body is not looked at: the whole table goes
    // back as an object from old hex id to new hex id.
    if (method != "POST" || path != "/projects/" + s_.project + "/encoding/map") return no();
    client::Response r;
    r.body = json::Value::object();
    json::Value map = json::Value::object();
    for (const auto& [from, to] : s_.encoding_map) map.set(hash::to_hex(from), hash::to_hex(to));
    r.body.set("map", std::move(map));
    return r;
  }
  client::Result<client::ChangesetInfo> get_changeset_info(std::string_view) override { return no(); }
  client::Result<client::TreeListing> get_tree_listing(std::string_view path) override {
    s_.paths.emplace_back(path);
    // Only the files of the asked view (its paths joined by ",").
    std::string_view q = path.substr(path.find("view=") + 5);
    std::vector<std::string> view;
    // For "src,docs" the comma is found at 3, which yields src and moves start to 4; no further
    // comma is found, so the rest, docs, is the last entry. An empty list skips the loop and
    // leaves view empty, which keeps all files.
    for (size_t start = 0; !q.empty() && start <= q.size();) {
      size_t comma = q.find(',', start);
      view.emplace_back(q.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The filter works on a copy, so a later checkout of the whole project still sees all files.
    // seq and tree are passed on unchanged and describe the project, not the view.
    client::TreeListing out = s_.listing;
    std::erase_if(out.files, [&](const records::FileEntry& f) { return !object::path_under(f.path, view); });
    return out;
  }
  client::Result<client::TreeDiff> get_tree_diff(std::string_view) override { return no(); }
  client::Result<client::Tip> tip(std::string_view) override { return no(); }
  client::Result<client::LogPage> log(std::string_view) override { return no(); }
  client::Result<std::vector<client::BlameLine>> blame(std::string_view) override { return no(); }
  client::Result<void> fetch_objects(std::string_view, const std::vector<Hash>& ids,
                                     const client::ObjectSink& take) override {
    std::vector<client::WireObject> out;
    for (const auto& id : ids) {
      s_.fetched.push_back(id);
      auto it = s_.blobs.find(id);
      // An unknown id is left out without an error, so it is up to the caller to notice that an
      // object did not arrive.
      if (it == s_.blobs.end()) continue;
      out.push_back(client::WireObject{ObjectKind::Blob, id, s_.tamper ? it->second + "!" : it->second});
    }
    return take(std::move(out));
  }
  client::Result<std::vector<Hash>> missing_objects(std::string_view, const std::vector<Hash>&) override { return no(); }
  client::Result<void> upload_objects(std::string_view, const std::vector<client::WireObject>&) override { return no(); }
  client::Result<client::ChangesetInfo> push_version(std::string_view, const Uuid&,
                                                     const client::SubmitChangeset&) override {
    return no();
  }

 private:
  // One shared error for what is not faked. It is no user error, so message() falls back to its
  // display text.
  std::unexpected<client::Error> no() const { return std::unexpected(client::Error::other("not faked")); }
  FakeServer& s_;
  std::string server_;
};

const std::string SERVER = "http://127.0.0.1:7878";

class WorkCheckout : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeServer server;
  ctx::Ctx ctx;

  void SetUp() override {
    // Configuration and stores go below the temporary folder, so the tests do not touch those of
    // the user running them.
    ctx::ClientEnv env;
    env.config_dir = tmp.path() / "config";
    env.data_dir = tmp.path() / "data";
    auto c = ctx::make(env, {}, tmp.path(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(c) << c.error().display();
    ctx = std::move(*c);
    // Clients are created per connection but share this one server, so what a test changes between
    // two calls is seen by the next client.
    ctx.connect = [this](const ctx::Ctx&, std::string_view url) -> client::Result<std::unique_ptr<client::Client>> {
      return std::unique_ptr<client::Client>(std::make_unique<FakeClient>(server, std::string(url)));
    };
    set_files({{"README", "hello\n"}, {"src/main.c", "int main;\n"}, {"docs/a.md", "# a\n"}});
  }
  void TearDown() override {
    for (const auto& d : std::filesystem::directory_iterator(tmp.path())) worktree::unlock(d.path());
  }
  // Replaces the listing, while blobs of earlier calls stay in the table. The memory store serves
  // to compute ids and the tree hash, which therefore match what a checkout rebuilds from the same
  // files.
  void set_files(std::map<std::string, std::string> files) {
    MemoryStore mem;
    FileMap map;
    server.listing.files.clear();
    for (const auto& [p, text] : files) {
      Hash id = *mem.put_blob(text);
      server.blobs[id] = text;
      map[p] = FileRef{id};
      server.listing.files.push_back(records::FileEntry{p, FileRef{id}});
    }
    server.listing.seq = 3;
    server.listing.tree = *object::tree_from_files(mem, map);
  }
  // dir is taken relative to the temporary folder. With adopt set, an existing folder is taken
  // over instead of being refused.
  client::Result<CheckoutReport> run(const std::string& dir, std::optional<std::string> view = std::nullopt,
                                     std::vector<std::string> paths = {}, bool adopt = false) {
    return checkout(ctx, SERVER, "demo", tmp.path() / dir, view, paths, adopt);
  }
  std::string message(const client::Error& e) { return e.user_error() ? e.user_error()->message : e.display(); }
};

TEST_F(WorkCheckout, WritesTheTipAndRegistersTheWorktree) {
  // Neither a nor a/b exists yet, so the checkout has to create the parent as well.
  auto r = run("a/b");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->files, 3u);
  EXPECT_EQ(r->seq, 3u);
  EXPECT_FALSE(r->differs);
  EXPECT_EQ(get(tmp.path() / "a/b/src/main.c"), "int main;\n");
  EXPECT_TRUE(worktree::holds_lock(r->root));
  auto state = worktree::read_state(r->root);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->encoding, 2u);
  EXPECT_EQ(state->base_root, server.listing.tree);
  // An empty view asks for the whole project. The listing is the last request by path, as fetched
  // objects are logged separately.
  EXPECT_EQ(server.paths.back(), "/projects/demo/tree?view=");
  auto store = ctx::open_store(ctx, SERVER, "demo");
  EXPECT_EQ(*local::list_worktrees(*store), std::vector<std::filesystem::path>{r->root});

  // Blobs the store holds are not fetched again; a non-empty folder is refused.
  size_t fetched = server.fetched.size();
  ASSERT_TRUE(run("second"));
  EXPECT_EQ(server.fetched.size(), fetched);
  // A single empty dot file is enough for the folder to count as not empty.
  put(tmp.path() / "hidden-only" / ".x", "");
  auto refused = run("hidden-only");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), tmp.path().string() + "/hidden-only already exists and is not empty");
}

TEST_F(WorkCheckout, ViewsAndPathValues) {
  // Values are split at commas, and a leading "./" and a trailing slash are dropped. A lone comma
  // yields no paths rather than empty ones.
  EXPECT_EQ(view_paths({"src,docs", "./lib/"}), (std::vector<std::string>{"src", "docs", "lib"}));
  EXPECT_TRUE(view_paths({","}).empty());
  json::Value v = json::Value::object();
  v.set("name", "docs");
  v.set("paths", json::Value(json::Array{json::Value("docs")}));
  server.views.push(v);
  // A named view takes precedence over paths given with it: "ignored" appears neither in the
  // report nor in the request.
  auto r = run("v", std::string("docs"), {"ignored"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->view, std::vector<std::string>{"docs"});
  EXPECT_EQ(server.paths.back(), "/projects/demo/tree?view=docs");
  auto missing = run("w", std::string("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "no view named nope");
  EXPECT_EQ(*missing.error().user_error()->hint, "list views with `trov view list --project demo`");
}

TEST_F(WorkCheckout, RefusesWhatTheServerMustNotDecide) {
  // A hostile listing: nothing is written outside, nothing at all is written.
  for (const char* bad : {"../escape", ".trov/worktree.json", ".git/hooks/post-checkout"}) {
    set_files({{"ok", "fine\n"}, {bad, "evil\n"}});
    auto r = run("hostile");
    EXPECT_FALSE(r) << bad;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "hostile")) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "escape"));
  // A blob that does not match its id is not stored.
  set_files({{"f", "content\n"}});
  server.tamper = true;
  EXPECT_FALSE(run("tampered"));
  // Reset so that the failures below come from their own causes and not from altered blobs.
  server.tamper = false;
  // A project name that would climb out of the stores folder.
  EXPECT_FALSE(checkout(ctx, SERVER, "../x", tmp.path() / "p", std::nullopt, {}, false));
  // The rebuilt tree must be the server's.
  server.listing.tree.bytes[0] ^= 1;
  auto mismatch = run("mismatch");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().display().find("checked-out tree hash does not match the server's"), std::string::npos);
  // Found before anything of the worktree is written.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "mismatch" / ".trov"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "mismatch" / "f"));
}

TEST_F(WorkCheckout, AdoptCountsDifferences) {
  put(tmp.path() / "ad" / "README", "hello\n");
  put(tmp.path() / "ad" / "src/main.c", "changed\n");
  put(tmp.path() / "ad" / "extra", "x");
  auto r = run("ad", std::nullopt, {}, true);
  ASSERT_TRUE(r) << r.error().display();
  // README matches and is not counted. src/main.c has other text, extra is not in the listing and
  // docs/a.md is not on disk, which makes 3. Adopting keeps the text on disk, as the next line
  // shows.
  EXPECT_EQ(r->differs, 3u);  // modified, added, deleted
  EXPECT_EQ(get(tmp.path() / "ad" / "src/main.c"), "changed\n");
  auto again = run("ad", std::nullopt, {}, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(message(again.error()), tmp.path().string() + "/ad is already a trov worktree");
}

TEST_F(WorkCheckout, AddListAndRemoveWorktrees) {
  // The paths arrive as one value joined by a comma. The worktree added below is given no view and
  // takes over these two paths.
  auto main = run("main", std::nullopt, {"src,docs"});
  ASSERT_TRUE(main);
  // Relative arguments are resolved against ctx.dir from here on, so "../other" is a sibling of
  // main.
  ctx.dir = main->root;
  auto added = add_worktree(ctx, "../other", std::nullopt);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->view, (std::vector<std::string>{"src", "docs"}));

  auto listing = list_worktrees(ctx);
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->entries.size(), 2u);
  for (const auto& e : listing->entries) {
    EXPECT_EQ(e.current, e.path == main->root);
    EXPECT_TRUE(e.state);
  }

  auto here = remove_worktree(ctx, ".", false);
  ASSERT_FALSE(here);
  EXPECT_EQ(message(here.error()), main->root.string() + " is the worktree you are in");
  // A folder inside a worktree is not one itself. The hint names the enclosing root, so the user
  // can see what to pass instead.
  auto inside = remove_worktree(ctx, "src", false);
  ASSERT_FALSE(inside);
  EXPECT_EQ(message(inside.error()), "src is not a trov worktree");
  EXPECT_EQ(*inside.error().user_error()->hint, "it is inside the worktree " + main->root.string() + "; name that");

  // Seven edits: five named, then the count of the rest.
  worktree::unlock(added->root);
  for (int i = 0; i < 7; ++i) put(added->root / "src" / ("new" + std::to_string(i)), "x");
  auto dirty = remove_worktree(ctx, "../other", false);
  ASSERT_FALSE(dirty);
  EXPECT_NE(message(dirty.error()).find("has 7 unrecorded edit(s) (src/new0, src/new1, src/new2, src/new3, src/new4 and 2 more)"),
            std::string::npos)
      << message(dirty.error());
  EXPECT_TRUE(std::filesystem::exists(added->root));

  // Files the scan does not track stop it too; a nested worktree always does.
  put(added->root / ".gitignore", "*.o\n");
  put(added->root / "docs/build.o", "x");
  auto forced_needed = remove_worktree(ctx, "../other", false);
  ASSERT_FALSE(forced_needed);
  EXPECT_NE(message(forced_needed.error()).find("2 ignored or untracked item(s) (.gitignore, docs/build.o)"), std::string::npos)
      << message(forced_needed.error());
  // The state file's presence marks a nested worktree, even with an empty object in it. The force
  // flag passed next does not override this refusal.
  put(added->root / "docs/nested/.trov/worktree.json", "{}");
  auto nested = remove_worktree(ctx, "../other", true);
  ASSERT_FALSE(nested);
  EXPECT_EQ(*nested.error().user_error()->hint, "remove that one first");
  std::filesystem::remove_all(added->root / "docs/nested");

  auto forced = remove_worktree(ctx, "../other", true);
  ASSERT_TRUE(forced) << forced.error().display();
  // The report of a forced removal lists what was thrown away. All seven edits are still there to
  // be listed, so the refused attempts deleted nothing.
  EXPECT_EQ(forced->discarded.size(), 7u);
  EXPECT_EQ(forced->untracked, (std::vector<std::string>{".gitignore", "docs/build.o"}));
  EXPECT_FALSE(std::filesystem::exists(added->root));
  auto store = ctx::open_store(ctx, SERVER, "demo");
  // The removed worktree is gone from the register too, which leaves main.
  EXPECT_EQ(local::list_worktrees(*store)->size(), 1u);

  // A registered worktree deleted by hand is only forgotten.
  auto third = run("third");
  ASSERT_TRUE(third);
  worktree::unlock(third->root);
  std::filesystem::remove_all(third->root);
  // No folder x exists, so the path must be simplified as text before it can match the registered
  // one.
  auto gone = remove_worktree(ctx, "../x/../third", false);
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_TRUE(gone->missing);
  // Neither on disk nor registered, which is an error, unlike the registered folder above that had
  // merely disappeared.
  auto never = remove_worktree(ctx, "../never", false);
  ASSERT_FALSE(never);
  EXPECT_EQ(message(never.error()), "../never is not a worktree of demo");
}

// A worktree of an older encoding is converted before its removal is
// checked, with the server's id map, so a refused removal leaves it usable.
TEST_F(WorkCheckout, RemovalConvertsAnOlderWorktreeFirst) {
  auto main = run("main");
  ASSERT_TRUE(main);
  auto other = run("other");
  ASSERT_TRUE(other);
  worktree::unlock(other->root);
  auto state = worktree::read_state(other->root);
  ASSERT_TRUE(state);
  const Hash new_tree = state->base_tree;
  // Any hash will do as the old id, as long as the server's map leads from it to the real tree.
  const Hash old_tree = hash::sha256(std::string_view("the tree in the old encoding"));
  server.encoding_map[old_tree] = new_tree;
  state->base_tree = old_tree;
  // Together with the old tree id this makes the state on disk look like that of an older
  // worktree. The files themselves are left as they were checked out.
  state->encoding = 0;
  ASSERT_TRUE(worktree::write_state_file(worktree::state_path(other->root), *state));
  // The edit makes the unforced removal refuse, so the worktree survives and its converted state
  // can be read.
  put(other->root / "edited", "x");

  ctx.dir = main->root;
  auto refused = remove_worktree(ctx, "../other", false);
  ASSERT_FALSE(refused);
  // Exactly one edit is found. With a base that was not converted, the comparison could not have
  // matched the unchanged files.
  EXPECT_NE(message(refused.error()).find("1 unrecorded edit(s) (edited)"), std::string::npos)
      << message(refused.error());
  // Read from disk again, since the conversion has to be saved and not just made in memory for the
  // check.
  auto after = worktree::read_state(other->root);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->encoding, worktree::CURRENT_ENCODING);
  EXPECT_EQ(after->base_tree, new_tree);
}

}  // namespace
}  // namespace trov::checkout
