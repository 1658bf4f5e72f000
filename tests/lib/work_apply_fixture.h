/*
 * Lets a test run worktree commands on real files and a real store while the network is played
 * from memory. WorkFixture writes the base files, creates the worktree and sets ctx.connect to a
 * factory of FakeClient. The clients it makes share the fixture's one FakeServer by reference, so
 * a test can change the answers between commands and read the logged requests after a client is
 * gone. A request passes through note() before it looks in a map, which is where the offline
 * switch and the log take effect.
 */
#pragma once

// A worktree on disk with its real local store, and a fake server behind the
// client interface that answers from maps the test fills: changesets, tree
// listings, diffs, the tip, log entries and objects. With `offline` set it
// answers every call as an unreachable server does.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/file_change_json.h"
#include "core/json_record.h"
#include "core/object.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/local/changesets.h"
#include "lib/local/store.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/worktree.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::work_test {

constexpr std::string_view kServer = "http://127.0.0.1:7878";
constexpr std::string_view kProject = "demo";

struct FakeServer {
  bool offline = false;
  std::map<Uuid, client::ChangesetInfo> changesets;
  std::map<Hash, client::WireObject> objects;
  std::map<std::string, client::TreeListing> listings;  // by request path
  std::map<std::string, client::TreeDiff> diffs;        // by request path
  std::map<std::string, json::Value> gets;              // other GETs, by path
  // Answers other requests with a body, from the path and the body.
  std::function<json::Value(std::string_view, const json::Value&)> answer;
  // One entry per send() that got past the offline check, a default json::Value when the request
  // had no body, so entries stay in step with the sends.
  std::vector<json::Value> bodies;
  std::optional<client::Tip> tip;
  std::map<uint64_t, client::LogEntry> log;
  // In call order: the path for reads, "METHOD path" for send(), and a bare word such as "fetch",
  // "missing", "upload" or "push" for object and version calls. Requests made while offline are
  // not logged.
  std::vector<std::string> requests;
  // The ids of each fetch request, one inner list per batch, including ids the server does not
  // hold.
  std::vector<std::vector<Hash>> fetches;

  // Stores the bytes under their content hash and returns a plain file reference to them. The same
  // bytes give the same id, so repeated calls leave one entry.
  FileRef blob(std::string_view bytes) {
    Hash id = object::hash_object(ObjectKind::Blob, bytes);
    objects[id] = client::WireObject{ObjectKind::Blob, id, Bytes(bytes)};
    return FileRef{id, false, false, std::nullopt};
  }
};

class FakeClient final : public client::Client {
 public:
  explicit FakeClient(FakeServer& s) : s_(s), server_(kServer) {}
  const std::string& server() const override { return server_; }

  client::Result<client::Response> get(std::string_view path) override {
    TROV_TRY(note(path));
    auto it = s_.gets.find(std::string(path));
    if (it == s_.gets.end()) return not_found(path);
    return client::Response{200, it->second, {}};
  }
  client::Result<client::Response> send(std::string_view method, std::string_view path,
                                        const json::Value* body) override {
    TROV_TRY(note(fmt::format("{} {}", method, path)));
    s_.bodies.push_back(body ? *body : json::Value());
    if (s_.answer) return client::Response{200, s_.answer(path, body ? *body : json::Value()), {}};
    return not_found(path);
  }
  client::Result<client::ChangesetInfo> get_changeset_info(std::string_view path) override {
    TROV_TRY(note(path));
    std::string p(path);
    auto slash = p.rfind('/');
    // The text after the last slash is tried as a full id first. A full id that is unknown goes
    // straight to not_found and is never treated as a prefix.
    if (auto id = Uuid::parse(p.substr(slash + 1)); id) {
      if (auto it = s_.changesets.find(*id); it != s_.changesets.end()) return it->second;
    } else {
      // A prefix.
      std::vector<const client::ChangesetInfo*> hits;
      for (const auto& [k, v] : s_.changesets)
        if (k.to_string().starts_with(p.substr(slash + 1))) hits.push_back(&v);
      // A prefix has to pick out exactly one changeset. With ids starting "3fa" and "3fb", "3fa"
      // finds the first, while "3f" matches both and is answered as not found.
      if (hits.size() == 1) return *hits.front();
    }
    return not_found(path);
  }
  client::Result<client::TreeListing> get_tree_listing(std::string_view path) override {
    TROV_TRY(note(path));
    auto it = s_.listings.find(std::string(path));
    if (it == s_.listings.end()) return not_found(path);
    return it->second;
  }
  client::Result<client::TreeDiff> get_tree_diff(std::string_view path) override {
    TROV_TRY(note(path));
    auto it = s_.diffs.find(std::string(path));
    if (it == s_.diffs.end()) return not_found(path);
    return it->second;
  }
  client::Result<client::Tip> tip(std::string_view project) override {
    TROV_TRY(note(fmt::format("/projects/{}/tip", project)));
    if (!s_.tip) return not_found("tip");
    return *s_.tip;
  }
  client::Result<client::LogPage> log(std::string_view path) override {
    TROV_TRY(note(path));
    client::LogPage page;
    auto at = std::string(path).find("seq=");
    if (at != std::string::npos) {
      // Skips the four characters of "seq=" and reads digits up to the first other character, so
      // "seq=12&x=1" asks for entry 12. A number with no entry gives an empty page, not an error.
      uint64_t seq = std::stoull(std::string(path).substr(at + 4));
      if (auto it = s_.log.find(seq); it != s_.log.end()) page.entries.push_back(it->second);
    }
    return page;
  }
  client::Result<std::vector<client::BlameLine>> blame(std::string_view path) override {
    TROV_TRY(note(path));
    return std::vector<client::BlameLine>{};
  }
  // In requests of kIdsPerRequest ids, as the real client asks.
  client::Result<void> fetch_objects(std::string_view project, const std::vector<Hash>& ids,
                                     const client::ObjectSink& take) override {
    // With N ids allowed per request, 2N + 1 ids make three requests, the last for one id. An
    // empty list makes none, so it succeeds even offline.
    for (size_t at = 0; at < ids.size(); at += client::kIdsPerRequest) {
      std::vector<Hash> batch(ids.begin() + static_cast<ptrdiff_t>(at),
                              ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + client::kIdsPerRequest)));
      TROV_TRY(note("fetch"));
      s_.fetches.push_back(batch);
      std::vector<client::WireObject> out;
      // Ids the server lacks are left out without an error, so the caller has to notice what did
      // not arrive.
      for (const auto& id : batch)
        if (auto it = s_.objects.find(id); it != s_.objects.end()) out.push_back(it->second);
      TROV_TRY(take(std::move(out)));
    }
    return {};
  }
  client::Result<std::vector<Hash>> missing_objects(std::string_view, const std::vector<Hash>& ids) override {
    TROV_TRY(note("missing"));
    // Claims to hold nothing, whatever is in the objects map, so the caller is told every id is
    // missing.
    return ids;
  }
  client::Result<void> upload_objects(std::string_view, const std::vector<client::WireObject>&) override {
    // The upload is only logged; the objects map does not change.
    return note("upload");
  }
  client::Result<client::ChangesetInfo> push_version(std::string_view, const Uuid&,
                                                     const client::SubmitChangeset&) override {
    TROV_TRY(note("push"));
    // Logged first, then refused, so a test can tell that the push was reached.
    return std::unexpected(client::Error::user("push refused in this test"));
  }

 private:
  client::Result<void> note(std::string_view path) {
    // Checked before logging, so an offline call leaves no trace in the request log.
    if (s_.offline) return std::unexpected(client::Error(client::offline_error(server_, "connection refused")));
    s_.requests.emplace_back(path);
    return {};
  }
  static std::unexpected<client::Error> not_found(std::string_view path) {
    client::UserError u;
    u.code = "not_found";
    u.message = fmt::format("nothing at {}", path);
    return std::unexpected(client::Error(u));
  }
  FakeServer& s_;
  std::string server_;
};

// A worktree at `seq` whose base holds `files` (also written to disk).
struct WorkFixture {
  // Declared first because root and data are built from its path, and so destroyed last.
  worktree_test::TempDir tmp;
  std::filesystem::path root = tmp.path() / "wt";
  std::filesystem::path data = tmp.path() / "data";
  FakeServer server;
  ctx::Ctx ctx;

  explicit WorkFixture(uint64_t seq = 12, std::map<std::string, std::string> files = {}) {
    ctx.client.data_dir = data;
    ctx.client.config_dir = tmp.path() / "config";
    ctx.dir = root;
    // The lambda keeps a pointer to this fixture, so the fixture must stay at one address; hold it
    // by pointer if it has to be passed around.
    ctx.connect = [this](const ctx::Ctx&, std::string_view) -> client::Result<std::unique_ptr<client::Client>> {
      return std::make_unique<FakeClient>(server);
    };
    worktree::WorktreeState state;
    state.server = std::string(kServer);
    state.project = std::string(kProject);
    state.base_seq = seq;
    state.encoding = worktree::CURRENT_ENCODING;
    FileMap base;
    {
      auto st = worktree::open_store_of(data, state);
      EXPECT_TRUE(st) << st.error().display();
      for (const auto& [path, bytes] : files) {
        // Each file goes into the store, the base map and the disk with the same bytes, so the
        // worktree starts with no local edits.
        base[path] = FileRef{*st->put(ObjectKind::Blob, bytes), false, false, std::nullopt};
        worktree_test::put(root / path, bytes);
      }
    }
    auto wt = worktree::create(root, data, state, base);
    EXPECT_TRUE(wt) << wt.error().display();
    worktree::unlock(root);
  }

  std::string read(const std::string& path) { return worktree_test::get(root / path); }
  bool exists(const std::string& path) { return std::filesystem::exists(root / path); }
  // Changes the disk only, not the base or the store, so new content for a base file counts as a
  // local edit.
  void write(const std::string& path, const std::string& bytes) { worktree_test::put(root / path, bytes); }

  worktree::Worktree load() {
    auto wt = worktree::load(root, data);
    EXPECT_TRUE(wt) << wt.error().display();
    return std::move(*wt);
  }
  local::LocalStore store() {
    auto st = worktree::open_store_of(data, load().state);
    EXPECT_TRUE(st) << st.error().display();
    return std::move(*st);
  }

  // An in-flight changeset on the server: each path to its new content
  // (none: deleted), relative to the base files given.
  client::ChangesetInfo& add_changeset(const std::string& title, uint64_t base_seq,
                                       const std::map<std::string, std::optional<std::string>>& changes,
                                       const std::map<std::string, std::string>& old_files = {},
                                       std::optional<Uuid> after = std::nullopt, std::string state = "active") {
    client::ChangesetInfo info;
    info.id = Uuid::new_v4();
    info.title = title;
    info.state = std::move(state);
    info.version = 1;
    info.base_seq = base_seq;
    info.after = after;
    info.updated_at = "2026-12-19T00:00:00Z";
    std::vector<FileChange> list;
    for (const auto& [path, content] : changes) {
      FileChange c;
      c.path = path;
      // Old and new content together decide the kind of change: both is an edit, only new an
      // addition, only old a deletion. For example "f2" with no content and "two\n" in old_files
      // is a deletion.
      if (auto it = old_files.find(path); it != old_files.end()) c.old = server.blob(it->second);
      if (content) c.new_ = server.blob(*content);
      list.push_back(std::move(c));
    }
    info.changes = std::move(list);
    // The move happens in the assignment, after info.id has been used as the key. The returned
    // reference stays valid as more changesets are added, since map entries do not move, so a test
    // can adjust the entry later.
    return server.changesets[info.id] = std::move(info);
  }
};

// The JSON the server sends for a changeset in a list.
inline json::Value info_json(const client::ChangesetInfo& i) { return json::to_value(i); }

inline client::UserError user_error_of(const client::Error& e) {
  const auto* u = e.user_error();
  if (u) return *u;
  // Any other kind of error comes back with code "none" and its text in the message, so a failed
  // comparison shows what really happened.
  return client::UserError{"none", "no user error: " + e.display(), std::nullopt, std::nullopt};
}

}  // namespace trov::work_test
