// Changeset rows, id resolution, versions, paths and topics on both back ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/names.h"
#include "core/quote.h"
#include "core/tree.h"
#include "server/db/access.h"
#include "server/db/changesets.h"
#include "server/db/fit.h"
#include "server/db/migrate.h"
#include "server/db/projects.h"
#include "server/db/topics.h"
#include "server/db/users.h"
#include "tests/db/project_fixture.h"

namespace trov::db::testing {
namespace {

// Checks how changesets and topics are stored, found by id or name, and read against a moving
// mainline. The fixture writes rows directly with `add` and `mainline_to`, so a test can set up
// states such as an old base or a conflict without going through landing. Lookups then go through
// `resolve`, which settles project access first, because what a caller may see decides which ids
// match. The last test swaps in `FakeFit` through a process-wide hook and must take it out again.
class ChangesetTest : public DemoProjectTest {
 protected:
  // A changeset with one changed path, owned by `owner`, in namespace `ns`.
  void add(int n, int64_t owner, std::string ns, std::string state = "active", int64_t base = 0,
           std::string path = "a.txt") {
    // Writes what a reader of the current state needs: the content record, the changeset row and
    // the path row. No row goes into `changeset_versions`, so tests of versions add their own.
    FileChange fc{.path = path};
    must_db(run([&](sql::Conn& c) -> sql::DbResult<void> {
      // The record goes first because its hash is stored in the row's `content`, and the loaders
      // get the list of changes back through it.
      Hash h = TROV_TRY(put_record(c, project_, {fc}, {}));
      // The owner also serves as the persona. The number sets the seconds of `created_at`, modulo
      // 60 to keep the time valid: 7 gives 00:00:07 and 60 wraps to 00:00:00.
      TROV_TRY(c.execute("INSERT INTO changesets (id, project_id, owner_id, title, state, version, base_seq, "
                         "persona_id, created_at, updated_at, namespace, content) VALUES (?1, ?2, ?3, 't', ?4, 1, "
                         "?5, ?3, ?6, 't', ?7, ?8)",
                         {cs_id(n), project_, owner, state, base, fmt::format("2024-01-01T00:00:{:02d}Z", n % 60),
                          ns, h}));
      // The insert above bypasses `update_changeset_path`, so the path index has to be filled by
      // hand.
      TROV_TRY(c.execute("INSERT INTO changeset_paths (project_id, changeset_id, path) VALUES (?1, ?2, ?3)",
                         {project_, cs_id(n), path}));
      return {};
    }));
  }
  // Adds revisions 1 to `seq`, all with the empty tree, so a test can call it once. `changed_at`
  // counts only when a path is given, and it should then be one of those revisions.
  void mainline_to(int64_t seq, std::string changed_path = "", int64_t changed_at = 0) {
    for (int64_t s = 1; s <= seq; ++s)
      must_db(run([&](sql::Conn& c) {
        return c.execute("INSERT INTO mainline (project_id, seq, tree, created_at) VALUES (?1, ?2, ?3, 't')",
                         {project_, s, object::empty_tree_id()});
      }));
    if (!changed_path.empty())
      must_db(run([&](sql::Conn& c) {
        return c.execute("INSERT INTO mainline_changes (project_id, seq, path) VALUES (?1, ?2, ?3)",
                         {project_, changed_at, changed_path});
      }));
  }
  // Both steps run on one connection, and a refusal of access returns before any id is looked up.
  ApiResult<ChangesetRow> resolve(const Caller& caller, std::string_view text) {
    return run([&](sql::Conn& c) -> ApiResult<ChangesetRow> {
      ProjectAccess a = TROV_TRY(resolve_project_access(c, caller, "demo", Role::Read));
      return find_changeset(c, caller, a, text);
    });
  }
};

TEST_P(ChangesetTest, PrefixesResolveToOneVisibleChangeset) {
  add(1, 1, "team");
  add(2, 2, "~bob");
  // Surrounding space and upper case are accepted; the id comes back in its stored form.
  ChangesetRow r = must(resolve(alice, " 3F2A0001 "));
  EXPECT_EQ(r.id.to_string(), cs_id(1));
  EXPECT_EQ(r.owner, "alice");
  EXPECT_EQ(r.persona, "human");
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].path, "a.txt");
  // bob's personal changeset shares the prefix but alice cannot see it.
  EXPECT_EQ(must(resolve(alice, "3f2a")).id.to_string(), cs_id(1));
  // Three bad shapes: three digits are too few where the four of "3f2a" pass, "g" is not a hex
  // digit, and blank text has nothing left after trimming. The message quotes the trimmed text.
  for (const char* bad : {"3f2", "3f2g", "   "}) {
    auto e = resolve(alice, bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().status, 400);
    EXPECT_EQ(e.error().message, fmt::format("{} is not a changeset id", trov::quoted(trim_white_space(bad))));
    EXPECT_EQ(e.error().hint, "ids look like 3f2a9c1e (from `trov list`)");
  }
  // The full eight digits of bob's changeset get alice a 404, as if it did not exist, so its
  // presence is not given away.
  auto none = resolve(alice, "3f2a0002");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 404);
  EXPECT_EQ(none.error().message, "no changeset 3f2a0002 in demo");
  exec("UPDATE projects SET rules = '{\"public\":true}'");
  // Making the project public lets bob read it, and his own personal changeset then resolves for
  // him.
  EXPECT_TRUE(resolve(bob, "3f2a0002"));
}

TEST_P(ChangesetTest, AmbiguousPrefixesCountAtMostTwenty) {
  // Five more than the limit, so a count that did not stop at 20 would show up as 25 in the
  // message.
  for (int n = 1; n <= 25; ++n) add(n, 1, "team");
  auto e = resolve(alice, "3f2a");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "changeset id 3f2a is ambiguous (20 matches)");
  EXPECT_EQ(e.error().hint, "use more characters of the id");
  // Lists in chunks of 100 ids; unknown ids are simply missing.
  std::vector<Uuid> ids;
  // 250 ids make chunks of 100, 100 and 50, and the 25 that exist all lie in the first. The later
  // chunks find nothing and must not cause an error.
  for (int n = 1; n <= 250; ++n) ids.push_back(*Uuid::parse(cs_id(n)));
  auto rows = must_db(run([&](sql::Conn& c) { return load_changesets_by_ids_with_content(c, ids); }));
  EXPECT_EQ(rows.size(), 25u);
  for (auto& r : rows) EXPECT_EQ(r.changes.size(), 1u);
}

TEST_P(ChangesetTest, InFlightRowsAdvanceToTheTip) {
  // The tip is 8 and `a.txt` changed at 7. A changeset with base 5 on that path therefore has a
  // change between its base and the tip.
  mainline_to(8, "a.txt", 7);
  add(1, 1, "team", "active", 5, "a.txt");      // touched after its base: stale
  add(2, 1, "team", "active", 5, "other.txt");  // untouched
  add(3, 1, "team", "conflicted", 5, "a.txt");  // not advanced
  add(4, 1, "team", "active", 5, "a.txt");
  exec(fmt::format("UPDATE changesets SET stale_seq = 3 WHERE id = '{}'", cs_id(4)));
  auto rows = must_db(run([&](sql::Conn& c) {
    // The condition is appended to the loader's own query, hence the alias `c`. Ordering by id
    // makes `rows[0]` the changeset numbered 1, and so on.
    return query_changesets(c, "WHERE c.project_id = ?1 ORDER BY c.id", {sql::Value::integer(project_)});
  }));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].base_seq, 8);
  // The stale mark keeps the old base, 5, while the base itself is shown as the tip, 8.
  EXPECT_EQ(rows[0].stale_seq, 5);
  EXPECT_EQ(rows[1].base_seq, 8);
  EXPECT_EQ(rows[1].stale_seq, std::nullopt);
  EXPECT_EQ(rows[2].base_seq, 5);
  EXPECT_EQ(rows[3].base_seq, 8);
  // This row was already marked at 3. The earlier mark stays and is not replaced by 5.
  EXPECT_EQ(rows[3].stale_seq, 3);
  // Nothing was written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets WHERE base_seq = 5"), 4);
  // Lenient readings: unknown state, missing topic.
  exec(fmt::format("UPDATE changesets SET state = 'weird', topic_id = 'gone' WHERE id = '{}'", cs_id(2)));
  auto one = must_db(run([&](sql::Conn& c) { return load_changeset(c, *Uuid::parse(cs_id(2))); }));
  ASSERT_TRUE(one);
  // A state the code does not know reads as archived, so one odd row does not make the load fail.
  EXPECT_EQ(one->state, ChangesetState::Archived);
  EXPECT_EQ(one->topic, std::nullopt);
  EXPECT_EQ(one->topic_description, "");
}

TEST_P(ChangesetTest, VersionsAndThePathIndex) {
  add(1, 1, "team");
  Uuid id = *Uuid::parse(cs_id(1));
  FileChange a{.path = "a"}, b{.path = "b"}, c{.path = "c"};
  // The returned hash is that of the stored content, which `version_content_hash` must report
  // again below.
  Hash h = must_db(run([&](sql::Conn& conn) {
    return insert_changeset_version(conn, project_, id, 1, 0, {a, b}, 1, 1, "t", "team");
  }));
  auto v = must_db(run([&](sql::Conn& conn) { return load_version(conn, project_, id, 1); }));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->changes, (std::vector<FileChange>{a, b}));
  EXPECT_EQ(v->namespace_, "team");
  EXPECT_EQ(must_db(run([&](sql::Conn& conn) { return version_content_hash(conn, id, 1); })), h);
  // Once `json_hash` is set it takes precedence over the content hash: the same version now
  // answers with this value.
  Hash j = hash::blob_id(std::string_view("old json"));
  must_db(run([&](sql::Conn& conn) {
    return conn.execute("UPDATE changeset_versions SET json_hash = ?1", {j});
  }));
  EXPECT_EQ(must_db(run([&](sql::Conn& conn) { return version_content_hash(conn, id, 1); })), j);
  // A version that does not exist is an empty result, not an error, from both readers.
  EXPECT_EQ(must_db(run([&](sql::Conn& conn) { return version_content_hash(conn, id, 9); })), std::nullopt);
  EXPECT_EQ(must_db(run([&](sql::Conn& conn) { return load_version(conn, project_, id, 9); })), std::nullopt);

  // Removes the row that `add` wrote for `a.txt`, so the final list comes from the two updates
  // alone.
  exec("DELETE FROM changeset_paths");
  // Going from {a, b} to {b, c, c} must drop a, keep b and add c once, although it is listed
  // twice.
  std::vector<FileChange> old{a, b}, now{b, c, c};
  // A null old list means there is nothing earlier to compare with, so both paths are added.
  must(run([&](sql::Conn& conn) { return update_changeset_path(conn, project_, id, nullptr, old); }));
  must(run([&](sql::Conn& conn) { return update_changeset_path(conn, project_, id, &old, now); }));
  auto paths = must_db(run([&](sql::Conn& conn) {
    return sql::query_all(conn, "SELECT path FROM changeset_paths ORDER BY path", {}, sql::decode_text);
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"b", "c"}));
}

TEST_P(ChangesetTest, TopicNamesAndResolution) {
  std::string long_name;
  // The limit of 200 counts characters: these take 400 bytes in UTF-8 and pass, while one more
  // letter fails.
  for (int i = 0; i < 200; ++i) long_name += "é";
  EXPECT_TRUE(check_topic_name(long_name));
  EXPECT_FALSE(check_topic_name(long_name + "e"));
  EXPECT_FALSE(check_topic_name("a\tb"));
  EXPECT_FALSE(check_topic_name("   "));
  EXPECT_EQ(must(check_topic_name("  docs work ")), "docs work");

  TopicRow first = must(run([&](sql::Conn& c) { return create_topic(c, project_, alice, " docs ", "", true); }));
  EXPECT_EQ(first.name, "docs");
  auto found = must(run([&](sql::Conn& c) { return resolve_topic(c, project_, "docs"); }));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, first.id);
  // Puts the first topic clearly in the past. It must run before the second is created, since it
  // has no WHERE and would change both.
  exec("UPDATE topics SET created_at = '2020-01-01T00:00:00Z'");
  TopicRow second = must(run([&](sql::Conn& c) { return create_topic(c, project_, alice, "docs", "", true); }));
  auto amb = run([&](sql::Conn& c) { return resolve_topic(c, project_, "docs"); });
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().status, 409);
  EXPECT_EQ(amb.error().message, "2 topics are called \"docs\"");
  // The newer topic is listed first, which the changed creation time makes certain. Eight digits
  // are enough to pick one, as the prefix lookup further down shows.
  EXPECT_EQ(amb.error().hint, fmt::format("name one by its id: {}, {}", second.id.to_string().substr(0, 8),
                                          first.id.to_string().substr(0, 8)));
  // The one with a changeset in flight wins.
  add(1, 1, "team");
  // Only one changeset exists, so this ties it to the older topic. The name then resolves to that
  // one, which shows that work in flight counts for more than age.
  exec(fmt::format("UPDATE changesets SET topic_id = '{}'", first.id.to_string()));
  EXPECT_EQ(must(run([&](sql::Conn& c) { return resolve_topic(c, project_, "docs"); }))->id, first.id);
  EXPECT_EQ(must(run([&](sql::Conn& c) { return topic_changeset_ids(c, project_, first.id); })),
            std::vector<Uuid>{*Uuid::parse(cs_id(1))});
  // A well-formed id of no topic answers none; so does a short hex name.
  EXPECT_EQ(must(run([&](sql::Conn& c) { return resolve_topic(c, project_, Uuid::new_v4().to_string()); })),
            std::nullopt);
  EXPECT_EQ(must(run([&](sql::Conn& c) { return resolve_topic(c, project_, "abc"); })), std::nullopt);
  // The same short form that the hint above offers must be accepted as input.
  auto by_prefix = must(run([&](sql::Conn& c) { return resolve_topic(c, project_, first.id.to_string().substr(0, 8)); }));
  ASSERT_TRUE(by_prefix);
  EXPECT_EQ(by_prefix->id, first.id);
  // Naming a new topic creates it.
  auto made = must(run([&](sql::Conn& c) { return topic_by_name_or_create(c, project_, alice, "fresh"); }));
  ASSERT_TRUE(made);
  // A topic made by naming it gets the defaults: it lands together and has an empty description.
  EXPECT_EQ(count("SELECT COUNT(*) FROM topics WHERE name = 'fresh' AND land_together = 1 AND description = ''"), 1);
}

TEST_P(ChangesetTest, TopicDependenciesAreWalkedWithoutRecursion) {
  TopicRow a = must(run([&](sql::Conn& c) { return create_topic(c, project_, alice, "a", "", true); }));
  TopicRow b = must(run([&](sql::Conn& c) { return create_topic(c, project_, alice, "b", "", true); }));
  TopicRow c3 = must(run([&](sql::Conn& c) { return create_topic(c, project_, alice, "c", "", true); }));
  // Each row says that `topic_id` comes after `after_id`, which makes the chain a after b after c.
  exec(fmt::format("INSERT INTO topic_deps (project_id, topic_id, after_id, created_by, created_at) VALUES "
                   "({0}, '{1}', '{2}', 1, 't'), ({0}, '{2}', '{3}', 1, 't')",
                   project_, a.id.to_string(), b.id.to_string(), c3.id.to_string()));
  // No row links a and c directly, so the answer has to come through b. The reverse question must
  // be false.
  EXPECT_TRUE(must(run([&](sql::Conn& c) { return topic_comes_after(c, project_, a.id, c3.id); })));
  EXPECT_FALSE(must(run([&](sql::Conn& c) { return topic_comes_after(c, project_, c3.id, a.id); })));
  // Unlike `topic_comes_after`, the two list functions give direct neighbours: a lists b but not
  // c, and b is listed as awaited by a.
  auto after = must(run([&](sql::Conn& c) { return topic_deps_after(c, project_, a.id); }));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "b");
  auto before = must(run([&](sql::Conn& c) { return topic_deps_before(c, project_, b.id); }));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].name, "a");
  // The mainline reads.
  Tip tip = must_db(run([&](sql::Conn& c) { return mainline_tip(c, project_); }));
  // This test adds no mainline rows, and an empty mainline reads as revision 0 with the empty
  // tree.
  EXPECT_EQ(tip.seq, 0);
  EXPECT_EQ(tip.tree, object::empty_tree_id());
  // Asking for a revision that was never written is an error, not an empty tree.
  auto missing = run([&](sql::Conn& c) { return mainline_tree_at(c, project_, 7); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "mainline has no revision 7");
}

// A stand-in for the landing engine: changesets stand as stored, nothing
// lies below them, and the tree `clash` gives one conflict per member.
struct FakeFit final : FitSession {
  // `clash` is the one tree on which `rebase_series` reports conflicts; any other tree gives an
  // empty list, meaning a clean fit.
  explicit FakeFit(Hash clash) : clash(clash) {}
  Hash clash;
  ApiResult<ChangesetRow> project_onto_tip(const ChangesetRow& row) override { return row; }
  ApiResult<std::vector<ChangesetRow>> after_chain(const std::optional<Uuid>&) override { return {}; }
  ApiResult<std::vector<Conflict>> rebase_series(
      const Hash& tree, const std::vector<std::pair<std::string, std::vector<FileChange>>>& series) override {
    // The label is returned as the reason, so the test can see what the caller named each member.
    // `at(0)` requires each member to have at least one change.
    std::vector<Conflict> out;
    if (tree == clash)
      for (auto& [label, changes] : series) out.push_back(Conflict{.path = changes.at(0).path, .reason = label});
    return out;
  }
};

TEST_P(ChangesetTest, FitIsCheckedOnTheTipAndEveryRef) {
  Hash clash = hash::blob_id(std::string_view("other tree"));
  // The hook is shared by the process, and the factory captures `clash` by reference, so it is
  // valid only while this test runs.
  set_fit_sessions([&](sql::Conn&, int64_t) { return std::make_unique<FakeFit>(clash); });
  mainline_to(2);
  // Revision 1 gets the clashing tree and tip 2 keeps the empty one, so the same changeset fits on
  // the tip and conflicts at 1.
  must_db(run([&](sql::Conn& c) { return c.execute("UPDATE mainline SET tree = ?1 WHERE seq = 1", {clash}); }));
  add(1, 1, "team");
  ChangesetRow row = must(resolve(alice, "3f2a0001"));
  auto check = [&](std::optional<std::string> ref) {
    return run([&](sql::Conn& c) { return check_changeset_onto(c, access_, row, ref); });
  };
  auto only_tip = must(check(std::nullopt));
  ASSERT_EQ(only_tip.size(), 1u);
  EXPECT_EQ(only_tip[0].ref, "tip");
  EXPECT_EQ(only_tip[0].seq, 2u);
  EXPECT_TRUE(only_tip[0].clean);

  auto add_ref = [&](std::string name, int64_t seq) {
    must_db(run([&](sql::Conn& c) {
      return c.execute("INSERT INTO refs (project_id, name, kind, seq, tree, user_id, created_at) VALUES "
                       "(?1, ?2, 'tag', ?3, ?4, 1, 't')",
                       {project_, name, seq, clash});
    }));
  };
  add_ref("release", 1);
  // A stored ref may have the same name as the built-in tip. It points at revision 0, which has no
  // mainline row and must still be accepted.
  add_ref("tip", 0);
  auto all = must(check(std::nullopt));
  // The mainline tip comes first, then the two stored refs.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].ref, "release");
  EXPECT_FALSE(all[1].clean);
  ASSERT_EQ(all[1].conflicts.size(), 1u);
  EXPECT_EQ(all[1].conflicts[0].reason, "changeset 3f2a0001");
  // Filtering by name returns both entries called "tip", and `seq` tells them apart: 2 is the
  // mainline, 0 the stored ref.
  auto tips = must(check(std::string("tip")));
  ASSERT_EQ(tips.size(), 2u);
  EXPECT_EQ(tips[0].seq, 2u);
  EXPECT_EQ(tips[1].seq, 0u);
  auto unknown = check(std::string("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no ref named nope");
  EXPECT_EQ(unknown.error().hint, "list refs with `trov ref list`");
  // Mainline ends at 2, so this ref points at nothing. The whole check fails instead of leaving
  // the ref out, even though the row carries a tree of its own.
  add_ref("gone", 9);
  auto gone = check(std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "mainline has no revision 9");
  // Empties the hook, because the factory must not be called once the local `clash` is gone.
  set_fit_sessions({});
}

// Instantiates the suite for both back ends; without it the parameterised tests above would not
// run.
TROV_DB_BOTH_BACKENDS(ChangesetTest);

}  // namespace
}  // namespace trov::db::testing
