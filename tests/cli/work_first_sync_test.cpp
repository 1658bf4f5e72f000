// The first sync of a folder after its question: a new project that takes
// the folder's files as its first revision, an empty folder, a "no", and a
// name taken by a project the user cannot see; against a canned server.

#include <gtest/gtest.h>

#include <fstream>

#include "cli/work/sync.h"
#include "core/object.h"
#include "core/store.h"
#include "core/tree_walk.h"
#include "api/land.h"
#include "api/project.h"
#include "tests/cli/cli_process.h"
#include "tests/cli/work_fake_client.h"

namespace trov::cli::cmd_work {
namespace {

// A project as the server answers it.
json::Value project_json(const std::string& name, uint64_t tip) {
  api::ProjectInfo p;
  p.name = name;
  p.created_at = "2026-01-01T00:00:00Z";
  p.tip = tip;
  p.role = Role::Admin;
  // Serializing the real ProjectInfo type, instead of writing JSON by hand, keeps the answer in
  // the shape that type defines.
  return json::to_value(p);
}

namespace fs = std::filesystem;

// Must be the same address as default_server in the configuration that SetUp writes, because the
// expected question is built from it.
constexpr const char* kServer = "http://127.0.0.1:9";

// Adds some memory to the canned answers: a project created by POST can be read by a later GET, a
// land returns a prepared result, and the tip is served from a plain map of files. Tests set the
// public fields first and read `sent` afterwards.
class Server : public cmd_work_test::CannedServer {
 public:
  // While this is set, every attempt to create a project is refused with it.
  std::optional<client::UserError> create_error;
  api::LandResult land;
  client::Result<client::Response> send(std::string_view method, std::string_view path,
                                        const json::Value* body) override {
    // The base class runs first so that each request is recorded in `sent`, even a refused create.
    // Its answer is returned only when neither case below applies.
    auto r = CannedServer::send(method, path, body);
    if (method == "POST" && path == "/projects") {
      if (create_error) return std::unexpected(client::Error(*create_error));
      json::Value p = project_json(*body->find("name")->as_string(), 0);
      // From here on a GET of this project succeeds; before the create it is answered with
      // "not_found".
      answers["/projects/" + *body->find("name")->as_string()] = p;
      return client::Response{201, p, {}};
    }
    if (method == "POST" && path.ends_with("/land")) return client::Response{200, api::serialize_land_result(land), {}};
    return r;
  }
  // The tip's files (path -> content) and its revision number.
  std::map<std::string, std::string> tip_files;
  uint64_t tip_seq = 0;
  client::Result<client::TreeListing> get_tree_listing(std::string_view) override {
    // A throwaway store is enough, because only the hashes are needed: each blob's id goes into
    // the listing, and the tree id is computed from the same map, so the two agree.
    MemoryStore store;
    FileMap files;
    client::TreeListing l;
    l.seq = tip_seq;
    for (const auto& [path, bytes] : tip_files) {
      FileRef ref{*store.put(ObjectKind::Blob, bytes), false, false, std::nullopt};
      files[path] = ref;
      l.files.push_back({path, ref});
    }
    l.tree = *object::tree_from_files(store, files);
    return l;
  }
  client::Result<void> fetch_objects(std::string_view, const std::vector<Hash>& ids,
                                     const client::ObjectSink& take) override {
    std::vector<client::WireObject> out;
    // Contents are found by hashing every tip file and comparing the result with each requested
    // id. Only blobs are served, and an id that matches no file is left out without an error.
    for (const auto& [path, bytes] : tip_files)
      for (const Hash& id : ids)
        if (object::hash_object(ObjectKind::Blob, bytes) == id) out.push_back({ObjectKind::Blob, id, bytes});
    // Everything found is handed over in one call, and the receiver's own failure becomes the
    // result of the fetch.
    return take(std::move(out));
  }
  // Claims that the server already has every object, so the caller is given nothing to upload.
  client::Result<std::vector<Hash>> missing_objects(std::string_view, const std::vector<Hash>&) override {
    return std::vector<Hash>{};
  }
  client::Result<client::ChangesetInfo> push_version(std::string_view, const Uuid& id,
                                                     const client::SubmitChangeset& body) override {
    // This call does not pass through send, so it adds its own line to keep the order of requests
    // visible. An unset draft flag counts as false and is noted as "ready".
    sent.push_back("PUT changeset " + body.title + (body.draft.value_or(false) ? " draft" : " ready"));
    client::ChangesetInfo info;
    info.id = id;
    info.title = body.title;
    info.state = "active";
    info.version = 1;
    return info;
  }
  client::Result<client::LogPage> log(std::string_view) override { return client::LogPage{}; }
};

class FirstSyncRoad : public ::testing::Test {
 protected:
  test::TempDir home;
  // Shared with every client that connect makes, so a test can prepare the server beforehand and
  // still inspect it once the command has dropped its client.
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::vector<std::string> asked;
  // The reply to every question: true for yes, false for no, and empty when there is nobody to
  // ask.
  std::optional<bool> answer = true;

  void SetUp() override {
    fs::create_directories(home.path() / "trov");
    // The temporary stream closes with this statement, so the configuration is on disk before a
    // test builds its context.
    std::ofstream(home.path() / "trov" / "config.json")
        << R"({"default_server":"http://127.0.0.1:9","servers":{"http://127.0.0.1:9":{"user":"ann","token_store":"file"}}})";
    // These hooks are shared by the whole process, and the lambdas put into them capture this
    // fixture. TearDown has to replace them before the fixture is destroyed.
    auto& seams = folder_sync_seams();
    seams.ask = [this](std::string_view q, bool default_yes) -> std::optional<bool> {
      // The default is stored with the question, so a test also notices when a bare Enter would
      // change from no to yes.
      asked.push_back(std::string(q) + (default_yes ? " [Y/n]" : " [y/N]"));
      return answer;
    };
    seams.connect = [this](const ctx::Ctx&, std::string_view) -> client::Result<std::unique_ptr<client::Client>> {
      // The caller wants sole ownership of a client, while the test needs one lasting server, so
      // each connection gets a thin object that passes its calls on. Calls not overridden here,
      // missing_objects and log, run on the object itself; their answers are constant, so nothing
      // differs. A new override in Server that uses state needs forwarding here too.
      struct Forward : Server {
        std::shared_ptr<Server> to;
        client::Result<client::Response> get(std::string_view p) override { return to->get(p); }
        client::Result<client::Response> send(std::string_view m, std::string_view p, const json::Value* b) override {
          return to->send(m, p, b);
        }
        client::Result<client::ChangesetInfo> push_version(std::string_view pr, const Uuid& id,
                                                           const client::SubmitChangeset& b) override {
          return to->push_version(pr, id, b);
        }
        client::Result<client::TreeListing> get_tree_listing(std::string_view p) override {
          return to->get_tree_listing(p);
        }
        client::Result<void> fetch_objects(std::string_view pr, const std::vector<Hash>& ids,
                                           const client::ObjectSink& take) override {
          return to->fetch_objects(pr, ids, take);
        }
      };
      auto f = std::make_unique<Forward>();
      f->to = server;
      return std::unique_ptr<client::Client>(std::move(f));
    };
  }
  // Puts default hooks back, so no later test calls lambdas that point into a destroyed fixture.
  void TearDown() override { folder_sync_seams() = {}; }

  fs::path folder(const std::string& name, bool with_file) {
    fs::path p = home.path() / "work" / name;
    fs::create_directories(p);
    if (with_file) std::ofstream(p / "README") << "hello\n";
    // The canonical path is returned because the expected question contains the folder's path as
    // text.
    return fs::canonical(p);
  }
  CommandResult<CommandOutput> sync(const fs::path& dir) {
    // HOME and TROV_HOME both lie in the temporary folder and are passed as a map, so the user's
    // own configuration is not what the context is given.
    parser::Env env{{"HOME", home.path().string()}, {"TROV_HOME", (home.path() / "trov").string()}};
    auto ctx = make_context(client_env(env), env, dir, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(ctx) << ctx.error().display();
    return sync_new_folder(*ctx, false);
  }
};

TEST_F(FirstSyncRoad, FilesLandAsTheFirstRevisionAfterAYes) {
  auto dir = folder("app", true);
  // The seq that the land answer will carry: the folder's files become revision 1 of a project
  // created at tip 0.
  server->land.seq = 1;
  auto out = sync(dir);
  ASSERT_TRUE(out) << out.error().display();
  // The proposed project name "app" is the folder's own name, and the capital N shows that the
  // default is no.
  EXPECT_EQ(asked, (std::vector<std::string>{dir.string() + " is not a trov worktree. Make it the project app on " +
                                             kServer + "? [y/N]"}));
  EXPECT_EQ(out->markdown,
            "Created **app** on http://127.0.0.1:9; this folder is its worktree.\n"
            "The 1 file(s) already here landed as its first revision.\n"
            // This server answers no tip: the sync after the land fails, and says how to finish.
            "\n> warning: syncing this worktree afterwards failed: nothing was pending to send, and the server "
            "could not be reached (cannot reach https://srv.test: no HTTP client in this build)\n"
            "> Run `trov sync` to finish.\n"
            "\n**Next:**\n"
            "- `trov new \"<title>\"` to start a changeset, edit files, then `trov record`\n"
            "- share it: add members on its settings page, or `trov project member add <user>`\n");
  EXPECT_EQ(json_compact(out->value), "{\"created\":true,\"files\":1,\"project\":\"app\",\"server\":\"http://127.0.0.1:9\"}");
  // Three requests in a fixed order: the project has to exist before a changeset can be pushed to
  // it, and the changeset before it can land. The size check is fatal because the lines below
  // index the list.
  ASSERT_EQ(server->sent.size(), 3u);
  EXPECT_EQ(server->sent[0], "POST /projects {\"name\":\"app\",\"description\":\"\"}");
  EXPECT_EQ(server->sent[1], "PUT changeset Initial files ready");
  EXPECT_EQ(server->sent[2].rfind("POST /projects/app/land ", 0), 0u);
  EXPECT_TRUE(fs::exists(dir / ".trov" / "worktree.json"));
}

TEST_F(FirstSyncRoad, EmptyFolderStartsNothing) {
  auto out = sync(folder("empty", false));
  ASSERT_TRUE(out) << out.error().display();
  // Adding 1 keeps the newline, so the first line is compared up to and including its end.
  EXPECT_EQ(out->markdown.substr(0, out->markdown.find('\n') + 1),
            "Created **empty** on http://127.0.0.1:9; this folder is its worktree.\n");
  EXPECT_EQ(*out->value.find("files")->as_u64(), 0u);
  EXPECT_EQ(server->sent.size(), 1u);  // the project only
}

TEST_F(FirstSyncRoad, NoCreatesNothing) {
  // An explicit no stops before any request is sent, and the folder gets no .trov entry either.
  answer = false;
  auto dir = folder("app", true);
  auto out = sync(dir);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().user_error()->message, "nothing created");
  EXPECT_EQ(out.error().user_error()->hint, "check out an existing project with `trov checkout <project>`");
  EXPECT_TRUE(server->sent.empty());
  EXPECT_FALSE(fs::exists(dir / ".trov"));
}

TEST_F(FirstSyncRoad, CannotAskCreatesNothing) {
  // An empty answer creates nothing, just as a no does, but the hint differs: it tells how to get
  // asked.
  answer = std::nullopt;
  auto out = sync(folder("app", true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().user_error()->message, "nothing created");
  EXPECT_NE(out.error().user_error()->hint->find("run `trov sync` in a terminal and answer yes"), std::string::npos);
  EXPECT_TRUE(server->sent.empty());
}

TEST_F(FirstSyncRoad, TakenNameOfAProjectOneCannotSee) {
  client::UserError exists;
  exists.code = "exists";
  exists.message = "project exists";
  // The server's spelling "App" differs from the folder's "app", and the error has to show the
  // server's. No answer is stored for the project, so looking it up gives "not_found", which the
  // command reports as not being a member.
  exists.detail = json::parse(R"({"name":"App"})").value();
  server->create_error = exists;
  auto out = sync(folder("app", true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().user_error()->message,
            "a project named App already exists on http://127.0.0.1:9, and you are not a member");
  EXPECT_EQ(out.error().user_error()->hint, "ask its admins to add you, or name yours: `trov sync --project <name>`");
}

TEST_F(FirstSyncRoad, ExistingProjectAdoptsTheFolderAndLandsNothing) {
  client::UserError exists;
  exists.code = "exists";
  exists.message = "project exists";
  server->create_error = exists;
  server->tip_seq = 3;
  server->tip_files = {{"README", "old\n"}, {"other.txt", "x\n"}};
  // The create is refused as in the test before, but here the project can be read, and that turns
  // the error into adopting the folder. The tip given must agree with tip_seq above.
  server->answers["/projects/app"] = project_json("app", 3);
  auto dir = folder("app", true);  // README differs, other.txt is missing
  auto out = sync(dir);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->markdown,
            "**app** was already on http://127.0.0.1:9, at seq 3; this folder is now its worktree.\n"
            "2 file(s) here differ from its tip; they are unrecorded edits (missing files count as deleted).\n"
            "\n**Next:**\n"
            "- `trov status` and `trov diff` to see how this folder differs from the tip\n"
            "- `trov new \"<title>\"` to record those edits as a changeset\n");
  EXPECT_EQ(json_compact(out->value),
            "{\"created\":false,\"differs\":2,\"project\":\"app\",\"server\":\"http://127.0.0.1:9\"}");
  // Reads the file back from disk: it must still hold "hello", not the tip's "old", since adopting
  // a folder only compares and does not overwrite.
  std::ifstream readme(dir / "README");
  std::string kept((std::istreambuf_iterator<char>(readme)), {});
  EXPECT_EQ(kept, "hello\n") << "the folder's own files stay";
  ASSERT_EQ(server->sent.size(), 1u);  // the refused create; nothing landed
}

}  // namespace
}  // namespace trov::cli::cmd_work
