/*
 * Checks how a command's context is made and what is derived from it: directories and token from
 * the environment, the config file, server addresses, paths inside the worktree, changeset
 * references and the worktree lock. Most tests work on a fixture with its own worktree and store.
 * Server answers come from an offline client or from a small subclass with fixed replies, so
 * references can be resolved with and without a server.
 */
#include "lib/ctx.h"

#include <gtest/gtest.h>

#include "lib/client.h"
#include "lib/local/changesets.h"
#include "record_fixture.h"

namespace trov::ctx {
namespace {

using record_test::Fixture;
namespace fs = std::filesystem;

// TROV_HOME is itself the config folder and holds the data folder, while HOME alone leads to
// .config/trov under it. A token of blanks counts as no token.
TEST(CtxEnv, DirectoriesAndToken) {
  ClientEnv a = client_env({{"TROV_HOME", "/h"}, {"TROV_TOKEN", "  "}, {"TROV_TOKEN_STORE", "file"}});
  EXPECT_EQ(a.config_dir, "/h");
  EXPECT_EQ(a.data_dir, "/h/data");
  EXPECT_FALSE(a.token_override);
  EXPECT_EQ(a.token_store, TokenStoreKind::File);
  ClientEnv b = client_env({{"HOME", "/u"}, {"TROV_TOKEN", "t0k"}});
  EXPECT_EQ(b.config_dir, "/u/.config/trov");
  EXPECT_EQ(b.token_override, "t0k");
}

// A missing file gives an empty config, while a file that cannot be parsed is an error. Nulls in
// optional fields and unknown keys are accepted.
TEST(CtxConfig, ReadsAndRefuses) {
  Fixture fx;
  fs::path dir = fx.root().parent_path();
  auto empty = load_config(dir);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->default_server);
  record_test::put(dir / "config.json",
                   R"({"default_server":"https://t.example","servers":{"https://t.example":)"
                   R"({"user":"ann","ca_cert":null,"token_store":"file"}},"persona":null,"extra":1})");
  auto cfg = load_config(dir);
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(cfg->default_server, "https://t.example");
  EXPECT_EQ(cfg->servers.at("https://t.example").user, "ann");
  // Column 38 in the refusal is the brace that closes the entry of x, the point where user is
  // known to be missing.
  record_test::put(dir / "config.json", R"({"servers":{"x":{"token_store":"file"}}})");
  auto bad = load_config(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "parsing " + (dir / "config.json").string() + ": missing field `user` at line 1 column 38");
  record_test::put(dir / "config.json", "{");
  EXPECT_FALSE(load_config(dir));
}

TEST(CtxMake, ChecksPersonaAndNormalisesServer) {
  Fixture fx;
  auto bad = make(fx.ctx().client, {}, fx.root(), std::string("no such/persona"), std::nullopt, std::nullopt);
  EXPECT_FALSE(bad);
  auto ok = make(fx.ctx().client, {}, fx.root(), std::nullopt, std::string("https://x.example//"), std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->server, "https://x.example");
}

TEST(CtxMake, NormaliseServerUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {" \t https://host/ \n", "https://host"},
      {"\u3000https://host//\u00a0", "https://host"},
      {"host:7878", "https://host:7878"},
      {"http://host", "http://host"},
      {"HTTP://host", "https://HTTP://host"},
      {"///", "https://"},
      {"", "https://"},
      {"https://", "https://https:"},
      {"https://h/a/", "https://h/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_server_url(in), out) << in;
}

TEST(CtxPaths, WorktreePathAndServerUrl) {
  Fixture fx;
  Ctx c = fx.ctx();
  // Relative arguments start from the command's folder, here src, and results are relative to the
  // worktree root. So "a/../b.txt" gives "src/b.txt", and ".." gives the root itself, written as
  // an empty path.
  c.dir = fx.root() / "src";
  EXPECT_EQ(*worktree_path_in(c, fx.root(), "a/../b.txt"), "src/b.txt");
  EXPECT_EQ(*worktree_path_in(c, fx.root(), (fx.root() / "x").string()), "x");
  EXPECT_EQ(*worktree_path_in(c, fx.root(), ".."), "");
  auto out = worktree_path_in(c, fx.root(), "../../etc");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().user_error()->message, "../../etc is outside the worktree");
  // On Linux a backslash belongs to the file's name.
  EXPECT_EQ(*worktree_path_in(c, fx.root(), "sub\\file.txt"), "src/sub\\file.txt");
  // With the backslash as an ordinary character this is one odd file name, so its dots do not
  // climb out of the folder.
  EXPECT_EQ(*worktree_path_in(c, fx.root(), "..\\..\\etc"), "src/..\\..\\etc");
  // A link is the worktree's own file; links of folders are followed.
  fs::create_directories(fx.root() / "src");
  // The last part of a path is not followed, so the link itself is src/out. In "out/passwd" the
  // link is a folder on the way, which leads to /etc and is refused.
  fs::create_symlink("/etc", fx.root() / "src" / "out");
  EXPECT_EQ(*worktree_path_in(c, fx.root(), "out"), "src/out");
  EXPECT_FALSE(worktree_path_in(c, fx.root(), "out/passwd"));
  // Entering the worktree through a link to its root must give the same paths as entering it
  // directly, even for a file that does not exist yet.
  fs::create_directory_symlink(fx.root(), fx.root().parent_path() / "alias");
  c.dir = fx.root().parent_path() / "alias" / "src";
  EXPECT_EQ(*worktree_path_in(c, fx.root(), "new.txt"), "src/new.txt");
  fs::remove(fx.root().parent_path() / "alias");
  EXPECT_EQ(out.error().user_error()->hint, "worktree root is " + fx.root().string());

  auto wt = fx.load();
  // A server set on the context wins over the worktree's own, and the config's default serves when
  // there is no worktree. With none of them the user is told that no login exists.
  EXPECT_EQ(*server_url(fx.ctx(), &wt), Fixture::kServer);
  Ctx bare = fx.ctx();
  EXPECT_EQ(server_url(bare, nullptr).error().user_error()->message, "not logged in to any server");
  bare.config.default_server = "https://d.example";
  EXPECT_EQ(*server_url(bare, nullptr), "https://d.example");
  bare.server = "https://s.example";
  EXPECT_EQ(*server_url(bare, &wt), "https://s.example");
}

TEST(CtxClient, OfflineByDefault) {
  Fixture fx;
  // Making the client succeeds although nothing can be reached; the refusal comes with the first
  // request.
  auto c = client_for(fx.ctx(), "http://127.0.0.1:9");
  ASSERT_TRUE(c);
  auto r = (*c)->tip("demo");
  ASSERT_FALSE(r);
  const client::UserError* u = r.error().user_error();
  EXPECT_EQ(u->code, "offline");
  EXPECT_TRUE(u->message.starts_with("cannot reach http://127.0.0.1:9: "));
  EXPECT_EQ(u->hint, "check the server is running; local work is kept and syncs later");
  // The offline mark is still found under added context, so callers may wrap the error before they
  // test for it.
  EXPECT_TRUE(error::is_offline(r.error().context("pushing")));
  EXPECT_EQ(error::code(client::Error::other("x")), "error");
  // The ü is written as its two UTF-8 bytes, C3 and BC. The slash is kept, so this must not be
  // relied on to escape one inside a name.
  EXPECT_EQ(client::encode_component("a b/ü~,"), "a%20b/%C3%BC~,");
}

// A server that knows one changeset at version 3 and one landed revision.
class RefServer : public client::OfflineClient {
 public:
  explicit RefServer(Uuid id) : OfflineClient("http://127.0.0.1:9"), id_(id) {}
  client::Result<client::ChangesetInfo> get_changeset_info(std::string_view path) override {
    paths.emplace_back(path);
    client::ChangesetInfo info;
    info.id = id_;
    info.version = 3;
    return info;
  }
  client::Result<client::LogPage> log(std::string_view path) override {
    paths.emplace_back(path);
    client::LogPage page;
    page.entries.emplace_back();
    page.entries.back().changesets.push_back(records::LandedRef{id_, "Fix parser", "ann", std::nullopt});
    return page;
  }
  // Holds the paths given to the two overrides, in call order, so a test can check which query a
  // reference was turned into.
  std::vector<std::string> paths;

 private:
  Uuid id_;
};

TEST(CtxRefs, ResolveChangesetRef) {
  Fixture fx;
  auto store = fx.store();
  local::LocalChangeset rec;
  rec.id = Uuid::new_v4();
  rec.state = "active";
  // The local record says 2 while RefServer says 3. That "/3" is accepted and "/2" refused below
  // shows that the server's version decides.
  rec.server_version = 2;
  ASSERT_TRUE(local::save_changeset(store, rec));
  client::OfflineClient offline("http://127.0.0.1:9");
  std::string s = local::short_id(rec.id);
  // A prefix of one local record, and a whole id, need no server.
  auto r = resolve_changeset_ref(offline, store, "demo", s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, rec.id);
  Uuid other = Uuid::new_v4();
  // A whole id is taken as given, even when no local record has it, so success here does not prove
  // that the changeset exists.
  EXPECT_EQ(resolve_changeset_ref(offline, store, "demo", other.to_string())->id, other);

  // Success gives a pair of empty strings, so a reference accepted by mistake fails the comparison
  // instead of reading an error that is not there.
  auto message = [](const client::Result<ChangesetRef>& res) {
    return res ? std::pair<std::string, std::string>{} : std::pair{res.error().user_error()->message,
                                                                    res.error().user_error()->hint.value_or("")};
  };
  RefServer server(rec.id);
  EXPECT_EQ(resolve_changeset_ref(server, store, "demo", s + "/3")->version, 3u);
  EXPECT_EQ(message(resolve_changeset_ref(server, store, "demo", s + "/2")),
            std::pair(s + "/2 is version 2, but " + s + " is now at version 3",
                      "this command acts on the current version: use `" + s + "` or `" + s + "/3`; `trov show " + s +
                          "/2..3` shows what changed"));
  // The revision is refused even though the server knows it; the log is asked only to name the
  // landed changeset in the hint.
  EXPECT_EQ(message(resolve_changeset_ref(server, store, "demo", "@12")),
            std::pair(std::string("@12 is a mainline revision; this command needs a changeset"),
                      "@12 landed `" + s + "` (Fix parser); see it with `trov show @12`"));
  EXPECT_EQ(server.paths.back(), "/projects/demo/log?seq=12&limit=1");
  // These run with the offline client, so "@12" gets the general hint here. The refusal itself
  // comes from the form of the text and does not turn into an offline error.
  const std::pair<const char*, std::pair<const char*, const char*>> refusals[] = {
      {"@12",
       {"@12 is a mainline revision; this command needs a changeset", "see it with `trov show @12` or `trov diff @12`"}},
      {"@", {"@ is a mainline revision; this command needs a changeset", "see it with `trov show @` or `trov diff @`"}},
      {"@10..@12",
       {"@10..@12 is a range of mainline revisions; this command needs a changeset", "see it with `trov diff @10..@12`"}},
      {"af13f842/1..3",
       {"af13f842/1..3 compares two versions; this command needs one changeset",
        "use `af13f842`; compare with `trov show af13f842/1..3` or `trov diff af13f842/1..3`"}},
  };
  for (const auto& [text, want] : refusals)
  {
    std::pair<std::string, std::string> expected(want);
    EXPECT_EQ(message(resolve_changeset_ref(offline, store, "demo", text)), expected) << text;
  }
  // A version check and an unknown prefix ask the server.
  EXPECT_TRUE(error::is_offline(resolve_changeset_ref(offline, store, "demo", s + "/2").error()));
  EXPECT_TRUE(error::is_offline(resolve_changeset_ref(offline, store, "demo", "ffffffff").error()));
  // Wildcards of the store's match are plain text here: no local record
  // begins with them, so the server is asked.
  EXPECT_TRUE(error::is_offline(resolve_changeset_ref(offline, store, "demo", "%").error()));
}

}  // namespace
}  // namespace trov::ctx

namespace trov::ctx {
namespace {

TEST(CtxLock, ReleasedAfterAnOperationUnlessHeldBefore) {
  record_test::Fixture fx;
  {
    auto wt = open_worktree(fx.ctx());
    ASSERT_TRUE(wt && *wt);
    EXPECT_TRUE(worktree::holds_lock(fx.root()));
    // Opening the worktree leaves the lock held. It is released by hand, or the next block would
    // start with a lock held before it.
    worktree::unlock(fx.root());
  }
  {
    // The guard is made while the lock is still free, before the worktree is opened, and its end
    // releases the lock taken in between.
    LockGuard g = guard_lock(fx.ctx());
    auto wt = require_worktree(fx.ctx());
    ASSERT_TRUE(wt);
  }
  EXPECT_FALSE(worktree::holds_lock(fx.root()));
  // Now the test itself holds the lock first, so the end of the session must leave it in place.
  ASSERT_TRUE(worktree::lock(fx.root()));
  {
    auto s = open_session(fx.ctx());
    ASSERT_TRUE(s) << s.error().display();
  }
  EXPECT_TRUE(worktree::holds_lock(fx.root()));  // the outer holder keeps it
  worktree::unlock(fx.root());
  {
    auto s = open_session(fx.ctx());
    ASSERT_TRUE(s);
  }
  EXPECT_FALSE(worktree::holds_lock(fx.root()));
}

}  // namespace
}  // namespace trov::ctx
