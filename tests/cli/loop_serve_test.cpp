// The whole loop between worktrees and the real `trov serve` on loopback,
// driven through the real `trov` executable: projects, checkout, record,
// land, sync with conflicts, divergence and its resolution, the log, undo,
// the daemon, and a server that dies or answers garbage part-way.
//
// Steps that need a server route this server does not offer yet (it
// answers 501) are skipped with the route named.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/sqlite.h"
#include "tests/cli/cli_process.h"
#include "tests/http/http_server.h"
#include "tests/http/serve_process.h"
#include "tests/sql/backend.h"
#include "tests/temp_dir.h"

namespace trov::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

json::Value parsed(const Ran& r) {
  auto v = json::parse(r.out);
  EXPECT_TRUE(v) << r.out << r.err;
  return v ? std::move(*v) : json::Value();
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (auto k : keys) {
    if (!cur) return nullptr;
    cur = cur->find(k);
  }
  return cur;
}

uint64_t u64_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* x = at(v, keys);
  return x && x->as_u64() ? *x->as_u64() : UINT64_MAX;
}

bool flag_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* x = at(v, keys);
  return x && x->as_bool() && *x->as_bool();
}

std::vector<std::string> strings_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  if (const json::Value* x = at(v, keys); x && x->as_array())
    for (const auto& e : *x->as_array())
      if (e.as_string()) out.push_back(*e.as_string());
  return out;
}

// A background `trov` (the daemon), stopped with SIGINT then SIGKILL.
class Background {
 public:
  Background(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env,
             const fs::path& log)
      : child_(TROV_TEST_BIN, args, env) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (log.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn(&pid_, TROV_TEST_BIN, &fa, nullptr, child_.argv.data(), child_.envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  ChildArgs child_;
  pid_t pid_ = -1;
};

// Waits up to `limit` for the condition, checking every 100 ms.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = serve_init(dir.path() / "data", db_args);
    ASSERT_TRUE(t) << t.error();
    token = *t;
    start_server();
    url = server->url("");
    ASSERT_EQ(trov({"login", url, "--token", token}, dir.path()).status, 0);
    Ran created = trov({"project", "create", "web"}, dir.path());
    ASSERT_EQ(created.status, 0) << created.err;
  }

  void start_server(const std::string& listen = "127.0.0.1:0") {
    server = std::make_unique<ServeProcess>(dir.path(), db_args, listen);
    ASSERT_NE(server->port(), 0) << server->stderr_text();
  }
  // The same data on the same port, after the server died.
  void restart_server() {
    int port = server->port();
    server.reset();
    for (int i = 0; i < 50; ++i) {
      start_server(fmt::format("127.0.0.1:{}", port));
      if (server->port() == port) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "could not start the server again on port " << port;
  }

  // A second machine: commands run under `other` use a home of their own
  // (their own configuration and local stores).
  fs::path other() const { return dir.path() / "other"; }
  std::map<std::string, std::string> env(const fs::path& cwd = {}) const {
    const bool second = !cwd.empty() && cwd.string().starts_with(other().string());
    return {{"TROV_HOME", (dir.path() / (second ? "home2" : "home")).string()},
            {"TROV_TOKEN_STORE", "file"},
            {"TROV_NO_UPDATE_CHECK", "1"},
            {"TROV_NO_UPDATE_HINT", "1"}};
  }
  Ran trov(const std::vector<std::string>& args, const fs::path& cwd) const { return run_trov(args, cwd, env(cwd)); }
  Ran ok(const std::vector<std::string>& args, const fs::path& cwd) const {
    Ran r = trov(args, cwd);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out << r.err;
    return r;
  }
  json::Value ok_json(std::vector<std::string> args, const fs::path& cwd) const {
    args.insert(args.begin(), "--json");
    return parsed(ok(args, cwd));
  }

  // Whether the server offers a route (it answers 501 for one not built).
  bool offers(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + token};
    if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", body});
    args.push_back(url + "/api/v1" + path);
    return status_of(curl(args).out) != 501;
  }
  // The routes the loop needs, the first one missing named.
  std::optional<std::string> missing_route() const {
    const std::pair<std::string, std::string> routes[] = {
        {"GET", "/projects/web/tip"},
        {"GET", "/projects/web/tree?seq=0&view="},
        {"GET", "/projects/web/diff?from=0&to=0&view="},
        {"GET", "/projects/web/changesets"},
        {"GET", "/projects/web/log"},
    };
    for (const auto& [m, p] : routes)
      if (!offers(m, p)) return m + " " + p;
    if (!offers("POST", "/projects/web/objects/missing", R"({"hashes":[]})")) return "POST objects/missing";
    if (!offers("POST", "/projects/web/objects/fetch", R"({"hashes":[]})")) return "POST objects/fetch";
    return std::nullopt;
  }

  // A checked-out worktree of web.
  fs::path checkout(const std::string& name, const fs::path& where = {}) {
    fs::path at = where.empty() ? dir.path() : where;
    ok({"checkout", "web", name}, at);
    return at / name;
  }
  std::string start(const fs::path& wt, const std::string& title) {
    json::Value v = ok_json({"new", title}, wt);
    const json::Value* id = v.find("id");
    EXPECT_TRUE(id && id->as_string()) << json::to_string(v);
    return id && id->as_string() ? *id->as_string() : std::string();
  }

  // Signs in on the second machine (`other`).
  void second_machine() {
    fs::create_directories(other());
    ASSERT_EQ(trov({"login", url, "--token", token}, other()).status, 0);
  }
  // A changeset of one file, recorded and landed from `from`; `to` synced.
  void land_file(const fs::path& from, const fs::path& to, const std::string& name, const std::string& text) {
    start(from, "Base");
    write_file(from / name, text);
    ok({"record"}, from);
    ok({"land"}, from);
    ok({"sync"}, to);
  }

  TempDir dir;
  std::unique_ptr<sql::testing::PgDatabase> pg;  // the server's database, when not SQLite in `data`
  std::vector<std::string> db_args;
  std::string token, url;
  std::unique_ptr<ServeProcess> server;
};


#define NEEDS_ROUTES()                                                              \
  do {                                                                              \
    if (auto missing = missing_route())                                             \
      GTEST_SKIP() << "this server does not offer " << *missing << " yet";          \
  } while (0)

TEST_F(Loop, ProjectsAreCreatedListedAndShown) {
  Ran again = trov({"project", "create", "web"}, dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("web"), std::string::npos) << again.err;

  json::Value made = ok_json({"project", "create", "docs", "-d", "Handbook"}, dir.path());
  EXPECT_EQ(*made.find("name")->as_string(), "docs");
  EXPECT_EQ(*made.find("description")->as_string(), "Handbook");
  Ran list = ok({"project", "list"}, dir.path());
  EXPECT_NE(list.out.find("- **web** (no revision yet)\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("- **docs** (no revision yet) Handbook\n"), std::string::npos) << list.out;
  json::Value shown = ok_json({"project", "show", "docs"}, dir.path());
  EXPECT_EQ(*at(shown, {"project", "name"})->as_string(), "docs");
  EXPECT_EQ(*at(shown, {"server"})->as_string(), url);
  const json::Value* members = shown.find("members");
  ASSERT_TRUE(members && members->as_array()) << json::to_string(shown);
  EXPECT_NE(json::to_string(*members).find("\"ann\""), std::string::npos) << json::to_string(*members);
  Ran show_text = ok({"project", "show", "docs"}, dir.path());
  EXPECT_NE(show_text.out.find("### Members\n\n- ann ("), std::string::npos) << show_text.out;
  // Members and roles.
  Ran members_text = ok({"--project", "docs", "project", "member", "list"}, dir.path());
  EXPECT_EQ(members_text.out, "### Members of docs\n\n- ann (admin)\n");
  Ran no_user = trov({"--project", "docs", "project", "member", "add", "bob", "--role", "developer"}, dir.path());
  EXPECT_EQ(no_user.status, 1);
  EXPECT_NE(no_user.err.find("no user named \"bob\""), std::string::npos) << no_user.err;
  json::Value roles = ok_json({"--project", "docs", "project", "role", "list"}, dir.path());
  std::string role_names;
  for (const auto& r : *roles.as_array()) role_names += *r.find("name")->as_string() + " ";
  EXPECT_EQ(role_names, "admin developer viewer ");
  Ran no_role = trov({"--project", "docs", "project", "role", "remove", "nope"}, dir.path());
  EXPECT_EQ(no_role.status, 1);
  Ran unknown = trov({"project", "show", "nope"}, dir.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no project named \"nope\""), std::string::npos) << unknown.err;
}

TEST_F(Loop, RolesAreDefinedChangedAndRemoved) {
  auto role = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", "web", "project", "role"});
    return args;
  };
  Ran made = ok(role({"add", "reviewer", "--can", "approve,tasks", "--can", "check", "-d", "Reviews, no code"}),
                dir.path());
  EXPECT_NE(made.out.find("Saved the role reviewer.\n\n### Roles of web\n\n"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("- **reviewer**: approve, check, tasks; 0 member(s) — Reviews, no code\n"),
            std::string::npos)
      << made.out;
  // `set` is the same command; the role is replaced, not merged.
  json::Value changed = ok_json(role({"set", "reviewer", "--can", "land"}), dir.path());
  std::string abilities;
  for (const auto& r : *changed.as_array())
    if (*r.find("name")->as_string() == "reviewer") abilities = json::to_string(*r.find("abilities"));
  EXPECT_EQ(abilities, R"(["land"])") << json::to_string(changed);

  // A bad ability is refused before anything is sent.
  Ran bad = trov(role({"add", "reviewer", "--can", "approve,fly"}), dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unknown ability \"fly\""), std::string::npos) << bad.err;
  EXPECT_NE(ok(role({"list"}), dir.path()).out.find("- **reviewer**: land; 0 member(s)\n"), std::string::npos);

  ok(role({"remove", "reviewer"}), dir.path());
  EXPECT_EQ(ok(role({"list"}), dir.path()).out.find("reviewer"), std::string::npos);
}

TEST_F(Loop, TheRefsOverviewShowsTheTipRefsTagsAndRules) {
  NEEDS_ROUTES();
  Ran empty = ok({"--project", "web", "ref", "list"}, dir.path());
  EXPECT_EQ(empty.out, "### Refs of web\n\n- **tip**: no revision yet\n");

  fs::path w1 = checkout("w1");
  start(w1, "One");
  write_file(w1 / "a.txt", "a\n");
  ok({"record"}, w1);
  ok({"land"}, w1);
  auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
    ProgramRun r = curl({"-X", method, "-H", "Authorization: Bearer " + token, "-H", "content-type: application/json",
                         "--data-binary", body, url + "/api/v1/projects/web" + path});
    EXPECT_EQ(status_of(r.out), 200) << method << " " << path << "\n" << r.out;
    return body_of(r.out);
  };
  api("PUT", "/refs/stable", R"({"seq":1,"tag":false,"signature":null,"force":false})");
  api("PUT", "/refs/v1", R"({"seq":1,"tag":true,"signature":null,"force":false})");
  auto info = json::parse(body_of(curl({"-H", "Authorization: Bearer " + token, url + "/api/v1/projects/web"}).out));
  ASSERT_TRUE(info && info->find("rules")) << (info ? json::to_string(*info) : "");
  json::Value rules = *info->find("rules");
  json::Value rule = json::Value::object();
  rule.set("name", "stable");
  json::Value require = json::Value::array();
  require.push(json::Value("tests"));
  require.push(json::Value("e2e"));
  rule.set("require", std::move(require));
  rule.set("advance", true);
  json::Value rule_list = json::Value::array();
  rule_list.push(std::move(rule));
  rules.set("ref_rules", std::move(rule_list));
  api("PUT", "/rules", json::to_string(rules));

  Ran listed = ok({"ref", "list"}, w1);
  EXPECT_NE(listed.out.find("### Refs of web\n\n- **tip** @1 (tree "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("- **stable** @1 by ann, "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("- **v1** (tag) @1 by ann, "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("### Ref rules\n\n- **stable** needs tests, e2e; moves by itself"), std::string::npos)
      << listed.out;
  json::Value v = ok_json({"ref", "list"}, w1);
  EXPECT_EQ(u64_at(v, {"tip", "seq"}), 1u) << json::to_string(v);
  EXPECT_EQ(v.find("refs")->as_array()->size(), 2u) << json::to_string(v);
  EXPECT_EQ(json::to_string(*v.find("ref_rules")), R"([{"advance":true,"name":"stable","require":["tests","e2e"]}])");

  Ran unknown = trov({"--project", "nope", "ref", "list"}, dir.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nope"), std::string::npos) << unknown.err;
}

TEST_F(Loop, NamespacesAndViewsAreSetListedAndDeleted) {
  auto web = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", "web", "namespace"});
    return args;
  };
  // A bad grant is refused before anything is sent; the first bad one is named.
  for (const char* grant : {"members:admin", "public", "members:READ"}) {
    Ran bad = trov(web({"set", "team", "--grant", "members:read", "--grant", grant}), dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(std::string("bad grant ") + grant), std::string::npos) << bad.err;
  }
  Ran set = ok(web({"set", "team/backend", "--grant", "members:read", "--grant", "user:ann:write", "--unlisted"}),
               dir.path());
  EXPECT_NE(set.out.find("- `team/backend` (unlisted; members:read; user:ann:write)"), std::string::npos) << set.out;
  Ran listed = ok(web({"list"}), dir.path());
  EXPECT_NE(listed.out.find("- `team/backend` (unlisted; members:read; user:ann:write)\n"), std::string::npos)
      << listed.out;
  ok(web({"delete", "team/backend"}), dir.path());
  EXPECT_EQ(ok(web({"list"}), dir.path()).out.find("team/backend"), std::string::npos);
  Ran gone = trov(web({"delete", "team/backend"}), dir.path());
  EXPECT_EQ(gone.status, 1);

  auto view = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", "web", "view"});
    return args;
  };
  EXPECT_NE(ok(view({"list"}), dir.path()).out.find("No views yet"), std::string::npos);
  ok(view({"set", "docs", "docs", "site/help"}), dir.path());
  EXPECT_NE(ok(view({"list"}), dir.path()).out.find("- **docs**: `docs`, `site/help`\n"), std::string::npos);
  ok(view({"delete", "docs"}), dir.path());
  EXPECT_NE(ok(view({"list"}), dir.path()).out.find("No views yet"), std::string::npos);
}

TEST_F(Loop, RecordLandSyncConflictsAndTheLog) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1"), w2 = checkout("w2");

  // A first file lands as seq 1 and reaches the other worktree.
  std::string a = start(w1, "Add a");
  write_file(w1 / "a.txt", "one\ntwo\nthree\n");
  json::Value rec = ok_json({"record"}, w1);
  EXPECT_NE(u64_at(rec, {"version"}), UINT64_MAX) << json::to_string(rec);
  json::Value landed = ok_json({"land"}, w1);
  EXPECT_EQ(u64_at(landed, {"land", "seq"}), 1u) << json::to_string(landed);
  EXPECT_EQ(u64_at(landed, {"sync", "to_seq"}), 1u);
  json::Value s2 = ok_json({"sync"}, w2);
  EXPECT_EQ(u64_at(s2, {"from_seq"}), 0u);
  EXPECT_EQ(u64_at(s2, {"to_seq"}), 1u);
  EXPECT_EQ(file_text(w2 / "a.txt"), "one\ntwo\nthree\n");

  // Both edit the same line; w1's lands first.
  start(w1, "Two in w1");
  write_file(w1 / "a.txt", "one\ntwo from w1\nthree\n");
  ok({"record"}, w1);
  std::string b = start(w2, "Two in w2");
  write_file(w2 / "a.txt", "one\ntwo from w2\nthree\n");
  ok({"record"}, w2);
  EXPECT_EQ(u64_at(ok_json({"land"}, w1), {"land", "seq"}), 2u);

  json::Value s3 = ok_json({"sync"}, w2);
  EXPECT_EQ(u64_at(s3, {"to_seq"}), 2u);
  EXPECT_EQ(strings_at(s3, {"needs_resolving"}), std::vector<std::string>{b}) << json::to_string(s3);
  std::string text = file_text(w2 / "a.txt");
  EXPECT_EQ(text, "one\n<<<<<<< tip\ntwo from w1\n=======\ntwo from w2\n>>>>>>> changeset " + b.substr(0, 8) +
                      "\nthree\n");
  // The server counts it conflicted too, and the listing says so.
  json::Value listed = ok_json({"list"}, w2);
  std::string state;
  if (const json::Array* rows = listed.as_array())
    for (const json::Value& row : *rows)
      if (const json::Value* rid = row.find("id"); rid && rid->as_string() && *rid->as_string() == b)
        state = row.find("state") && row.find("state")->as_string() ? *row.find("state")->as_string() : "";
  EXPECT_EQ(state, "conflicted") << json::to_string(listed);
  Ran list = ok({"list"}, w2);
  EXPECT_NE(list.out.find(b.substr(0, 8)), std::string::npos) << list.out;
  // A changeset with markers may not land.
  Ran refused = trov({"land"}, w2);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("has unresolved conflicts"), std::string::npos) << refused.err;

  // Resolved and recorded, it lands as seq 3, and w1 follows.
  write_file(w2 / "a.txt", "one\ntwo from both\nthree\n");
  ok({"record"}, w2);
  EXPECT_EQ(u64_at(ok_json({"land"}, w2), {"land", "seq"}), 3u);
  EXPECT_EQ(u64_at(ok_json({"sync"}, w1), {"to_seq"}), 3u);
  EXPECT_EQ(file_text(w1 / "a.txt"), "one\ntwo from both\nthree\n");

  // A look at an older revision, and the sync that comes back from it.
  ok({"goto", "@1"}, w1);
  EXPECT_EQ(file_text(w1 / "a.txt"), "one\ntwo\nthree\n");
  json::Value back = ok_json({"sync"}, w1);
  EXPECT_EQ(u64_at(back, {"returned_from"}), 1u) << json::to_string(back);
  EXPECT_EQ(file_text(w1 / "a.txt"), "one\ntwo from both\nthree\n");

  // The log lists every land.
  json::Value log = ok_json({"log"}, w1);
  std::string all = json::to_string(log);
  for (const std::string& id : {a, b}) EXPECT_NE(all.find(id), std::string::npos) << all;
  Ran log_text = ok({"log"}, w1);
  for (const char* seq : {"@1", "@2", "@3"}) EXPECT_NE(log_text.out.find(seq), std::string::npos) << log_text.out;

  // Undo after a record puts the changeset back as it was before it.
  start(w1, "Undone");
  write_file(w1 / "c.txt", "c\n");
  ok({"record"}, w1);
  ok({"undo"}, w1);
  json::Value st = ok_json({"status"}, w1);
  EXPECT_NE(json::to_string(st).find("c.txt"), std::string::npos) << json::to_string(st);
  EXPECT_EQ(file_text(w1 / "c.txt"), "c\n");
}

TEST_F(Loop, AStackIsRebasedOntoTheTipWithWhatItBuildsOn) {
  NEEDS_ROUTES();
  second_machine();
  fs::path w1 = checkout("w1"), w2 = checkout("w2", other());
  land_file(w1, w2, "s.txt", "1\n2\n3\n4\n5\n6\n");

  // b builds on a, both on line 1 of the same file, recorded while the
  // server is away; meanwhile another machine lands a change of line 6.
  // The sync sends both and brings the worktree onto the tip with them.
  server->stop(SIGKILL);
  std::string a = start(w1, "First");
  write_file(w1 / "s.txt", "1 a\n2\n3\n4\n5\n6\n");
  ok({"record"}, w1);
  std::string b = json::to_string(ok_json({"new", "Second", "--after", a.substr(0, 8)}, w1));
  b = b.substr(b.find("\"id\":\"") + 6, 36);
  write_file(w1 / "s.txt", "1 a b\n2\n3\n4\n5\n6\n");
  ok({"record"}, w1);
  restart_server();
  start(w2, "Tip");
  write_file(w2 / "s.txt", "1\n2\n3\n4\n5\n6 tip\n");
  ok({"record"}, w2);
  ok({"land"}, w2);

  json::Value s = ok_json({"sync"}, w1);
  EXPECT_EQ(u64_at(s, {"to_seq"}), 2u);
  EXPECT_TRUE(strings_at(s, {"needs_resolving"}).empty()) << json::to_string(s);
  EXPECT_EQ(file_text(w1 / "s.txt"), "1 a b\n2\n3\n4\n5\n6 tip\n");
  // The series lands in order.
  EXPECT_EQ(u64_at(ok_json({"land", a.substr(0, 8), b.substr(0, 8)}, w1), {"land", "seq"}), 3u);
  ok({"sync"}, w2);
  EXPECT_EQ(file_text(w2 / "s.txt"), "1 a b\n2\n3\n4\n5\n6 tip\n");
}

TEST_F(Loop, ADivergedChangesetIsSettledByMergeMineOrTheirs) {
  NEEDS_ROUTES();
  second_machine();
  fs::path w1 = checkout("w1"), w2 = checkout("w2", other());
  land_file(w1, w2, "base.txt", "1\n2\n3\n4\n5\n");

  // One changeset, edited on two machines: the other's version reaches the
  // server first, so this one's push is refused as diverged.
  std::string id = start(w1, "Shared");
  const std::string sid = id.substr(0, 8);
  write_file(w1 / "base.txt", "1 mine\n2\n3\n4\n5\n");
  ok({"record"}, w1);
  ok({"apply", sid}, w2);
  auto diverge = [&](const std::string& theirs, const std::string& mine) {
    write_file(w2 / "base.txt", theirs);
    ok({"record", "-c", sid}, w2);
    write_file(w1 / "base.txt", mine);
    Ran r = ok({"record"}, w1);
    EXPECT_NE(r.out.find("`trov resolve " + sid + " --merge`"), std::string::npos) << r.out;
  };
  diverge("1 mine\n2\n3\n4\n5 theirs\n", "1 mine\n2 more mine\n3\n4\n5\n");
  Ran refused = trov({"land"}, w1);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("`" + sid + "` has diverged from the server"), std::string::npos) << refused.err;
  Ran not_yet = trov({"resolve", sid, "--merge"}, w2);
  EXPECT_EQ(not_yet.status, 1);
  EXPECT_NE(not_yet.err.find("`" + sid + "` has not diverged"), std::string::npos) << not_yet.err;

  // Merge: both edits, on top of the server's version, pushed by the sync.
  json::Value merged = ok_json({"resolve", sid, "--merge"}, w1);
  EXPECT_EQ(file_text(w1 / "base.txt"), "1 mine\n2 more mine\n3\n4\n5 theirs\n");
  EXPECT_EQ(strings_at(merged, {"sync", "needs_resolving"}).size(), 0u) << json::to_string(merged);
  ok({"sync"}, w2);
  EXPECT_EQ(file_text(w2 / "base.txt"), "1 mine\n2 more mine\n3\n4\n5 theirs\n");

  // Theirs: this machine gives up its divergence and takes the other's version.
  diverge("1 mine\n2 more mine\n3 w2\n4\n5 theirs\n", "1 mine\n2 more mine\n3 w1\n4\n5 theirs\n");
  ok({"resolve", sid, "--theirs"}, w1);
  EXPECT_EQ(file_text(w1 / "base.txt"), "1 mine\n2 more mine\n3 w2\n4\n5 theirs\n");

  // Mine: this machine's version goes over the server's.
  diverge("1 mine\n2 more mine\n3 w2\n4 w2\n5 theirs\n", "1 mine\n2 more mine\n3 w2\n4 w1\n5 theirs\n");
  ok({"resolve", sid, "--mine"}, w1);
  ok({"sync"}, w2);
  EXPECT_EQ(file_text(w2 / "base.txt"), "1 mine\n2 more mine\n3 w2\n4 w1\n5 theirs\n");
  EXPECT_EQ(u64_at(ok_json({"land", sid}, w1), {"land", "seq"}), 2u);
}

TEST_F(Loop, ShowEditMoveCheckAndArchiveAChangeset) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1"), w2 = checkout("w2");
  land_file(w1, w2, "a.txt", "one\n");
  std::string id = start(w1, "First title");
  const std::string sid = id.substr(0, 8);
  write_file(w1 / "a.txt", "one\ntwo\n");
  ok({"record"}, w1);

  // Show: the server's record with its versions.
  json::Value shown = ok_json({"show", sid}, w1);
  EXPECT_EQ(*shown.find("title")->as_string(), "First title");
  EXPECT_GE(shown.find("versions")->as_array()->size(), 1u) << json::to_string(shown);

  // Edit and move change it on the server; the local record follows.
  ok({"edit", sid, "--title", "Better title"}, w1);
  ok({"move", sid, "team"}, w1);
  json::Value edited = ok_json({"show", sid}, w2);
  EXPECT_EQ(*edited.find("title")->as_string(), "Better title");
  EXPECT_EQ(*edited.find("namespace")->as_string(), "team");
  json::Value st = ok_json({"status"}, w1);
  EXPECT_NE(json::to_string(st).find("Better title"), std::string::npos) << json::to_string(st);

  // Check: clean on the tip, and in conflict once the tip changes the line.
  json::Value clean = ok_json({"check"}, w1);
  ASSERT_TRUE(clean.as_array() && !clean.as_array()->empty()) << json::to_string(clean);
  EXPECT_TRUE(flag_at(clean.as_array()->front(), {"clean"})) << json::to_string(clean);
  start(w2, "Other");
  write_file(w2 / "a.txt", "one\nTWO\n");
  ok({"record"}, w2);
  ok({"land"}, w2);
  json::Value conflicting = ok_json({"check", sid}, w1);
  EXPECT_FALSE(flag_at(conflicting.as_array()->front(), {"clean"})) << json::to_string(conflicting);
  Ran none = trov({"check"}, dir.path());
  EXPECT_EQ(none.status, 1);

  // Archive takes it out of flight and out of this worktree.
  ok({"archive", sid}, w1);
  json::Value after = ok_json({"status"}, w1);
  EXPECT_EQ(json::to_string(after).find(id), std::string::npos) << json::to_string(after);
  json::Value gone = ok_json({"show", sid}, w2);
  EXPECT_EQ(*gone.find("state")->as_string(), "archived");
  json::Value s = ok_json({"sync"}, w1);
  EXPECT_TRUE(s.find("pushed")->as_array()->empty()) << "an archived changeset is not pushed";
}

TEST_F(Loop, AResetIsShownFirstAndTheWorktreeFollowsIt) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1");
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    ids.push_back(start(w1, fmt::format("Step {}", i)));
    write_file(w1 / "steps.txt", fmt::format("{}\n", i));
    ok({"record"}, w1);
    EXPECT_EQ(u64_at(ok_json({"land"}, w1), {"land", "seq"}), static_cast<uint64_t>(i));
  }
  Ran dry = ok({"project", "reset", "1", "--dry-run"}, w1);
  EXPECT_NE(dry.out.find("would abandon 2 revision(s) (@2..@3) and 2 landed changeset(s):"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("- `" + ids[1].substr(0, 8) + "` Step 2\n"), std::string::npos) << dry.out;
  // Without a terminal to ask on, nothing happens without --yes.
  Ran unasked = trov({"project", "reset", "1"}, w1);
  EXPECT_EQ(unasked.status, 1);
  EXPECT_NE(unasked.err.find("Nothing was changed."), std::string::npos) << unasked.err;
  EXPECT_EQ(u64_at(ok_json({"sync"}, w1), {"to_seq"}), 3u);

  json::Value done = ok_json({"project", "reset", "1", "--yes"}, w1);
  EXPECT_EQ(u64_at(done, {"target"}), 1u) << json::to_string(done);
  json::Value s = ok_json({"sync"}, w1);
  EXPECT_GT(u64_at(s, {"to_seq"}), 3u) << json::to_string(s);
  EXPECT_EQ(file_text(w1 / "steps.txt"), "1\n");
}

TEST_F(Loop, SyncWithNothingPendingAndTheServerGoneSaysSo) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1");
  server->stop(SIGKILL);
  Ran r = trov({"sync"}, w1);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing was pending to send, and the server could not be reached (cannot reach " + url),
            std::string::npos)
      << r.err;
  // With something pending it is no failure: the report says so.
  start(w1, "Later");
  write_file(w1 / "later.txt", "x\n");
  ok({"record"}, w1);
  json::Value s = ok_json({"sync"}, w1);
  EXPECT_TRUE(flag_at(s, {"offline"})) << json::to_string(s);
}

// Passes a request on to the real server with curl (bodies through a file,
// so that binary ones arrive whole) and hands back its answer.
Reply forward(const std::string& upstream, const SeenRequest& r) {
  TempDir body_dir;
  fs::path body = body_dir.path() / "body";
  write_file(body, r.body);
  std::vector<std::string> args = {"-X", r.method};
  for (const auto& [k, v] : r.headers)
    if (k != "host" && k != "content-length" && k != "expect" && k != "connection")
      args.insert(args.end(), {"-H", k + ": " + v});
  if (!r.body.empty()) args.insert(args.end(), {"--data-binary", "@" + body.string()});
  args.push_back(upstream + r.target);
  ProgramRun up = curl(args);
  int status = status_of(up.out);
  if (status == 0) return Reply{502, "Bad Gateway", {{"content-type", "text/html"}}, "<html>502</html>"};
  Reply reply{status, "X", {}, body_of(up.out)};
  for (const char* h : {"content-type", "x-total-count", "x-trov-encoding"})
    if (auto v = header_of(up.out, h)) reply.headers.push_back({h, *v});
  return reply;
}

// A gateway to the real server that loses it (answers 502) once `cut` is set.
struct CuttingProxy {
  std::string upstream;
  std::atomic<bool> cut{false};
  std::function<void(const SeenRequest&)> after;  // called once a request was answered upstream
  HttpServer http{[this](const SeenRequest& r) {
    if (cut) return Reply{502, "Bad Gateway", {{"content-type", "text/html"}}, "<html>502</html>"};
    Reply reply = forward(upstream, r);
    if (after) after(r);
    return reply;
  }};
};

TEST_F(Loop, ALandWhoseSyncFailsIsReportedDone) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1");
  std::string id = start(w1, "Add a");
  write_file(w1 / "a.txt", "a\n");
  ok({"record"}, w1);

  // The land goes through a gateway that loses the server right after it.
  CuttingProxy proxy;
  proxy.upstream = url;
  proxy.after = [&](const SeenRequest& r) {
    if (r.method == "POST" && r.target.ends_with("/land")) proxy.cut = true;
  };
  std::map<std::string, std::string> e = env();
  e["TROV_TOKEN"] = token;
  Ran r = run_trov({"land", "--server", proxy.http.base()}, w1, e);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Landed 1 changeset(s) as mainline seq 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning: the land is done, but syncing this worktree afterwards failed"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Run `trov sync`"), std::string::npos) << r.out;

  // The way to finish works, and the land is not repeated.
  json::Value s = ok_json({"sync"}, w1);
  EXPECT_EQ(u64_at(s, {"to_seq"}), 1u);
  EXPECT_EQ(strings_at(s, {"landed"}), std::vector<std::string>{id});
}

// A gateway to the real server that answers one kind of request (method
// and a piece of the path) with garbage, or every request with 502.
struct GarblingProxy {
  std::string upstream;
  std::mutex lock;
  std::optional<std::pair<std::string, std::string>> garble;
  bool gone = false;
  HttpServer http{[this](const SeenRequest& r) {
    std::optional<std::pair<std::string, std::string>> g;
    bool down = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      g = garble;
      down = gone;
    }
    if (down) return Reply{502, "Bad Gateway", {{"content-type", "text/html"}}, "<html>502</html>"};
    if (g && r.method == g->first && r.target.find(g->second) != std::string::npos)
      return Reply{200, "OK", {{"content-type", "application/json"}}, "{\"garbage\": [1, 2"};
    return forward(upstream, r);
  }};
  void set(std::optional<std::pair<std::string, std::string>> g, bool down = false) {
    std::lock_guard<std::mutex> hold(lock);
    garble = std::move(g);
    gone = down;
  }
};

TEST_F(Loop, GarbageAnswersPartWayLoseNothing) {
  NEEDS_ROUTES();
  // The worktree knows its server only through the gateway.
  GarblingProxy proxy;
  proxy.upstream = url;
  const std::string via = proxy.http.base();
  ok({"login", via, "--token", token}, dir.path());
  ok({"--server", via, "checkout", "web", "w1"}, dir.path());
  fs::path w1 = dir.path() / "w1";

  // A changeset the server has, one whose push failed (the server never saw
  // it), and an edit never recorded.
  std::string sent = start(w1, "Sent");
  write_file(w1 / "sent.txt", "sent\n");
  ok({"record"}, w1);
  proxy.set(std::nullopt, true);
  std::string unsent = start(w1, "Unsent");
  write_file(w1 / "unsent.txt", "unsent\n");
  ok({"record"}, w1);
  write_file(w1 / "loose.txt", "never recorded\n");
  const std::map<std::string, std::string> files = {
      {"sent.txt", "sent\n"}, {"unsent.txt", "unsent\n"}, {"loose.txt", "never recorded\n"}};

  // Every kind of request answered with garbage in turn: each sync fails
  // somewhere, and every file stays as it was. The pushes go first, while
  // the unsent changeset has not reached the server.
  const std::pair<std::string, std::string> kinds[] = {
      {"PUT", "/changesets/"}, {"POST", "/objects"}, {"GET", "/changesets"},
      {"GET", "/tip"},         {"GET", "/diff"},     {"GET", "/tree"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.first + " " + kind.second);
    proxy.set(kind);
    (void)trov({"sync"}, w1);
    for (const auto& [name, text] : files) EXPECT_EQ(file_text(w1 / name), text) << name;
  }

  // The next sync with honest answers finishes the work.
  proxy.set(std::nullopt);
  json::Value s = ok_json({"sync"}, w1);
  EXPECT_FALSE(flag_at(s, {"offline"})) << json::to_string(s);
  for (const auto& [name, text] : files) EXPECT_EQ(file_text(w1 / name), text) << name;
  json::Value st = ok_json({"status"}, w1);
  EXPECT_NE(json::to_string(st).find("loose.txt"), std::string::npos) << json::to_string(st);
  ok({"record"}, w1);
  EXPECT_EQ(u64_at(ok_json({"land", sent.substr(0, 8), unsent.substr(0, 8)}, w1), {"land", "seq"}), 1u);
  fs::path w2 = checkout("w2");
  for (const auto& [name, text] : files) EXPECT_EQ(file_text(w2 / name), text) << name;
}

TEST_F(Loop, ServerKilledDuringSyncsAndLandsLosesNothing) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1");
  std::mt19937 rng(29);
  std::vector<std::string> expected;
  // A few rounds: a changeset per round, the server killed at a random
  // moment while it is being synced and landed, then started again.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    start(w1, fmt::format("Round {}", round));
    std::string name = fmt::format("r{}.txt", round);
    write_file(w1 / name, fmt::format("round {}\n", round));
    ok({"record"}, w1);
    int delay_ms = static_cast<int>(rng() % 120);
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      server->stop(SIGKILL);
    });
    (void)trov({"sync"}, w1);
    (void)trov({"land"}, w1);
    killer.join();
    restart_server();
    expected.push_back(name);
    // After the restart the next sync finishes the work, and a land that
    // did not happen can be made now.
    ok({"sync"}, w1);
    Ran again = trov({"land"}, w1);
    (void)again;  // refused when it landed already; the sync below tells
    ok({"sync"}, w1);
    for (const auto& n : expected) EXPECT_TRUE(fs::exists(w1 / n)) << n;
  }
  fs::path w2 = checkout("w2");
  for (int round = 0; round < 4; ++round) {
    std::string name = fmt::format("r{}.txt", round);
    EXPECT_EQ(file_text(w2 / name), fmt::format("round {}\n", round)) << name;
  }
}

// A worktree of 2,000 files whose server is killed with SIGKILL round after
// round, and what each round must leave behind once the server is started
// again on the same data and port: the next sync finishes, every edit
// (recorded or not) is in the files, and the mainline holds each land once.
// Each test prints its seed on failure; TROV_KILL_SEED replays one. On
// each of the server's back ends.
class KillTrial : public Loop, public ::testing::WithParamInterface<sql::testing::Backend> {
 protected:
  static constexpr int kFiles = 2000;
  static std::string file(int i) { return fmt::format("d{:02}/f{:04}.txt", i / 100, i); }

  std::string seed_text() const { return fmt::format("seed {} (TROV_KILL_SEED={} replays it)", seed, seed); }
  void SetUp() override {
    const char* given = std::getenv("TROV_KILL_SEED");
    seed = given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    rng.seed(seed);
    if (GetParam() == sql::testing::Backend::Postgres) {
      pg = sql::testing::PgDatabase::create();
      if (!pg) GTEST_SKIP() << "TROV_TEST_PG_URL is not set";
      db_args = {"--database", pg->url()};
    }
    Loop::SetUp();
  }

  // The 2,000 files, landed from `wt` as the first revision.
  void land_base(const fs::path& wt) {
    start(wt, "Two thousand files");
    std::vector<std::string> all;
    for (int i = 0; i < kFiles; ++i) all.push_back(file(i));
    edit(wt, all, "base");
    ok({"record"}, wt);
    ASSERT_EQ(u64_at(ok_json({"land"}, wt), {"land", "seq"}), 1u);
  }
  std::vector<std::string> pick(int n) {
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) out.push_back(file(static_cast<int>(rng() % kFiles)));
    return out;
  }
  void edit(const fs::path& wt, const std::vector<std::string>& paths, const std::string& what) {
    for (const auto& p : paths) {
      model[p] = fmt::format("{} {}\n", p, what);
      write_file(wt / p, model[p]);
    }
  }
  std::string state_of(const fs::path& wt, const std::string& id) {
    json::Value shown = ok_json({"show", id}, wt);
    const json::Value* s = shown.find("state");
    return s && s->as_string() ? *s->as_string() : std::string();
  }

  // After the restart: the next sync finishes, and a land that did not
  // happen is made now. Each answer goes to `seen`.
  void recover(const fs::path& wt, const std::string& id, const std::function<void(const Ran&)>& seen) {
    seen(ok({"--json", "sync"}, wt));
    if (state_of(wt, id) != "landed") {
      Ran again = trov({"--json", "land", id.substr(0, 8)}, wt);
      ASSERT_EQ(again.status, 0) << again.out << again.err;
      seen(again);
      ok({"sync"}, wt);
      ASSERT_EQ(state_of(wt, id), "landed");
    }
    landed_ids.push_back(id);
  }
  // Every file as edited, the loose edits still unrecorded.
  void check_files(const fs::path& wt, const std::vector<std::string>& loose) {
    for (const auto& [path, text] : model) ASSERT_EQ(file_text(wt / path), text) << path;
    json::Value st = ok_json({"status"}, wt);
    std::string unrecorded = json::to_string(*st.find("unrecorded"));
    for (const auto& p : loose)
      EXPECT_NE(unrecorded.find(p), std::string::npos) << p << " is no longer an unrecorded edit: " << unrecorded;
  }
  // What was left unrecorded lands last; a fresh checkout holds every edit,
  // and the mainline each land once, in order.
  void check_end(const fs::path& wt) {
    landed_ids.push_back(start(wt, "The rest"));
    ok({"record"}, wt);
    ok({"land"}, wt);
    fs::path w2 = checkout("w2");
    for (const auto& [path, text] : model) ASSERT_EQ(file_text(w2 / path), text) << path;
    json::Value log = ok_json({"log", "--limit", "200"}, wt);
    ASSERT_TRUE(log.as_array()) << json::to_string(log);
    std::vector<std::string> on_mainline;
    for (const auto& entry : *log.as_array())
      if (const json::Value* cs = entry.find("changesets"); cs && cs->as_array())
        for (const auto& c : *cs->as_array())
          if (const json::Value* cid = c.find("id"); cid && cid->as_string()) on_mainline.push_back(*cid->as_string());
    std::reverse(on_mainline.begin(), on_mainline.end());  // the log is newest first
    ASSERT_FALSE(on_mainline.empty());
    on_mainline.erase(on_mainline.begin());  // the two thousand files
    EXPECT_EQ(on_mainline, landed_ids);
  }

  uint32_t seed = 0;
  std::mt19937 rng;
  std::map<std::string, std::string> model;  // what every file must hold
  std::vector<std::string> landed_ids;       // in the order they landed
};

// Fifty rounds of record, sync and land, each with the server killed at a
// random moment; every version the client was told of must be on the
// server at the end.
TEST_P(KillTrial, ServerKilledAtRandomDuringFiftySyncsAndLandsOfTwoThousandFiles) {
  NEEDS_ROUTES();
  SCOPED_TRACE(seed_text());
  fs::path w1 = checkout("w1");
  land_base(w1);
  if (HasFatalFailure()) return;

  std::map<std::string, std::set<uint64_t>> told_versions;  // versions the client reported, by changeset
  auto note_versions = [&](const Ran& r, const std::string& id) {
    auto v = json::parse(r.out);
    if (r.status != 0 || !v) return;
    if (uint64_t n = u64_at(*v, {"version"}); n != UINT64_MAX) told_versions[id].insert(n);
    for (const json::Value* list : {v->find("pushed"), at(*v, {"sync", "pushed"})})
      if (list && list->as_array())
        for (const auto& p : *list->as_array())
          if (const json::Value* pid = p.find("id"); pid && pid->as_string() && *pid->as_string() == id)
            if (uint64_t n = u64_at(p, {"version"}); n != UINT64_MAX) told_versions[id].insert(n);
  };

  // About how long record, sync and land take: of a few files, of them all.
  int windows_ms[2] = {300, 3000};
  for (int round = 0; round < 50; ++round) {
    const bool all_files = round % 25 == 12;
    int& window_ms = windows_ms[all_files];
    const int delay_ms = static_cast<int>(std::uniform_real_distribution<double>(0, 1)(rng) * window_ms);
    SCOPED_TRACE(fmt::format("round {}: killed {} ms in (of {} ms)", round, delay_ms, window_ms));
    const std::string id = start(w1, fmt::format("Round {}", round));
    // Edits to record (twice all the files), then edits left unrecorded,
    // both while the server dies.
    std::vector<std::string> recorded = pick(1 + static_cast<int>(rng() % 60));
    if (all_files)
      for (int i = 0; i < kFiles; ++i) recorded.push_back(file(i));
    std::vector<std::string> loose = pick(1 + static_cast<int>(rng() % 4));
    edit(w1, recorded, fmt::format("round {} recorded", round));
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      server->stop(SIGKILL);
    });
    Ran rec = trov({"--json", "record"}, w1);
    edit(w1, loose, fmt::format("round {} unrecorded", round));
    Ran synced = trov({"--json", "sync"}, w1);
    Ran landed = trov({"--json", "land"}, w1);
    killer.join();
    // A record never fails for want of the server: it is kept and queued.
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    for (const Ran* r : {&rec, &synced, &landed}) note_versions(*r, id);
    restart_server();
    if (HasFatalFailure()) return;

    const auto recovery = Clock::now();
    recover(w1, id, [&](const Ran& r) { note_versions(r, id); });
    if (HasFatalFailure()) return;
    // The next kill falls within about as long as record, sync and land
    // take undisturbed: a little more than this recovery took.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - recovery);
    window_ms = std::max(100, static_cast<int>(spent.count() * 3 / 2));
    check_files(w1, loose);
    if (HasFatalFailure()) return;
  }
  check_end(w1);

  for (const auto& [id, versions] : told_versions) {
    json::Value shown = ok_json({"show", id}, w1);
    std::set<uint64_t> held;
    if (const json::Value* vs = shown.find("versions"); vs && vs->as_array())
      for (const auto& v : *vs->as_array())
        if (uint64_t n = u64_at(v, {"version"}); n != UINT64_MAX) held.insert(n);
    for (uint64_t n : versions) EXPECT_TRUE(held.contains(n)) << id << " version " << n << " is gone";
  }
}

// A random moment mostly falls between requests; here the kill comes a few
// milliseconds after one of the writing requests (an object upload, a
// version, a land) reached the server, through a gateway in front of it.
TEST_P(KillTrial, ServerKilledWhileItWritesLosesNothing) {
  NEEDS_ROUTES();
  SCOPED_TRACE(seed_text());
  std::mutex lock;
  std::optional<std::pair<std::string, int>> armed;  // request kind to kill in, and after how many ms
  std::thread killer;
  HttpServer gateway{[&](const SeenRequest& r) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (armed && (r.method + " " + r.target).find(armed->first) != std::string::npos) {
        killer = std::thread([this, after = armed->second] {
          std::this_thread::sleep_for(std::chrono::milliseconds(after));
          server->stop(SIGKILL);
        });
        armed.reset();
      }
    }
    return forward(url, r);
  }};
  const std::string via = gateway.base();
  ok({"login", via, "--token", token}, dir.path());
  ok({"--server", via, "checkout", "web", "w1"}, dir.path());
  fs::path w1 = dir.path() / "w1";
  land_base(w1);
  if (HasFatalFailure()) return;

  const char* kinds[] = {"POST /api/v1/projects/web/objects", "PUT /api/v1/projects/web/changesets/",
                         "POST /api/v1/projects/web/land"};
  for (int round = 0; round < 15; ++round) {
    const std::string kind = kinds[round % std::size(kinds)];
    const int after_ms = static_cast<int>(rng() % 30);
    SCOPED_TRACE(fmt::format("round {}: killed {} ms into {}", round, after_ms, kind));
    const std::string id = start(w1, fmt::format("Round {}", round));
    edit(w1, pick(1 + static_cast<int>(rng() % 60)), fmt::format("round {} recorded", round));
    {
      std::lock_guard<std::mutex> hold(lock);
      armed = std::pair{kind, after_ms};
    }
    Ran rec = trov({"record"}, w1);
    std::vector<std::string> loose = pick(1 + static_cast<int>(rng() % 4));
    edit(w1, loose, fmt::format("round {} unrecorded", round));
    (void)trov({"sync"}, w1);
    (void)trov({"land"}, w1);
    bool killed;
    {
      std::lock_guard<std::mutex> hold(lock);
      killed = !armed;
      armed.reset();
    }
    if (killer.joinable()) killer.join();
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    ASSERT_TRUE(killed) << "no " << kind << " request was sent";
    restart_server();
    if (HasFatalFailure()) return;
    recover(w1, id, [](const Ran&) {});
    if (HasFatalFailure()) return;
    check_files(w1, loose);
    if (HasFatalFailure()) return;
  }
  check_end(w1);
}

INSTANTIATE_TEST_SUITE_P(Both, KillTrial,
                         ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

TEST_F(Loop, TheDaemonRecordsSyncsAndRidesOutTheServerGoingAway) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1");
  std::string id = start(w1, "Daemon");
  auto server_version = [&]() -> uint64_t {
    Ran r = trov({"--json", "show", id}, w1);
    if (r.status != 0) return 0;
    auto v = json::parse(r.out);
    if (!v) return 0;
    const json::Value* n = v->find("version");
    if (!n) n = at(*v, {"changeset", "version"});
    return n && n->as_u64() ? *n->as_u64() : 0;
  };
  uint64_t before = server_version();
  Background daemon({"daemon", "--record", "--interval", "1"}, w1, env(), dir.path() / "daemon.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  write_file(w1 / "d.txt", "first\n");
  EXPECT_TRUE(eventually([&] { return server_version() > before; })) << file_text(dir.path() / "daemon.log");
  uint64_t online = server_version();

  // Away: the edit is recorded locally all the same.
  server->stop(SIGKILL);
  write_file(w1 / "d.txt", "second\n");
  EXPECT_TRUE(eventually([&] {
    Ran st = trov({"--json", "status"}, w1);
    auto v = json::parse(st.out);
    const json::Value* unrecorded = v ? v->find("unrecorded") : nullptr;
    return st.status == 0 && unrecorded && unrecorded->as_array() && unrecorded->as_array()->empty();
  })) << file_text(dir.path() / "daemon.log");
  EXPECT_TRUE(eventually([&] { return file_text(dir.path() / "daemon.log").find("offline") != std::string::npos; }));

  // Back: the queued version reaches the server.
  restart_server();
  EXPECT_TRUE(eventually([&] { return server_version() > online; })) << file_text(dir.path() / "daemon.log");
  EXPECT_NE(file_text(dir.path() / "daemon.log").find("back online"), std::string::npos);
}

// Marks the project moved in the server's own database, as a finished move
// leaves it.
void mark_moved(const fs::path& data, const std::string& server, const std::string& project) {
  auto db = sqlite::Connection::open(data / "trov.db");
  ASSERT_TRUE(db) << db.error().message;
  auto done = db->exec(fmt::format(
      "PRAGMA busy_timeout = 5000; INSERT INTO project_moves (project_id, state, server, project, user_id, created_at) "
      "SELECT id, 'moved', '{}', '{}', 1, '2026-01-01T00:00:00Z' FROM projects WHERE name = 'web'",
      server, project));
  ASSERT_TRUE(done) << done.error().message;
}

TEST_F(Loop, AMovedProjectIsFollowedAndItsWorkKept) {
  NEEDS_ROUTES();
  fs::path w1 = checkout("w1");
  std::string id = start(w1, "Waiting");
  server->stop(SIGKILL);
  write_file(w1 / "w.txt", "waiting\n");
  ok({"record"}, w1);  // queued: never sent
  restart_server();

  // Moved to the same server under another spelling of its address: the
  // local store is one folder under both names, and keeps its work.
  const std::string same = "https://127.0.0.1:" + std::to_string(server->port());
  mark_moved(dir.path() / "data", same, "web");
  Ran moved = trov({"sync"}, w1);
  EXPECT_EQ(moved.status, 1);
  EXPECT_NE(moved.err.find("web moved to " + same + " as web; 1 worktree(s) here now use it."), std::string::npos)
      << moved.err;
  json::Value st = ok_json({"status"}, w1);
  EXPECT_NE(json::to_string(st).find(id), std::string::npos) << json::to_string(st);
  std::string server_now = file_text(w1 / ".trov" / "worktree.json");
  EXPECT_NE(server_now.find(same), std::string::npos) << server_now;
  bool kept = false;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "home"))
    if (e.path().filename() == "store.db") {
      auto db = sqlite::Connection::open(e.path());
      auto q = db->prepare("SELECT count(*) FROM changesets WHERE id = ?1");
      ASSERT_TRUE(q);
      ASSERT_TRUE(q->bind_text(1, id));
      if (q->step().value_or(false) && q->column_int(0) == 1) kept = true;
    }
  EXPECT_TRUE(kept) << "the unsynced changeset's record is gone";
}

}  // namespace
}  // namespace trov::test
