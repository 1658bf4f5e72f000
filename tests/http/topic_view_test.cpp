// The topic view, topic dependencies, stacks and revisions on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/tree.h"
#include "server/api/helpers.h"
#include "server/api/routines.h"
#include "tests/http/project_db.h"

namespace trov::db::testing {
namespace {

using TopicViewTest = ProjectDbTest;

// Attestations that share their time and values form one check, and a check is current only while
// it names the versions the topic's in-flight changesets have now. Changeset 2 is at version 2, so
// of the two checks made here only the first stays current.
TEST_P(TopicViewTest, ChecksGroupByRequestAndFollowTheCurrentVersions) {
  TopicRow t = topic("docs");
  EXPECT_TRUE(info(t).changesets.empty());

  add(1, "active", {}, t.id);
  add(2, "conflicted", {}, t.id, 2);
  add(3, "landed", {}, t.id);
  attest(t.id, 1, 1, "2024-02-01T00:00:00Z");
  attest(t.id, 2, 2, "2024-02-01T00:00:00Z");
  attest(t.id, 1, 1, "2024-02-02T00:00:00Z");  // same values, later: a second check
  attest(t.id, 2, 1, "2024-02-02T00:00:00Z");  // ... of an older version of 2
  attest(t.id, 9, 1, "2024-02-03T00:00:00Z");  // a changeset that does not exist: no check

  api::TopicInfo v = info(t);
  ASSERT_EQ(v.changesets.size(), 2u);  // the landed one is not in flight
  EXPECT_EQ(v.changesets[0].id, cs(1));
  EXPECT_EQ(v.changesets[1].state, "conflicted");
  ASSERT_EQ(v.checks.size(), 2u);
  EXPECT_EQ(v.checks[0].changesets, (std::vector<api::TopicVersion>{{cs(1), 1}, {cs(2), 2}}));
  EXPECT_EQ(v.checks[0].user, "bob");
  EXPECT_EQ(v.checks[0].title, "green");
  EXPECT_TRUE(v.checks[0].current);
  EXPECT_FALSE(v.checks[1].current);
  EXPECT_EQ(v.checks[1].attestation->changeset, cs(1));
}

TEST_P(TopicViewTest, DependencyChangesRefuseSelfAndLoops) {
  TopicRow a = topic("a"), b = topic("b"), c = topic("c");
  // The rows make a chain: c lands after b, and b lands after a.
  exec(fmt::format("INSERT INTO topic_deps (project_id, topic_id, after_id, created_by, created_at) VALUES "
                   "({0}, '{1}', '{2}', 1, 't'), ({0}, '{2}', '{3}', 1, 't')",
                   project_, c.id.to_string(), b.id.to_string(), a.id.to_string()));
  auto deps = [&](const TopicRow& t, std::vector<std::string> after, std::vector<std::string> not_after) {
    api::SetTopic s;
    s.after = std::move(after);
    s.not_after = std::move(not_after);
    return run([&](sql::Conn& conn) { return api::set_topic_deps(conn, access_, t, s); });
  };
  // c lands after b; naming b again adds nothing, dropping a (not listed) is fine.
  EXPECT_EQ(*deps(c, {"b", "a"}, {"a"}), (std::vector<Uuid>{b.id, a.id}));
  // set_topic_deps returns the resulting list without storing it: after this call the loop case
  // and the final view still find c after b.
  EXPECT_EQ(*deps(c, {}, {"b"}), std::vector<Uuid>{});

  auto self = deps(a, {"a"}, {});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().status, 400);
  EXPECT_EQ(self.error().message, "topic a can't land after itself");

  auto loop = deps(a, {"c"}, {});  // c lands after b, which lands after a
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().status, 409);
  EXPECT_EQ(loop.error().error, "cycle");
  EXPECT_EQ(loop.error().message, "topic c already lands after a; that would be a loop");
  EXPECT_EQ(loop.error().hint, fmt::format("take that out first: `trov topic set {} --not-after {}`",
                                           c.id.to_string().substr(0, 8), a.id.to_string().substr(0, 8)));

  auto missing = deps(a, {"nope"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "no topic nope");
  EXPECT_EQ(missing.error().hint, "list topics with `trov topic list`");

  // The middle topic of the chain shows both directions at once.
  api::TopicInfo v = info(b);
  ASSERT_EQ(v.after.size(), 1u);
  EXPECT_EQ(v.after[0].name, "a");
  ASSERT_EQ(v.before.size(), 1u);
  EXPECT_EQ(v.before[0].name, "c");
}

// The chain is 1, 2, 3, 4 with 1 landed. Starting from 3, the walk goes down to 2 and up to 4, and
// 1 is left out.
TEST_P(TopicViewTest, StacksStopAtLandedChangesets) {
  add(1, "landed");
  add(2, "active", 1);
  add(3, "active", 2);
  add(4, "conflicted", 3);
  add(5, "active");  // not joined
  auto stack = must(run([&](sql::Conn& c) -> ApiResult<std::vector<Uuid>> {
    NamespaceAccess na = TROV_TRY(api(load_namespace_access(c, access_, alice)));
    ChangesetRow row = TROV_TRY(find_changeset(c, alice, access_, cs_id(3)));
    return api::resolve_stack(c, alice, access_, na, row);
  }));
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_EQ(stack[0], cs(3));
  // Only the changeset asked for has a fixed place, the first; the rest is sorted so that the
  // check does not depend on the order of the walk.
  std::sort(stack.begin() + 1, stack.end());
  EXPECT_EQ(stack, (std::vector<Uuid>{cs(3), cs(2), cs(4)}));
}

TEST_P(TopicViewTest, RevisionOrTip) {
  // All three revisions hold the same tree, so only the sequence number tells which one was found.
  for (int64_t s = 1; s <= 3; ++s)
    must_db(run([&](sql::Conn& c) {
      return c.execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (?1, ?2, ?3, 't')",
                       {project_, s, object::empty_tree_id()});
    }));
  auto at = [&](std::optional<uint64_t> seq) {
    return run([&](sql::Conn& c) { return api::revision_or_tip(c, access_, seq); });
  };
  EXPECT_EQ(at(std::nullopt)->first, 3u);
  EXPECT_EQ(at(2)->first, 2u);
  EXPECT_EQ(at(2)->second, object::empty_tree_id());
  auto beyond = at(9);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().status, 404);
  EXPECT_EQ(beyond.error().message, "mainline has no revision 9");
}

TEST_P(TopicViewTest, InFlightCountsAddUpOverNamespaces) {
  add(1);
  add(2, "conflicted");
  add(3, "landed");
  // Changeset 1 stays where add put it, 2 moves to `team`, and 3 has landed and counts nowhere, so
  // both namespaces together give 1 + 1 = 2.
  exec(fmt::format("UPDATE changesets SET namespace = 'team' WHERE id = '{}'", cs_id(2)));
  auto total = [&](std::vector<std::string> names) {
    return must_db(run([&](sql::Conn& c) { return count_active_in_namespace(c, project_, names); }));
  };
  EXPECT_EQ(total({"", "team"}), 2);
  EXPECT_EQ(total({"team"}), 1);
  EXPECT_EQ(total({"other"}), 0);
  // No names is a valid call and counts nothing, rather than meaning every namespace.
  EXPECT_EQ(total({}), 0);
}

TEST_P(TopicViewTest, RevisionEntriesAreLookedUpOnce) {
  MemoryStore store;
  Hash blob = *store.put_blob("hello");
  Tree tree;
  tree.entries["a.txt"] = TreeEntry{EntryKind::File, blob, std::nullopt};
  Hash root = *store.put_tree(tree);
  must_db(run([&](sql::Conn& c) {
    return c.execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (?1, 1, ?2, 't')",
                     {project_, root});
  }));
  // The memo outlives the separate calls, so what one lookup loads is there for the next.
  ops::RevisionEntries memo;
  auto at = [&](uint64_t seq, std::string path) {
    return run([&](sql::Conn& c) { return ops::tree_entry_at_revision(c, store, project_, seq, path, memo); });
  };
  EXPECT_EQ(at(1, "a.txt")->value().blob, blob);
  // A path absent from a revision is a success without an entry; a revision that does not exist is
  // an error.
  EXPECT_EQ(*at(1, "b.txt"), std::nullopt);
  EXPECT_EQ(at(2, "a.txt").error().status, 404);
  exec("DELETE FROM mainline");  // what this operation already read stays as read
  EXPECT_EQ(at(1, "a.txt")->value().blob, blob);
  // `c.txt` was not asked for before the delete, so the memo must serve the whole revision, not
  // just the paths already looked up.
  EXPECT_EQ(*at(1, "c.txt"), std::nullopt);
}

TROV_DB_BOTH_BACKENDS(TopicViewTest);

}  // namespace
}  // namespace trov::db::testing
