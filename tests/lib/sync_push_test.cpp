// Pushing one changeset version: which objects go up, read from the local
// store only as they are sent, and the refusals that stop a push before it
// asks the server anything.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/change_encoding.h"
#include "core/graph_store.h"
#include "lib/client.h"
#include "lib/local/changesets.h"
#include "lib/work/sync.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

using testing_local::TempDir;

// A server that holds `held`, takes every upload and accepts the version.
class PushServer : public client::OfflineClient {
 public:
  PushServer() : OfflineClient("http://127.0.0.1:9") {}
  client::Result<std::vector<Hash>> missing_objects(std::string_view, const std::vector<Hash>& ids) override {
    calls.push_back("missing");
    std::vector<Hash> out;
    for (const Hash& id : ids)
      if (!held.contains(id)) out.push_back(id);
    return out;
  }
  client::Result<void> upload_objects(std::string_view, const std::vector<client::WireObject>& objects) override {
    calls.push_back("upload");
    uploaded.insert(uploaded.end(), objects.begin(), objects.end());
    return {};
  }
  client::Result<client::ChangesetInfo> push_version(std::string_view, const Uuid& id,
                                                     const client::SubmitChangeset&) override {
    calls.push_back("push");
    if (refuse) return std::unexpected(client::Error::user("refused", ""));
    client::ChangesetInfo info;
    info.id = id;
    info.version = 1;
    info.state = "active";
    return info;
  }
  std::set<Hash> held;
  bool refuse = false;
  std::vector<std::string> calls;
  std::vector<client::WireObject> uploaded;
};

struct Fixture {
  TempDir dir;
  local::LocalStore store = testing_local::open_fresh(dir.path() / "store");
  local::LocalChangeset record;

  Fixture() {
    record.id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
    record.title = "t";
    record.state = "local";
    record.dirty = true;
  }
  Hash blob(const std::string& text) { return *store.put(ObjectKind::Blob, text); }
  FileChange& change(const std::string& path, const Hash& blob) {
    FileChange fc;
    fc.path = path;
    fc.new_ = FileRef{blob, false, false, std::nullopt};
    record.changes.push_back(fc);
    return record.changes.back();
  }
};

TEST(SyncPush, SendsTheMissingNewBlobsAndHeldChangesOnceEach) {
  Fixture f;
  Hash a = f.blob("a\n"), b = f.blob("b\n"), on_server = f.blob("server has it\n");
  Change genesis = encoding::genesis_change("a\n");
  Hash change = *graph::store_change(f.store, genesis);
  Hash absent = object::hash_object(ObjectKind::Change, "never stored here");
  f.change("a.txt", a).ops = {change, absent};
  f.change("b.txt", b);
  f.change("again.txt", a);  // the same blob twice: sent once
  f.change("kept.txt", on_server);
  PushServer server;
  server.held = {on_server};
  auto r = sync::push_version(server, f.store, "web", f.record, false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.calls, (std::vector<std::string>{"missing", "upload", "push"}));
  ASSERT_EQ(server.uploaded.size(), 3u);
  EXPECT_EQ(server.uploaded[0].id, a);
  EXPECT_EQ(server.uploaded[0].bytes, "a\n");
  // The change goes up in its own bytes (a genesis change expanded), which
  // hash to its id; the one this store lacks is left out.
  EXPECT_EQ(server.uploaded[1].kind, ObjectKind::Change);
  EXPECT_EQ(object::hash_object(ObjectKind::Change, server.uploaded[1].bytes), change);
  EXPECT_EQ(server.uploaded[2].id, b);
  EXPECT_FALSE(f.record.dirty);
  EXPECT_EQ(f.record.changes.size(), 4u);
}

TEST(SyncPush, ANewBlobMissingFromTheStoreStopsThePushBeforeAnyRequest) {
  Fixture f;
  f.change("a.txt", f.blob("a\n"));
  // Two absent blobs, the first of the changes the later in id order: the
  // error names the one the changes come to first.
  Hash gone = hash::blob_id("not in the store\n"), also = hash::blob_id("nor this\n");
  if (gone < also) std::swap(gone, also);
  f.change("b.txt", gone);
  f.change("c.txt", also);
  PushServer server;
  auto r = sync::push_version(server, f.store, "web", f.record, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("missing blob " + hash::short_hex(gone)), std::string::npos)
      << r.error().display();
  EXPECT_TRUE(server.calls.empty());
  EXPECT_TRUE(f.record.dirty);
}

// Each object once, in the order the changes first name it, however many
// changes name it.
TEST(SyncPush, EachObjectIsPushedOnceInTheOrderItIsFirstNamed) {
  std::vector<FileChange> changes;
  std::vector<client::ObjectRef> expect;
  std::set<Hash> seen;
  auto named = [&](ObjectKind kind, const Hash& id) {
    if (seen.insert(id).second) expect.push_back({kind, id});
  };
  for (int i = 0; i < 5000; ++i) {
    FileChange c;
    c.path = "f" + std::to_string(i);
    c.new_ = FileRef{hash::blob_id("blob " + std::to_string(i % 7 == 0 ? 0 : i)), false, false, std::nullopt};
    named(ObjectKind::Blob, c.new_->blob);
    for (int k = 0; k < i % 3; ++k) {
      c.ops.push_back(hash::blob_id("op " + std::to_string((i + k) % 1000)));
      named(ObjectKind::Change, c.ops.back());
    }
    changes.push_back(std::move(c));
  }
  const sync::PushObjects got = sync::push_objects(changes);
  ASSERT_EQ(got.objects.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(got.objects[i].id, expect[i].id) << i;
    EXPECT_EQ(got.objects[i].kind, expect[i].kind) << i;
  }
}

TEST(SyncPush, OnlyBlobsTheRecordDidNotHoldBeforeAreLookedFor) {
  Fixture f;
  const Hash a = hash::blob_id("a\n"), b = hash::blob_id("b\n"), c = hash::blob_id("c\n"),
             d = hash::blob_id("d\n");
  f.change("a.txt", a);
  f.change("b.txt", b);  // held before at another path
  f.change("c.txt", c);  // held before at this path with other content
  f.change("d.txt", d);
  std::vector<FileChange> held;
  for (auto [path, blob] : {std::pair{"a.txt", a}, {"c.txt", a}, {"d.txt", d}, {"e.txt", b}}) {
    FileChange fc;
    fc.path = path;
    fc.new_ = FileRef{blob, false, false, std::nullopt};
    held.push_back(fc);
  }
  const sync::PushObjects all = sync::push_objects(f.record.changes);
  const sync::PushObjects some = sync::push_objects(f.record.changes, held);
  auto ids = [](const sync::PushObjects& p) {
    std::vector<Hash> out;
    for (const auto& o : p.objects) out.push_back(o.id);
    return out;
  };
  EXPECT_EQ(ids(some), ids(all));
  EXPECT_EQ(ids(all), (std::vector<Hash>{a, b, c, d}));
  EXPECT_EQ(all.to_check, (std::vector<Hash>{a, b, c, d}));
  EXPECT_EQ(some.to_check, (std::vector<Hash>{b, c}));

  // A blob looked for that the store lacks still stops the push; one taken
  // as held is read as it is sent.
  f.blob("a\n");
  f.blob("d\n");
  PushServer server;
  auto r = sync::push_version(server, f.store, "web", f.record, false, some);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("missing blob " + hash::short_hex(b)), std::string::npos) << r.error().display();
  EXPECT_TRUE(server.calls.empty());
}

TEST(SyncPush, ARefusedVersionLeavesTheRecordAsItWas) {
  Fixture f;
  f.change("a.txt", f.blob("a\n"));
  f.change("b.txt", f.blob("b\n"));
  ASSERT_TRUE(local::save_changeset(f.store, f.record));
  const local::LocalChangeset before = f.record;
  PushServer server;
  server.refuse = true;
  auto r = sync::push_version(server, f.store, "web", f.record, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(f.record, before);
  auto stored = local::get_changeset(f.store, f.record.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->changes, before.changes);
  EXPECT_TRUE((*stored)->dirty);
}

}  // namespace
}  // namespace trov
