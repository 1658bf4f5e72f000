/*
 * Checks moving a worktree between mainline revisions, and taking landed changesets out of the
 * viewed revision and putting them back. A fixture seeds a fake server's maps with log entries,
 * tree diffs, tree listings and changeset records, then a test calls `go_to`, `toggle_landed` or
 * the `record` entry points. Results are read from three places: the returned value, the files on
 * disk and the worktree state loaded afresh. Diffs, listings and batched reads are keyed by the
 * exact request text, so the seeded keys must follow any change in how requests are built. The
 * closing tests cover the tip guard, the set-aside listing and the batching of changeset reads.
 */
#include <gtest/gtest.h>

#include "lib/work/apply.h"
#include "lib/work/fetch.h"
#include "lib/work/goto.h"
#include "tests/lib/crash_steps.h"
#include "tests/lib/work_apply_fixture.h"

namespace trov::go_to {
namespace {

using work_test::user_error_of;
using work_test::WorkFixture;

// The tree id is the hash of the text `tree <seq>`, so two revisions never share one and a test
// can tell from `base_tree` which entry the worktree was moved to.
client::LogEntry entry_at(uint64_t seq, std::vector<records::LandedRef> landed = {}) {
  client::LogEntry e;
  e.seq = seq;
  e.tree = object::hash_object(ObjectKind::Tree, fmt::format("tree {}", seq));
  e.user = "ann";
  e.changesets = std::move(landed);
  return e;
}

// A worktree at the tip @5 with a.txt, and one own changeset applied and
// current (it adds p.txt). Revision @3 had another a.txt and no b.txt.
struct AtTip : WorkFixture {
  // Kept so that tests can compare it with what goto reports and saves as set aside.
  Uuid mine;
  AtTip() : WorkFixture(5, {{"a.txt", "one\ntwo\nfive\n"}, {"b.txt", "bee\n"}}) {
    // The log holds entries for @5 and @3 but none for @4, although the tip is past it; `Refusals`
    // needs that gap.
    server.tip = client::Tip{5, {}, "2026-12-19T00:00:00Z"};
    server.log[5] = entry_at(5);
    server.log[3] = entry_at(3, {records::LandedRef{Uuid::new_v4(), "landed at 3", "ann", std::nullopt}});
    client::TreeDiff diff;
    diff.from = 5;
    diff.to = 3;
    FileChange a;
    a.path = "a.txt";
    a.new_ = server.blob("one\ntwo\nthree\n");
    // `new_` stays unset for b.txt, which marks it as absent at @3, so going there has to delete
    // the file. For a.txt it names the blob with the older text.
    FileChange b;
    b.path = "b.txt";
    diff.changes = {a, b};
    server.diffs["/projects/demo/diff?from=5&to=3&view="] = diff;

    // Applying puts p.txt on disk and the id in the applied list. `current` is then written
    // straight into the saved state, so goto has both an applied list and a current changeset to
    // set aside.
    mine = add_changeset("mine", 5, {{"p.txt", "p\n"}}).id;
    auto out = record::apply_changeset(ctx, mine.to_string());
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(out) << out.error().display();
    auto wt = load();
    wt.state.current = mine;
    EXPECT_TRUE(worktree::save(wt));
  }
};

// Killed at each write step (a forked child under the fail points), `goto`
// leaves the worktree before or after it, the unrecorded edit kept.
TEST(Goto, KilledAtEachWriteStepTheNextCommandSeesBeforeOrAfter) {
  // The first callable builds the starting worktree, with an unrecorded edit in a.txt, a file the
  // goto must rewrite too; the kill therefore meets a merge and not just a plain overwrite. The
  // second runs the goto and reports by its bool whether it succeeded.
  crash_test::kill_at_every_step(
      [] {
        auto f = std::make_unique<AtTip>();
        f->write("a.txt", "ONE\ntwo\nfive\n");
        return std::unique_ptr<WorkFixture>(std::move(f));
      },
      [](WorkFixture& f) { return go_to(f.ctx, "@3").has_value(); });
}

// Follows one goto from the tip to @3 through its result, the files and the saved state, then a
// second goto back to the tip revision while the worktree is still looking back.
TEST(Goto, LooksBackAndSetsChangesetsAside) {
  AtTip f;
  f.write("a.txt", "ONE\ntwo\nfive\n");  // an unrecorded edit that comes along
  auto r = go_to(f.ctx, "@3");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->project, "demo");
  EXPECT_EQ(r->from_seq, 5u);
  EXPECT_EQ(r->seq, 3u);
  EXPECT_EQ(r->tip_seq, 5u);
  EXPECT_EQ(r->entry.seq, 3u);
  ASSERT_EQ(r->set_aside.size(), 1u);
  EXPECT_EQ(r->set_aside[0], (std::pair<Uuid, std::string>{f.mine, "mine"}));
  EXPECT_TRUE(r->conflicts.empty());
  EXPECT_EQ(f.read("a.txt"), "ONE\ntwo\nthree\n");
  EXPECT_FALSE(f.exists("b.txt"));
  EXPECT_FALSE(f.exists("p.txt"));

  auto wt = f.load();
  EXPECT_EQ(wt.state.base_seq, 3u);
  EXPECT_EQ(wt.state.base_tree, f.server.log[3].tree);
  EXPECT_TRUE(wt.state.applied.empty());
  EXPECT_FALSE(wt.state.current);
  // `history` holds what is needed to return: the applied list and the current changeset move here
  // out of the state's own fields, beside the changesets that landed at the viewed revision.
  ASSERT_TRUE(wt.state.history);
  EXPECT_EQ(wt.state.history->applied, std::vector<Uuid>{f.mine});
  EXPECT_EQ(wt.state.history->current, f.mine);
  EXPECT_EQ(wt.state.history->landed, f.server.log[3].changesets);

  // While looking back, apply, switch and the like refuse.
  auto sw = record::switch_changeset(f.ctx, f.mine.to_string());
  ASSERT_FALSE(sw);
  EXPECT_EQ(user_error_of(sw.error()).message,
            "this worktree is looking at @3, not the tip, so it cannot switch changesets");

  // A second goto keeps what the first one set aside; the tip still looks back.
  f.server.requests.clear();
  // The diff back to @5 is served empty, so this step tests the saved state and the result, not
  // the file contents.
  f.server.diffs["/projects/demo/diff?from=3&to=5&view="] = client::TreeDiff{3, 5, {}, {}};
  auto again = go_to(f.ctx, "@");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->seq, 5u);
  // The state's own applied list was already empty before this goto, so the ids can only have come
  // from the saved history; rebuilding it from the applied list would lose them.
  EXPECT_EQ(f.load().state.history->applied, std::vector<Uuid>{f.mine});
  EXPECT_EQ(again->set_aside.size(), 1u);
}

// The worktree is already on @5, so goto has no files to fetch, yet it still enters the
// looking-back state and removes p.txt. The requests are cleared first so that only those made by
// goto are searched for a diff.
TEST(Goto, ToTheRevisionItHasNeedsNoDiff) {
  AtTip f;
  f.server.requests.clear();
  auto r = go_to(f.ctx, "@");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->seq, 5u);
  for (const auto& req : f.server.requests) EXPECT_EQ(req.find("/diff"), std::string::npos) << req;
  EXPECT_TRUE(f.load().state.history);
  EXPECT_FALSE(f.exists("p.txt"));  // still set aside
  EXPECT_EQ(f.read("a.txt"), "one\ntwo\nfive\n");
}

TEST(Goto, Refusals) {
  AtTip f;
  // Known to the server but never applied here, so it has a state to report and no landed revision
  // to go to.
  auto active = f.add_changeset("active one", 5, {}).id;
  struct Case {
    std::string arg, message, hint;
  };
  // In order: a revision past the tip, a range where one revision is wanted, a number below the
  // tip that has no log entry, and a changeset that is still active.
  const Case cases[] = {
      {"@9", "mainline has no revision @9; the tip is @5", "see the revisions with `trov log`"},
      {"@3..@5", "@3..@5 is not one revision",
       "name a mainline revision (`@12`, `@` for the tip) or a landed changeset"},
      {"@4", "demo has no mainline revision @4", "see the revisions with `trov log`"},
      {active.to_string(), fmt::format("`{}` has not landed (it is active)", local::short_id(active)),
       fmt::format("go to a mainline revision (`trov goto @12`), or try it with `trov apply {}`",
                   local::short_id(active))},
  };
  for (const auto& c : cases) {
    auto r = go_to(f.ctx, c.arg);
    ASSERT_FALSE(r) << c.arg;
    EXPECT_EQ(user_error_of(r.error()).message, c.message);
    EXPECT_EQ(user_error_of(r.error()).hint, c.hint);
  }
  // After four refusals the worktree must be as the fixture left it: no history, still based on @5
  // and the applied changeset's file in place.
  auto wt = f.load();
  EXPECT_FALSE(wt.state.history);
  EXPECT_EQ(wt.state.base_seq, 5u);
  EXPECT_TRUE(f.exists("p.txt"));
}

TEST(Goto, ALandedChangesetNamesItsRevision) {
  AtTip f;
  // Bound by reference so that `landed_seq` is set on the stored record and not on a copy.
  auto& landed = f.add_changeset("landed", 2, {}, {}, std::nullopt, "landed");
  landed.landed_seq = 3;
  // Takes a short id with a `/2` suffix as well as the full id. The second round starts with the
  // worktree already at @3, so it also covers going to the revision it has.
  for (std::string arg : {landed.id.to_string().substr(0, 8) + "/2", landed.id.to_string()}) {
    auto r = go_to(f.ctx, arg);
    ASSERT_TRUE(r) << arg << ": " << r.error().display();
    EXPECT_EQ(r->seq, 3u);
  }
}

// The argument is malformed as well, so the offline error shows that the connection is tried
// before the revision text is refused.
TEST(Goto, OfflineReportsTheConnectionFirst) {
  AtTip f;
  f.server.offline = true;
  auto r = go_to(f.ctx, "@not a revision");
  ASSERT_FALSE(r);
  EXPECT_TRUE(error::is_offline(r.error()));
}

// ---------------------------------------------------------------- taking landed changesets out

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// Looking back at @4, where three changesets landed: L1 edits a.txt, L2
// (built on L1) adds l2.txt, L3 adds l3.txt. @3 had a.txt as it was before.
struct LookingBack : WorkFixture {
  // L1 and L2 share their first eight characters and L3 does not. So `bbbbbbbb` names one
  // changeset while `aaaaaaaa` is ambiguous, and tests that mean L1 or L2 must give the full id.
  Uuid l1 = uuid("aaaaaaaa-0000-4000-8000-000000000001");
  Uuid l2 = uuid("aaaaaaaa-0000-4000-8000-000000000002");
  Uuid l3 = uuid("bbbbbbbb-0000-4000-8000-000000000003");

  LookingBack() : WorkFixture(4, {{"a.txt", "ONE\ntwo\n"}, {"l2.txt", "l2\n"}, {"l3.txt", "l3\n"}}) {
    server.tip = client::Tip{4, {}, ""};
    add_landed(l1, "L1", {{"a.txt", "ONE\ntwo\n"}}, {{"a.txt", "one\ntwo\n"}}, std::nullopt);
    add_landed(l2, "L2", {{"l2.txt", "l2\n"}}, {}, l1);
    add_landed(l3, "L3", {{"l3.txt", "l3\n"}}, {}, std::nullopt);
    // The log entry must be in place before the goto below, since the landed list in the
    // worktree's history is taken from it.
    server.log[4] = entry_at(4, {ref(l1, "L1"), ref(l2, "L2"), ref(l3, "L3")});
    listing(4, {{"a.txt", "ONE\ntwo\n"}, {"l2.txt", "l2\n"}, {"l3.txt", "l3\n"}});
    listing(3, {{"a.txt", "one\ntwo\n"}});
    // Must follow the `add_landed` calls, as the reply is built from the records present at that
    // moment.
    serve_batch();
    // The worktree is already at @4. This goto changes no file contents, but it creates the
    // history without which `toggle_landed` refuses.
    auto r = go_to(ctx, "@");
    EXPECT_TRUE(r) << r.error().display();
  }

  static records::LandedRef ref(const Uuid& id, std::string title) {
    return records::LandedRef{id, std::move(title), "ann", std::nullopt};
  }
  // `add_changeset` files the record under an id of its own. The record is copied, erased under
  // that id and stored again under the fixed one; the copy matters because erasing would leave a
  // reference dangling, and the erase must come before `info.id` is overwritten.
  void add_landed(const Uuid& id, std::string title, const std::map<std::string, std::optional<std::string>>& changes,
                  const std::map<std::string, std::string>& old_files, std::optional<Uuid> after) {
    auto info = add_changeset(title, 3, changes, old_files, after, "landed");
    server.changesets.erase(info.id);
    info.id = id;
    info.landed_seq = 4;
    server.changesets[id] = info;
  }
  // Puts the file contents on the server as blobs too, so the paths listed for a revision can be
  // fetched.
  void listing(uint64_t seq, const std::map<std::string, std::string>& files) {
    client::TreeListing l;
    l.seq = seq;
    for (const auto& [path, bytes] : files) l.files.push_back(records::FileEntry{path, server.blob(bytes)});
    server.listings[fmt::format("/projects/demo/tree?seq={}&view=", seq)] = l;
  }
  // The batched read of the landed changesets, answered from `changesets`.
  void serve_batch() {
    // The reply is a snapshot: a test that edits `server.changesets` has to call this again to be
    // answered with the change. An erased changeset is left out of the reply while its id stays in
    // the request key, as when the server hides a record.
    json::Value list = json::Value::array();
    for (auto id : {l1, l2, l3})
      if (auto it = server.changesets.find(id); it != server.changesets.end()) list.push(work_test::info_json(it->second));
    server.gets[fmt::format("/projects/demo/changesets?changes=true&limit=50&ids={},{},{}", l1.to_string(),
                            l2.to_string(), l3.to_string())] = list;
  }
};

// Follows the `after` link both ways: taking L1 out drags along L2, which is built on it, and
// putting L2 back needs L1.
TEST(Toggle, TakingOutTakesWhatBuildsOnItAndPuttingBackBringsWhatItBuildsOn) {
  LookingBack f;
  auto out = record::unapply(f.ctx, "aaaaaaaa-0000-4000-8000-000000000001");
  ASSERT_TRUE(out) << out.error().display();
  // Looking back, the `record` entry points return the second alternative, the toggle result; at
  // the tip they return the first.
  ASSERT_EQ(out->index(), 1u);
  const auto& r = std::get<1>(*out);
  EXPECT_EQ(r.seq, 4u);
  EXPECT_EQ(r.id, f.l1);
  EXPECT_EQ(r.title, "L1");
  // `also` names what moved besides the changeset asked for, while `out` is the whole set now
  // taken out. L3 has no link to L1, so its file stays.
  EXPECT_EQ(r.also, std::vector<Uuid>{f.l2});
  EXPECT_EQ(r.out, (std::vector<Uuid>{f.l1, f.l2}));
  EXPECT_EQ(f.read("a.txt"), "one\ntwo\n");
  EXPECT_FALSE(f.exists("l2.txt"));
  EXPECT_EQ(f.read("l3.txt"), "l3\n");
  EXPECT_EQ(f.load().state.base_seq, 4u);

  // Putting L2 back brings L1 with it; out is empty and the files are @4's.
  auto back = record::apply(f.ctx, "aaaaaaaa-0000-4000-8000-000000000002");
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->index(), 1u);
  EXPECT_EQ(std::get<1>(*back).also, std::vector<Uuid>{f.l1});
  EXPECT_TRUE(std::get<1>(*back).out.empty());
  EXPECT_EQ(f.read("a.txt"), "ONE\ntwo\n");
  EXPECT_EQ(f.read("l2.txt"), "l2\n");
  EXPECT_TRUE(f.load().state.history->out.empty());
}

// L2 is taken out before the L1 it builds on, so the second call finds its dependent already gone
// and has nothing further to report in `also`.
TEST(Toggle, WhatIsAlreadyOutIsNotListedAgain) {
  LookingBack f;
  auto first = toggle_landed(f.ctx, "aaaaaaaa-0000-4000-8000-000000000002", Toggle::TakeOut);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->also.empty());
  auto second = toggle_landed(f.ctx, "aaaaaaaa-0000-4000-8000-000000000001", Toggle::TakeOut);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->also.empty());
  // The order is that of removal, L2 then L1, not the order in which they landed.
  EXPECT_EQ(second->out, (std::vector<Uuid>{f.l2, f.l1}));

  // Putting the earlier one back leaves the later one out.
  auto back = toggle_landed(f.ctx, "aaaaaaaa-0000-4000-8000-000000000001", Toggle::PutBack);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->out, std::vector<Uuid>{f.l2});
  EXPECT_EQ(f.read("a.txt"), "ONE\ntwo\n");
  EXPECT_FALSE(f.exists("l2.txt"));
}

// Going to the revision the worktree already has is not a no-op when something is taken out: the
// files differ from @4's, so its listing is asked for again and L3's file returns.
TEST(Toggle, AGotoAfterTakingOutBringsEverythingBack) {
  LookingBack f;
  ASSERT_TRUE(toggle_landed(f.ctx, "bbbbbbbb", Toggle::TakeOut));
  EXPECT_FALSE(f.exists("l3.txt"));
  f.server.requests.clear();
  auto r = go_to(f.ctx, "@4");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(f.load().state.history->out.empty());
  EXPECT_EQ(f.read("l3.txt"), "l3\n");
  EXPECT_NE(std::find(f.server.requests.begin(), f.server.requests.end(), "/projects/demo/tree?seq=4&view="),
            f.server.requests.end());
}

TEST(Toggle, PuttingBackStopsOnACycleOfAfterLinks) {
  LookingBack f;
  // L1 now also builds on L2: the links go round.
  f.server.changesets[f.l1].after = f.l2;
  // Serves the edited `after` link; the reply built by the fixture still has L1 without one.
  f.serve_batch();
  ASSERT_TRUE(toggle_landed(f.ctx, "bbbbbbbb", Toggle::TakeOut));
  ASSERT_TRUE(toggle_landed(f.ctx, "aaaaaaaa-0000-4000-8000-000000000001", Toggle::TakeOut));
  // From L1 the links lead to L2 and back to L1, where the walk has to end. L2 is reported once,
  // and L3, which neither links to, stays out.
  auto back = toggle_landed(f.ctx, "aaaaaaaa-0000-4000-8000-000000000001", Toggle::PutBack);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->also, std::vector<Uuid>{f.l2});
  EXPECT_EQ(back->out, std::vector<Uuid>{f.l3});
}

TEST(Toggle, Refusals) {
  LookingBack f;
  // One changeset must be out already, for the case that takes it out a second time.
  ASSERT_TRUE(toggle_landed(f.ctx, "bbbbbbbb", Toggle::TakeOut));
  struct Case {
    std::string arg;
    Toggle dir;
    std::string message, hint;
  };
  // `AAAAAAAA` differs from a matching prefix only in case and still finds nothing, so ids are
  // matched case-sensitively. The last two cases ask for the state a changeset is already in.
  const Case cases[] = {
      {"@3", Toggle::TakeOut, "@3 is not a changeset", "name one that landed in @4; see `trov status`"},
      {"aaaaaaaa", Toggle::TakeOut, "aaaaaaaa matches several changesets", "use more characters of the id"},
      {"AAAAAAAA", Toggle::TakeOut,
       "no changeset matching AAAAAAAA landed in @4, the revision this worktree is looking at",
       "`trov status` lists the ones that did; `trov sync` returns to the tip (and your changesets)"},
      {"bbbbbbbb", Toggle::TakeOut, "`bbbbbbbb` is already taken out at @4", "`trov apply bbbbbbbb` puts it back"},
      {"aaaaaaaa-0000-4000-8000-000000000001", Toggle::PutBack, "`aaaaaaaa` is in at @4",
       "`trov unapply aaaaaaaa` takes it out"},
  };
  for (const auto& c : cases) {
    auto r = toggle_landed(f.ctx, c.arg, c.dir);
    ASSERT_FALSE(r) << c.arg;
    EXPECT_EQ(user_error_of(r.error()).message, c.message);
    EXPECT_EQ(user_error_of(r.error()).hint, c.hint);
  }
  EXPECT_EQ(f.load().state.history->out, std::vector<Uuid>{f.l3});
}

TEST(Toggle, AChangesetThatCannotBeReadStopsTheRebuild) {
  LookingBack f;
  f.server.changesets.erase(f.l3);  // not visible to this user
  f.serve_batch();
  auto r = toggle_landed(f.ctx, "aaaaaaaa-0000-4000-8000-000000000002", Toggle::TakeOut);
  ASSERT_FALSE(r);
  EXPECT_EQ(user_error_of(r.error()).message, "cannot see changeset `bbbbbbbb`, which landed in @4");
  EXPECT_TRUE(f.load().state.history->out.empty());
  EXPECT_TRUE(f.exists("l2.txt"));
}

// No changeset has this id, yet the error is about being at the tip, so that check comes before
// the lookup. The same `record` calls then go through the ordinary apply and unapply, shown by
// index 0.
TEST(Toggle, AtTheTipTheEntriesApplyAndTheToggleRefuses) {
  WorkFixture f(5, {});
  auto r = toggle_landed(f.ctx, "aaaaaaaa", Toggle::TakeOut);
  ASSERT_FALSE(r);
  EXPECT_EQ(user_error_of(r.error()).message, "this worktree is at the tip");
  EXPECT_EQ(user_error_of(r.error()).hint, "`trov goto @<n>` to look at an older revision");

  auto id = f.add_changeset("c", 5, {{"x", "x\n"}}).id;
  auto applied = record::apply(f.ctx, id.to_string());
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->index(), 0u);
  auto unapplied = record::unapply(f.ctx, id.to_string());
  ASSERT_TRUE(unapplied) << unapplied.error().display();
  EXPECT_EQ(unapplied->index(), 0u);
  EXPECT_FALSE(f.exists("x"));
}

}  // namespace
}  // namespace trov::go_to

namespace trov::go_to {
namespace {

// The guard returns an error or nothing, and the presence of a history decides which: `base_seq`
// is 7 in both calls, and even an empty history counts as looking back.
TEST(TipGuard, NamesTheRevisionAndTheAction) {
  worktree::WorktreeState state;
  state.base_seq = 7;
  EXPECT_FALSE(ensure_at_tip(state, "record edits"));
  state.history = worktree::History{};
  auto e = ensure_at_tip(state, "record edits");
  ASSERT_TRUE(e);
  auto u = work_test::user_error_of(*e);
  EXPECT_EQ(u.code, "error");
  EXPECT_EQ(u.message, "this worktree is looking at @7, not the tip, so it cannot record edits");
  EXPECT_EQ(u.hint, "`trov sync` returns to the tip and your changesets (bringing unrecorded edits along)");
}

TEST(TipGuard, SetAsideWithoutARecordHasAnEmptyTitle) {
  work_test::WorkFixture f(5, {});
  auto known = f.add_changeset("known", 5, {}).id;
  ASSERT_TRUE(record::apply_changeset(f.ctx, known.to_string()));
  auto wt = f.load();
  auto st = f.store();
  // Empty although a changeset is applied, because without a history nothing is set aside.
  EXPECT_TRUE(set_aside_changesets(wt, st)->empty());
  Uuid unknown = Uuid::new_v4();
  // The history is made by hand with an id that was never stored. Listing must keep it, in order
  // and with an empty title, instead of failing.
  wt.state.history = worktree::History{{known, unknown}, std::nullopt, {}, {}};
  auto listed = set_aside_changesets(wt, st);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::pair<Uuid, std::string>>{{known, "known"}, {unknown, ""}}));
}

TEST(Fetch, ChangesetsComeFiftyIdsToARequest) {
  work_test::WorkFixture f(5, {});
  std::vector<Uuid> ids;
  std::string joined;
  json::Value first = json::Value::array();
  for (int i = 0; i < 51; ++i) {
    ids.push_back(Uuid::new_v4());
    // Collects all 51 ids; the last comma and the id after it are cut off below, which leaves the
    // 50 of the first request.
    joined += (i ? "," : "") + ids.back().to_string();
    client::ChangesetInfo info;
    info.id = ids.back();
    info.state = "landed";
    if (i < 50) first.push(work_test::info_json(info));
  }
  // 50 ids to a request: the 51st goes in a second one.
  joined.resize(joined.rfind(','));
  f.server.gets["/projects/demo/changesets?changes=true&limit=50&ids=" + joined] = first;
  json::Value second = json::Value::array();
  client::ChangesetInfo last;
  last.id = ids.back();
  last.state = "landed";
  second.push(work_test::info_json(last));
  f.server.gets["/projects/demo/changesets?changes=true&limit=50&ids=" + ids.back().to_string()] = second;
  work_test::FakeClient client(f.server);
  auto got = fetch::fetch_changesets(client, "demo", ids);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 51u);
  // The 51st record comes from the second reply, so finding it last shows that the replies are
  // joined in request order.
  EXPECT_EQ(got->back().id, ids.back());
}

}  // namespace
}  // namespace trov::go_to
