// Reading the mainline over HTTP (tip, tree, diff, log, blame) from the real
// `trov serve` on loopback, on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "api/bodies.h"
#include "api/content.h"
#include "api/land.h"
#include "api/mainline.h"
#include "core/json_record.h"
#include "core/tree.h"
#include "lib/http_client.h"
#include "tests/http/served_demo.h"

namespace trov::test {
namespace {

FileChange changed(const std::string& path, const Hash& from, const Hash& to) {
  FileChange c;
  c.path = path;
  c.old = FileRef{from, false, false, std::nullopt};
  c.new_ = FileRef{to, false, false, std::nullopt};
  return c;
}

// The files of a listing as (path, blob): landing gives each file a graph.
std::vector<std::pair<std::string, Hash>> blobs_of(const std::vector<api::FileEntry>& files) {
  std::vector<std::pair<std::string, Hash>> out;
  for (const auto& f : files) out.emplace_back(f.path, f.file.blob);
  return out;
}

std::optional<Hash> blob_of(const std::optional<FileRef>& ref) {
  if (!ref) return std::nullopt;
  return ref->blob;
}

// The demo project's blobs, and two more: blobs[3] and blobs[4].
class ContentRoutes : public ServedDemo {
 protected:
  db::ApiResult<void> prepare(sql::Conn& c, int64_t project) override {
    auto tx = TROV_TRY(db::api(c.begin()));
    db::ConnObjects objects(c);
    db::ProjectStore store(objects, project);
    for (const char* text : {"alpha\ngamma\n", "deep\n"}) {
      auto id = store.put_blob(std::string(text));
      if (!id) return std::unexpected(db::internal(sql::DbError::other(id.error().display())));
      blobs.push_back(*id);
    }
    TROV_TRY(db::api(tx.commit()));
    return {};
  }

  // Submits the changes as one changeset on `base` and lands it: the new
  // revision's number, or 0 when either step failed.
  uint64_t land_changes(const std::string& title, std::vector<FileChange> changes, uint64_t base) {
    api::SubmitChangeset s;
    s.title = title;
    s.base_seq = base;
    s.changes = std::move(changes);
    s.draft = false;
    const Uuid id = Uuid::new_v4();
    Answer put = call("PUT", "/api/v1/projects/demo/changesets/" + id.to_string(), json::to_json(s));
    EXPECT_EQ(put.status, 200) << put.body;
    Answer landed = call("POST", "/api/v1/projects/demo/land", fmt::format(R"({{"changesets":["{}"]}})", id.to_string()));
    EXPECT_EQ(landed.status, 200) << landed.body;
    auto r = json::from_str<api::LandResult>(landed.body);
    if (put.status != 200 || !r) return 0;
    landed_ids.push_back(id);
    return r->seq;
  }

  // @1 adds a.txt and docs/b.txt; @2 changes a.txt and adds a/b, so that the
  // directory a sorts before a.txt by name and after it by full path.
  void land_history() {
    ASSERT_EQ(land_changes("two files", {added("a.txt", blobs[0]), added("docs/b.txt", blobs[1])}, 0), 1u);
    ASSERT_EQ(land_changes("deeper", {changed("a.txt", blobs[0], blobs[3]), added("a/b", blobs[4])}, 1), 2u);
  }

  Answer content(const std::string& route) { return get("/api/v1/projects/demo/" + route); }

  template <class T>
  T read(const std::string& route) {
    Answer a = content(route);
    EXPECT_EQ(a.status, 200) << route << ": " << a.body;
    EXPECT_EQ(a.content_type, "application/json") << route;
    auto v = json::from_str<T>(a.body);
    EXPECT_TRUE(v) << route << ": " << a.body;
    return v ? std::move(*v) : T{};
  }

  std::vector<Uuid> landed_ids;
};

TEST_P(ContentRoutes, ANewProjectHasRevisionZeroWithTheEmptyTree) {
  Answer tip = content("tip");
  ASSERT_EQ(tip.status, 200) << tip.body;
  auto t = json::from_str<api::Tip>(tip.body);
  ASSERT_TRUE(t) << tip.body;
  EXPECT_EQ(t->seq, 0u);
  EXPECT_EQ(t->tree, object::empty_tree_id());

  Answer tree = content("tree");
  ASSERT_EQ(tree.status, 200) << tree.body;
  EXPECT_EQ(tree.body, fmt::format(R"({{"seq":0,"tree":"{}","files":[]}})", hash::to_hex(object::empty_tree_id())));

  // The plain log lists revision 0; the search never does, and says so in
  // its count.
  auto log = read<std::vector<api::LogEntry>>("log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, 0u);
  EXPECT_FALSE(log[0].user);
  EXPECT_EQ(header_of(content("log").response, "x-total-count"), std::nullopt);
  Answer page = content("log?page=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "[]");
  EXPECT_EQ(header_of(page.response, "x-total-count"), "0");
}

TEST_P(ContentRoutes, RefusalsOfTheQueryAndOfTheOperations) {
  struct Case {
    const char* route;
    int status;
    std::string answer;  // the whole JSON body, or the start of a plain-text one
    bool json;
  };
  const Case cases[] = {
      // The query extractor answers in plain text before any database work.
      {"diff", 400, "Failed to deserialize query string: missing field `from`", false},
      {"blame", 400, "Failed to deserialize query string: missing field `path`", false},
      {"tree?seq=@1", 400, "Failed to deserialize query string: ", false},
      {"tree?seq=0&seq=0", 400, "Failed to deserialize query string: duplicate field `seq`", false},
      // The operations' own refusals.
      {"log?since=yesterday", 400, error("bad_request", "yesterday is not an RFC 3339 time"), true},
      {"log?since=%20&until=soon", 400, error("bad_request", "soon is not an RFC 3339 time"), true},
      {"blame?path=./a", 400, error("bad_request", R"(path "./a" has an invalid component)"), true},
      {"blame?path=", 400, error("bad_request", "empty path"), true},
      {"blame?path=a.txt&seq=7", 404, error("not_found", "mainline has no revision 7"), true},
      {"blame?path=a.txt", 404, error("not_found", "a.txt does not exist at revision 0"), true},
      {"tree?view=a/../b", 400, error("bad_request", R"(path "a/../b" has an invalid component)"), true},
      {"tree?view=a//b", 400, error("bad_request", R"(path "a//b" has an invalid component)"), true},
      {"tree?seq=3", 404, error("not_found", "mainline has no revision 3"), true},
      {"diff?from=5", 404, error("not_found", "mainline has no revision 5"), true},
      {"diff?from=0&to=5", 404, error("not_found", "mainline has no revision 5"), true},
      // A bad view is reported before a missing revision.
      {"diff?from=5&view=.trov", 400, error("bad_request", R"(path ".trov" is inside .trov)"), true},
      // Numbers past the database's signed 64-bit integers.
      {"tree?seq=9223372036854775808", 400,
       error("bad_request", "revision 9223372036854775808 is past the largest revision number (9223372036854775807)"),
       true},
      {"diff?from=18446744073709551615", 400,
       error("bad_request", "revision 18446744073709551615 is past the largest revision number (9223372036854775807)"),
       true},
      {"diff?from=0&to=9223372036854775808", 400,
       error("bad_request", "revision 9223372036854775808 is past the largest revision number (9223372036854775807)"),
       true},
      {"log?seq=9223372036854775808", 400,
       error("bad_request", "revision 9223372036854775808 is past the largest revision number (9223372036854775807)"),
       true},
      {"blame?path=a.txt&seq=9223372036854775808", 400,
       error("bad_request", "revision 9223372036854775808 is past the largest revision number (9223372036854775807)"),
       true},
      {"log?page=9223372036854775807", 400,
       error("bad_request", "page 9223372036854775807 lies past the last page that can be counted"), true},
      {"log?page=18446744073709551615&limit=0", 400,
       error("bad_request", "page 18446744073709551615 lies past the last page that can be counted"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    Answer a = content(c.route);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.json) {
      EXPECT_EQ(a.content_type, "application/json");
      EXPECT_EQ(a.body, c.answer);
    } else {
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(a.body.rfind(c.answer, 0), 0u) << a.body;
    }
  }
  // The largest page the offset can reach is still an answer.
  Answer far = content("log?page=9223372036854775807&limit=1");
  EXPECT_EQ(far.status, 200) << far.body;
  EXPECT_EQ(far.body, "[]");

  // An unknown project and one the caller may not see answer alike.
  Answer unknown = call("GET", "/api/v1/projects/nope/tip", std::nullopt);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  auto anonymous = curl({server_->url("/api/v1/projects/demo/tree")});
  EXPECT_EQ(status_of(anonymous.out), 404);
  EXPECT_EQ(body_of(anonymous.out),
            error("not_found", R"(no project named "demo")", "list your projects with `trov project list`"));
}

TEST_P(ContentRoutes, TreesAndDiffsOfLandedRevisions) {
  land_history();
  auto tip = read<api::Tip>("tip");
  EXPECT_EQ(tip.seq, 2u);

  // Listings run in full-path order.
  auto tree = read<api::TreeListing>("tree");
  EXPECT_EQ(tree.seq, 2u);
  EXPECT_EQ(tree.tree, tip.tree);
  using Files = std::vector<std::pair<std::string, Hash>>;
  EXPECT_EQ(blobs_of(tree.files), (Files{{"a.txt", blobs[3]}, {"a/b", blobs[4]}, {"docs/b.txt", blobs[1]}}));
  auto first = read<api::TreeListing>("tree?seq=1&unknown=ignored");
  EXPECT_EQ(blobs_of(first.files), (Files{{"a.txt", blobs[0]}, {"docs/b.txt", blobs[1]}}));
  EXPECT_EQ(blobs_of(read<api::TreeListing>("tree?view=,,./docs/,,a/b").files),
            (Files{{"a/b", blobs[4]}, {"docs/b.txt", blobs[1]}}));
  EXPECT_TRUE(read<api::TreeListing>("tree?view=doc").files.empty());
  // Flags left false are not written; the graph is.
  ASSERT_EQ(tree.files[0].file.graph.has_value(), true);
  EXPECT_NE(content("tree?view=a.txt").body.find(fmt::format(R"("files":[{{"path":"a.txt","blob":"{}","graph":"{}"}}])",
                                                         hash::to_hex(blobs[3]), hash::to_hex(*tree.files[0].file.graph))),
            std::string::npos);

  // Diffs run in tree order: the directory a before the file a.txt.
  auto diff = read<api::TreeDiff>("diff?from=1");
  EXPECT_EQ(diff.from, 1u);
  EXPECT_EQ(diff.to, 2u);
  EXPECT_EQ(diff.tree, tip.tree);
  ASSERT_EQ(diff.changes.size(), 2u);
  EXPECT_EQ(diff.changes[0].path, "a/b");
  EXPECT_EQ(diff.changes[0].old, std::nullopt);
  EXPECT_EQ(blob_of(diff.changes[0].new_), blobs[4]);
  EXPECT_EQ(diff.changes[1].path, "a.txt");
  EXPECT_EQ(blob_of(diff.changes[1].old), blobs[0]);
  EXPECT_EQ(blob_of(diff.changes[1].new_), blobs[3]);
  EXPECT_NE(content("diff?from=1").body.find(R"("changes":[{"path":"a/b","old":null,"new":{"blob")"), std::string::npos);

  // Backwards, the added file is removed; a view keeps to its paths.
  auto back = read<api::TreeDiff>("diff?from=2&to=0");
  EXPECT_EQ(back.to, 0u);
  EXPECT_EQ(back.tree, object::empty_tree_id());
  ASSERT_EQ(back.changes.size(), 3u);
  EXPECT_EQ(back.changes[0].path, "a/b");
  EXPECT_EQ(back.changes[0].new_, std::nullopt);
  auto viewed = read<api::TreeDiff>("diff?from=0&view=docs");
  ASSERT_EQ(viewed.changes.size(), 1u);
  EXPECT_EQ(viewed.changes[0].path, "docs/b.txt");
  EXPECT_TRUE(read<api::TreeDiff>("diff?from=2&to=2").changes.empty());
}

TEST_P(ContentRoutes, LogSearchAndBlameOfLandedFiles) {
  land_history();
  auto log = read<std::vector<api::LogEntry>>("log");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].seq, 2u);
  EXPECT_EQ(log[0].user, "ann");
  ASSERT_EQ(log[0].changesets.size(), 1u);
  EXPECT_EQ(log[0].changesets[0].id, landed_ids[1]);
  EXPECT_EQ(log[0].changesets[0].title, "deeper");
  EXPECT_EQ(log[0].files_changed, 2u);
  EXPECT_EQ(log[2].seq, 0u);
  EXPECT_EQ(read<std::vector<api::LogEntry>>("log?limit=0").size(), 0u);

  // A path filter takes the bare path and what lies below it, not a sibling
  // whose name merely begins with it.
  auto under_a = read<std::vector<api::LogEntry>>("log?path=./a/");
  ASSERT_EQ(under_a.size(), 1u);
  EXPECT_EQ(under_a[0].seq, 2u);
  EXPECT_EQ(read<std::vector<api::LogEntry>>("log?path=docs").size(), 1u);
  EXPECT_EQ(read<std::vector<api::LogEntry>>("log?path=/").size(), 3u);  // no path left: no filter

  struct Search {
    const char* query;
    std::vector<uint64_t> seqs;
    std::optional<std::string> total;
  };
  const Search searches[] = {
      {"q=", {2, 1}, "2"},
      {"q=deeper", {2}, "1"},
      {"q=@1", {1}, "1"},
      {"who=ann&limit=1", {2}, "2"},
      {"page=2&limit=1", {1}, "2"},
      {"page=0&limit=1", {2}, "2"},
      {"since=2000-01-01T02:00:00.75%2B02:00", {2, 1}, "2"},
      {"until=2000-01-01T00:00:00Z", {}, "0"},
      {"since=%20%20", {2, 1}, "2"},
      // With `seq` the log is plain: the search fields are not even read.
      {"seq=1&q=nothing&since=yesterday", {1}, std::nullopt},
      {"seq=9", {}, std::nullopt},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.query);
    Answer a = content(std::string("log?") + s.query);
    ASSERT_EQ(a.status, 200) << a.body;
    auto entries = json::from_str<std::vector<api::LogEntry>>(a.body);
    ASSERT_TRUE(entries) << a.body;
    std::vector<uint64_t> seqs;
    for (const auto& e : *entries) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, s.seqs);
    EXPECT_EQ(header_of(a.response, "x-total-count"), s.total);
  }

  // Blame at the tip credits each line with the revision that brought it.
  auto lines = read<std::vector<api::BlameLine>>("blame?path=a.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (api::BlameLine{1, 1, "ann", "two files", landed_ids[0], "alpha"}));
  EXPECT_EQ(lines[1], (api::BlameLine{2, 2, "ann", "deeper", landed_ids[1], "gamma"}));
  auto at_one = read<std::vector<api::BlameLine>>("blame?path=a.txt&seq=1");
  ASSERT_EQ(at_one.size(), 1u);
  EXPECT_EQ(at_one[0].seq, 1u);
  Answer missing = content("blame?path=a/b&seq=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error("not_found", "a/b does not exist at revision 1"));
}

// The client's calls read what the routes write.
TEST_P(ContentRoutes, TheClientReadsTheAnswers) {
  land_history();
  auto made = client::HttpClient::make(server_->url(""), admin, "human", std::nullopt);
  ASSERT_TRUE(made) << made.error().display();
  client::HttpClient& c = **made;
  auto tip = c.tip("demo");
  ASSERT_TRUE(tip) << tip.error().display();
  EXPECT_EQ(tip->seq, 2u);
  auto tree = c.get_tree_listing("/projects/demo/tree?seq=1&view=docs");
  ASSERT_TRUE(tree) << tree.error().display();
  ASSERT_EQ(tree->files.size(), 1u);
  EXPECT_EQ(tree->files[0].file.blob, blobs[1]);
  auto diff = c.get_tree_diff("/projects/demo/diff?from=1&to=2");
  ASSERT_TRUE(diff) << diff.error().display();
  EXPECT_EQ(diff->changes.size(), 2u);
  auto page = c.log("/projects/demo/log?limit=1&page=2");
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].seq, 1u);
  EXPECT_EQ(page->entries[0].user, "ann");
  EXPECT_EQ(page->total, 2u);
  auto lines = c.blame("/projects/demo/blame?path=a.txt");
  ASSERT_TRUE(lines) << lines.error().display();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines->at(1).text, "gamma");
  EXPECT_EQ(lines->at(1).changeset, "deeper");
  // A project name is one path segment: one with a slash is sent as %2F.
  auto other = c.tip("team/app");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().display().find(R"(no project named "team/app")"), std::string::npos)
      << other.error().display();
}

INSTANTIATE_TEST_SUITE_P(Both, ContentRoutes,
                         ::testing::Values(sql::testing::Backend::Sqlite, sql::testing::Backend::Postgres),
                         sql::testing::backend_name);

}  // namespace
}  // namespace trov::test
