/*
 * Exercises the mainline's history on a ten-revision fixture: reading it through the log, search
 * and blame, and changing it through resets and unlands. Resets and unlands append a revision
 * rather than delete any, so the tests check the new row, the marks left on older log entries and
 * the state of the changesets behind them. A real run must name the tip it was planned against,
 * while a dry run may leave it out and writes nothing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/land/blame.h"
#include "server/land/history.h"
#include "server/land/reset.h"
#include "server/land/unland.h"
#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;

// A mainline at @10: revision n adds f<n>.txt (and revision 5 also src/a.c).
class HistoryTest : public test::LandFixture {
 protected:
  void SetUp() override {
    test::LandFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    for (int n = 1; n <= 10; ++n) {
      std::vector<FileChange> changes{add_file(fmt::format("f{}.txt", n), blob(fmt::format("{}\n", n)))};
      if (n == 5) changes.push_back(add_file("src/a.c", blob("int a;\n")));
      // Each changeset is submitted on the revision before it, so change n lands as @n on top of
      // revision 0.
      Uuid id = submit(changes, n - 1, fmt::format("change {}", n));
      landed.push_back(id);
      auto r = land({id});
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  // Runs f on a connection with ann's access to the project and hands back whatever f returns, so
  // each test can call the ops functions directly.
  template <class F>
  auto on_conn(F&& f) {
    auto a = access(ann);
    return db.run([&](sql::Conn& c) { return f(c, a); });
  }
  // Resets as ann with a fixed reason, which the event check later looks for. An empty expect
  // stands for a caller that names no tip.
  db::ApiResult<reset::ResetResult> do_reset(int64_t target, std::optional<int64_t> expect, bool dry) {
    reset::ResetRequest req{target, expect, dry, "bad week"};
    return reset::reset_mainline_checked(db.db(), sql::StopContext::worker(), ann, access(ann), req);
  }
  // Indexed from zero while revisions count from one: landed[n - 1] is the changeset that landed
  // in @n, so landed[7] belongs to @8.
  std::vector<Uuid> landed;
};

TEST_P(HistoryTest, LogListsNewestFirstByPathAndRevision) {
  auto all = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::mainline_log(c, a, std::nullopt, std::nullopt, 100); });
  ASSERT_TRUE(all) << all.error().message;
  // Ten lands plus revision 0, which the log includes although search leaves it out.
  ASSERT_EQ(all->size(), 11u);
  EXPECT_EQ(all->front().seq, 10);
  EXPECT_EQ(all->front().user, "ann");
  ASSERT_EQ(all->front().changesets.size(), 1u);
  EXPECT_EQ(all->front().changesets[0].title, "change 10");
  EXPECT_EQ(all->back().seq, 0);
  // Newest comes first, so index 5 is revision 10 - 5 = 5, the one that added both f5.txt and
  // src/a.c.
  EXPECT_EQ((*all)[5].files_changed, 2);  // @5

  auto src = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::mainline_log(c, a, "src", std::nullopt, 100); });
  ASSERT_TRUE(src);
  ASSERT_EQ(src->size(), 1u);
  EXPECT_EQ(src->front().seq, 5);
  // A path filter matches whole path components: "src" finds src/a.c, but the bare prefix "sr"
  // finds nothing.
  auto none = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::mainline_log(c, a, "sr", std::nullopt, 100); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The revision argument picks exactly that revision. Despite a limit of 5, @2 and @1 do not
  // follow @3.
  auto one = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::mainline_log(c, a, std::nullopt, 3, 5); });
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().seq, 3);
}

TEST_P(HistoryTest, SearchFindsByRevisionTitleAndPerson) {
  // Asks for at most 3 entries from offset 0. The second half of the pair is the total number of
  // matches, which the page size does not cut: the empty search gives 3 entries and a total of 10.
  // A failed search is recorded and yields an empty pair.
  auto find = [&](ops::MainlineSearch s) {
    auto r = on_conn([&](sql::Conn& c, const db::ProjectAccess& a) { return ops::search_mainline(c, a, s, 0, 3); });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::pair<std::vector<ops::LogEntry>, int64_t>{};
  };
  auto at12 = find({.q = "@3"});
  ASSERT_EQ(at12.second, 1);
  EXPECT_EQ(at12.first[0].seq, 3);
  auto everything = find({});
  EXPECT_EQ(everything.second, 10);  // revision 0 is left out
  ASSERT_EQ(everything.first.size(), 3u);
  EXPECT_EQ(everything.first[0].seq, 10);
  EXPECT_EQ(find({.q = "change 7"}).second, 1);
  // The path is normalised before matching, so "./src/" finds the same single revision as "src",
  // and the filters combine.
  EXPECT_EQ(find({.who = "ann", .path = "./src/"}).second, 1);
  EXPECT_EQ(find({.who = "nobody"}).second, 0);
  // With both bounds set to the creation time of @4, even @4 is left out, so the range does not
  // include both of its ends.
  std::string when = text("SELECT created_at FROM mainline WHERE seq = 4");
  EXPECT_EQ(find({.since = when, .until = when}).second, 0);
  // A search for a client that has gone stops.
  auto gone = std::make_shared<sql::GoneFlag>(true);
  auto stopped = on_conn([&](sql::Conn& c, const db::ProjectAccess& a) {
    return ops::search_mainline(c, a, {}, 0, 3, sql::StopContext{gone, std::nullopt, std::nullopt});
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "the request this work was for is gone (the client hung up), so it stopped");
  auto landers = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::list_landers(c, a); });
  ASSERT_TRUE(landers);
  EXPECT_EQ(*landers, std::vector<std::string>{"ann"});
}

TEST_P(HistoryTest, ResetFromTenToSevenIsPlannedThenConfirmed) {
  auto tree_at = [&](int64_t seq) {
    return *on_conn([&](sql::Conn& c, const db::ProjectAccess&) { return db::mainline_tree_at(c, project, seq); });
  };
  // The trees are read before the reset so that the refs below can be written with the tree of the
  // revision they point at.
  Hash t9 = tree_at(9), t7 = tree_at(7);
  ASSERT_TRUE(on_conn([&](sql::Conn& c, const db::ProjectAccess&) -> db::ApiResult<void> {
    TROV_TRY(refs::write_ref(c, ann, project, "rc", 9, t9, false, false, false));
    // The first flag makes v9 a tag. It points at @9 just as rc does, which lets the test compare
    // how a reset treats each of them.
    TROV_TRY(refs::write_ref(c, ann, project, "v9", 9, t9, true, false, false));
    return refs::write_ref(c, ann, project, "old", 7, t7, false, false, false);
  }));

  // The target must lie strictly below the tip: 10 is the tip itself and 12 is beyond it.
  for (int64_t target : {10, 12}) {
    auto r = do_reset(target, 10, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("@{} is not older than the tip (@10)", target));
  }
  // A dry run accepts a missing tip and reports the tip it saw. It has no new revision, and the
  // mainline keeps its 11 rows.
  auto dry = do_reset(9, std::nullopt, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_FALSE(dry->seq);
  EXPECT_EQ(dry->tip, 10);
  ASSERT_EQ(dry->abandoned.size(), 1u);
  EXPECT_EQ(dry->abandoned[0].seq, 10);
  EXPECT_EQ(db.count("mainline"), 11);

  auto no_tip = do_reset(7, std::nullopt, false);
  ASSERT_FALSE(no_tip);
  EXPECT_EQ(no_tip.error().message, "a reset must name the tip it was planned against (expect_tip)");
  // Naming @9 while the tip is @10 is refused, which keeps a reset from abandoning lands its
  // planner never saw.
  auto moved = do_reset(7, 9, false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().error, "tip_moved");
  EXPECT_EQ(moved.error().message, "the tip moved from @9 to @10 since the reset was planned");

  // The reset adds @11 with the tree of @7. Three files change because f8.txt, f9.txt and f10.txt
  // disappear, and the changesets are listed from the oldest abandoned land, @8.
  auto r = do_reset(7, 10, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->seq, 11);
  EXPECT_EQ(r->tree, tree_at(7));
  EXPECT_EQ(tree_at(11), tree_at(7));
  EXPECT_EQ(r->files_changed, 3);
  ASSERT_EQ(r->changesets.size(), 3u);
  EXPECT_EQ(r->changesets[0].id, landed[7]);
  // Only rc moves, from @9 to @7. The tag v9 is reported but stays on @9, and old already sits on
  // the target, so it is not mentioned.
  EXPECT_EQ(r->refs_moved, (std::vector<std::pair<std::string, int64_t>>{{"rc", 9}}));
  EXPECT_EQ(r->tags, std::vector<std::string>{"v9"});
  EXPECT_EQ(text("SELECT CAST(target AS TEXT) || ' ' || CAST(abandoned_from AS TEXT) || ' ' || CAST(abandoned_to AS "
                 "TEXT) FROM resets WHERE seq = 11"),
            "7 8 10");
  // The changeset of an abandoned land is archived and loses its landed revision. The one that
  // landed in @7, the target, is untouched.
  EXPECT_EQ(row(landed[8]).state, ChangesetState::Archived);
  EXPECT_FALSE(row(landed[8]).landed_seq);
  EXPECT_EQ(row(landed[6]).state, ChangesetState::Landed);
  EXPECT_EQ(text("SELECT CAST(seq AS TEXT) FROM refs WHERE name = 'rc'"), "7");
  EXPECT_EQ(text("SELECT CAST(seq AS TEXT) FROM refs WHERE name = 'v9'"), "9");
  EXPECT_EQ(text("SELECT CAST(seq AS TEXT) FROM refs WHERE name = 'old'"), "7");
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'reset'"),
            fmt::format("{{\"abandoned\":[8,10],\"changesets\":[\"{}\",\"{}\",\"{}\"],\"reason\":\"bad week\",\"seq\":"
                        "11,\"target\":7}}",
                        landed[7].to_string(), landed[8].to_string(), landed[9].to_string()));
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'ref.set' AND detail LIKE '%\"reset_to\"%'"),
            fmt::format("{{\"from\":10,\"kind\":\"tip\",\"name\":\"tip\",\"reset\":true,\"reset_to\":7,\"seq\":11,"
                        "\"tree\":\"{}\"}}",
                        hash::to_hex(tree_at(7))));

  auto log = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::mainline_log(c, a, std::nullopt, std::nullopt, 5); });
  ASSERT_TRUE(log);
  // The five entries are @11, @10, @9, @8 and @7. Indexes 1 to 3 are the abandoned ones; @7 at
  // index 4 is still part of the live history.
  EXPECT_EQ((*log)[0].reset_to, 7);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ((*log)[i].abandoned_by, 11) << (*log)[i].seq;
  EXPECT_FALSE((*log)[4].abandoned_by);

  // @9 is older than the new tip @11 but lies in the abandoned range 8 to 10, so it cannot be a
  // target. @7 can still be one.
  auto again = do_reset(9, 11, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, "abandoned");
  EXPECT_EQ(again.error().message, "@9 was abandoned by the reset in @11");
  EXPECT_TRUE(do_reset(7, std::nullopt, true));
}

TEST_P(HistoryTest, UndoingTheTipGoesByReset) {
  // When the undone land is the tip itself, the undo is carried out as a reset to the revision
  // below it, so both an unlands row and a resets row are written for @11.
  unland::UnlandRequest req{{"@10"}, 10, false, "oops"};
  auto r = unland::unland_lands(db.db(), sql::StopContext::worker(), ann, access(ann), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->seq, 11);
  EXPECT_EQ(r->reset_to, 9);
  ASSERT_EQ(r->lands.size(), 1u);
  EXPECT_EQ(r->lands[0].unlanded_by, 11);
  // Unlike a plain reset, which archives the changeset, an undo makes it active again so that it
  // can be worked on and landed once more.
  EXPECT_EQ(row(landed[9]).state, ChangesetState::Active);
  EXPECT_EQ(text("SELECT CAST(seq AS TEXT) FROM unlands WHERE land_seq = 10"), "11");
  EXPECT_EQ(text("SELECT CAST(target AS TEXT) FROM resets WHERE seq = 11"), "9");
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'unland'"),
            fmt::format("{{\"changesets\":[\"{}\"],\"lands\":[10],\"reason\":\"oops\",\"seq\":11}}",
                        landed[9].to_string()));
}

TEST_P(HistoryTest, UndoingAnOlderLandRevertsItOnTheTip) {
  auto undo = [&](std::vector<std::string> lands, std::optional<int64_t> expect, bool dry) {
    unland::UnlandRequest req{std::move(lands), expect, dry, ""};
    return unland::unland_lands(db.db(), sql::StopContext::worker(), ann, access(ann), req);
  };
  // All three entries name the same land, two by revision and one by changeset id, and they
  // collapse into one. Its undo touches one file, f8.txt.
  auto dry = undo({"@8", "@+8", landed[7].to_string()}, std::nullopt, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_FALSE(dry->seq);
  EXPECT_EQ(dry->lands.size(), 1u);
  EXPECT_EQ(dry->files_changed, 1);
  EXPECT_EQ(db.count("mainline"), 11);
  auto no_tip = undo({"@8"}, std::nullopt, false);
  ASSERT_FALSE(no_tip);
  EXPECT_EQ(no_tip.error().message, "undoing lands must name the tip it was planned against (expect_tip)");

  auto r = undo({"@8"}, 10, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->seq, 11);
  // Later lands sit above @8, so the history is not reset. @11 only takes back what @8 changed.
  EXPECT_FALSE(r->reset_to);
  EXPECT_EQ(row(landed[7]).state, ChangesetState::Active);
  auto log = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::mainline_log(c, a, std::nullopt, std::nullopt, 4); });
  ASSERT_TRUE(log);
  // Both ends of the undo are marked: @11 lists the land it undid, and @8, at index 3 of the four
  // entries, points back to @11.
  EXPECT_EQ((*log)[0].unlands, std::vector<int64_t>{8});
  EXPECT_EQ((*log)[3].unlanded_by, 11);
  auto gone = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::mainline_log(c, a, "f8.txt", std::nullopt, 4); });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->front().seq, 11);  // the undo removed the file @8 added

  // The tip is given correctly as 11, so the refusal comes from the earlier undo and not from a
  // stale plan.
  auto twice = undo({"@8"}, 11, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().error, "unlanded");
  EXPECT_EQ(twice.error().message, "the land in @8 was already undone in @11");
  // Well-formed revisions without a land, such as revision 0 or @12 past the tip, are not found.
  // Text that does not parse as a revision is a bad request.
  for (auto [text, code] : {std::pair{"@0", "not_found"}, std::pair{"@12", "not_found"}, std::pair{"@x", "bad_request"},
                            std::pair{"@-3", "bad_request"}}) {
    auto bad = undo({text}, 11, true);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().error, code) << text;
  }
  // The undo made this changeset active again, so its id no longer names a land.
  auto in_flight = undo({landed[7].to_string()}, 11, true);
  ASSERT_FALSE(in_flight);
  EXPECT_EQ(in_flight.error().message, fmt::format("changeset {} has not landed", ops::short_id(landed[7])));
}

TEST_P(HistoryTest, LandsThatBuildOnAnUndoneOneMustBeUndoneToo) {
  Uuid lower = submit({add_file("g.txt", blob("g\n"))}, 10, "lower");
  ASSERT_TRUE(land({lower}));
  // The last argument stacks upper on lower. They touch different files, so it is this link that
  // makes @12 depend on @11.
  Uuid upper = submit({add_file("h.txt", blob("h\n"))}, 11, "upper", lower);
  ASSERT_TRUE(land({upper}));
  unland::UnlandRequest req{{"@11"}, 12, true, ""};
  auto r = unland::unland_lands(db.db(), sql::StopContext::worker(), ann, access(ann), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, "dependents");
  EXPECT_EQ(r.error().message, "later lands build on what would be undone: @12");
  EXPECT_EQ(r.error().hint, "undo @12 too");
  EXPECT_EQ(json::to_string(*r.error().detail), "[12]");
  // Once the dependent land is named as well, the same dry run is accepted.
  req.lands = {"@11", "@12"};
  EXPECT_TRUE(unland::unland_lands(db.db(), sql::StopContext::worker(), ann, access(ann), req));
}

TEST_P(HistoryTest, BlameCreditsTheRevisionThatBroughtEachLine) {
  // Only the middle line differs, and the last line has no newline, so the test also covers a
  // final line that is not terminated.
  Hash v1 = blob("one\ntwo\nthree"), v2 = blob("one\nTWO\nthree");
  Uuid add = submit({add_file("b.txt", v1)}, 10, "add b");
  ASSERT_TRUE(land({add}));
  Uuid edit = submit({test::edit_file("b.txt", v1, v2)}, 11, "edit b");
  ASSERT_TRUE(land({edit}));
  auto lines = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::blame(c, a, "b.txt", 12); });
  ASSERT_TRUE(lines) << lines.error().message;
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].seq, 11);
  EXPECT_EQ((*lines)[1].seq, 12);
  EXPECT_EQ((*lines)[1].changeset, "edit b");
  EXPECT_EQ((*lines)[1].changeset_id, edit);
  EXPECT_EQ((*lines)[1].user, "ann");
  EXPECT_EQ((*lines)[2].seq, 11);
  EXPECT_EQ((*lines)[2].text, "three");
  EXPECT_EQ(json::to_string(ops::to_json((*lines)[0])),
            fmt::format("{{\"line\":1,\"seq\":11,\"user\":\"ann\",\"changeset\":\"add b\",\"changeset_id\":\"{}\","
                        "\"text\":\"one\"}}",
                        add.to_string()));
  // The file was added in @11, so blame at revision 10 must fail rather than return no lines.
  auto missing = on_conn([](sql::Conn& c, const db::ProjectAccess& a) { return ops::blame(c, a, "b.txt", 10); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "b.txt does not exist at revision 10");
  auto gone = std::make_shared<sql::GoneFlag>(true);
  auto stopped = on_conn([&](sql::Conn& c, const db::ProjectAccess& a) {
    return ops::blame(c, a, "b.txt", 12, sql::StopContext{gone, std::nullopt, std::nullopt});
  });
  ASSERT_FALSE(stopped);
}

TEST_P(HistoryTest, OnlyAdminsReset) {
  db::Caller bob = make_user("bob");
  ASSERT_TRUE(db.run([&](sql::Conn& c) {
    // Bob gets write access so that the refusal below comes from his role and not from being
    // outside the project.
    return c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'write')", {project, bob.user_id});
  }));
  // Target and tip are both valid here, which leaves the missing admin role as the only reason to
  // refuse.
  reset::ResetRequest req{7, 10, false, ""};
  auto r = reset::reset_mainline_checked(db.db(), sql::StopContext::worker(), bob, access(bob), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().message, "only project admins can reset the mainline");
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(HistoryTest);

}  // namespace
}  // namespace trov
