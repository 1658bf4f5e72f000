/*
 * Exercises applying, unapplying and switching changesets on a worktree, with WorkFixture
 * supplying the worktree, the local store and the server's tables. A test seeds the fixture with a
 * sequence number and base files, registers changesets, calls an operation through f.ctx, then
 * compares the returned report, the files on disk and the state that f.load() reads back. The
 * unapply and switch tests start from a shared fixture with four changesets applied and the server
 * offline, so they depend on local records. Refusals are mostly checked by their exact message and
 * hint, so a change of wording in the library fails here.
 */
#include <gtest/gtest.h>

#include "lib/work/apply.h"
#include "tests/lib/work_apply_fixture.h"

namespace trov::record {
namespace {

using work_test::user_error_of;
using work_test::WorkFixture;

// a.txt has five lines so that edits to its first and last line merge cleanly; b.txt has a single
// line, so two different edits to it must overlap.
const std::map<std::string, std::string> kBase = {
    {"a.txt", "one\ntwo\nthree\nfour\nfive\n"},
    {"b.txt", "bee\n"},
};

TEST(Apply, ComposesTheChangesetIntoTheWorktree) {
  WorkFixture f(12, kBase);
  // The arguments are the title, the base sequence, the new contents by path and the base
  // contents. A nullopt content deletes the path, here b.txt.
  auto& cs = f.add_changeset("Add c, edit a", 12,
                             {{"a.txt", "one\ntwo\nTHREE\nfour\nfive\n"}, {"c.txt", "new file\n"}, {"b.txt", std::nullopt}},
                             kBase);
  // Eight characters of the id are enough to name the changeset; the second call below uses the
  // full id.
  auto out = apply_changeset(f.ctx, cs.id.to_string().substr(0, 8));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->id, cs.id);
  EXPECT_EQ(out->title, "Add c, edit a");
  // A deletion counts as a file written: a.txt edited, c.txt added and b.txt removed make 3.
  EXPECT_EQ(out->files_written, 3u);
  EXPECT_TRUE(out->conflicts.empty());
  // No prerequisite had to be applied along with it, so there is no nested report.
  EXPECT_EQ(out->after, nullptr);
  EXPECT_EQ(f.read("a.txt"), "one\ntwo\nTHREE\nfour\nfive\n");
  EXPECT_EQ(f.read("c.txt"), "new file\n");
  EXPECT_FALSE(f.exists("b.txt"));

  auto wt = f.load();
  // The state lists the applied ids in order, and wt.applied holds the composed changes by id.
  // They equal the server's changes here because changeset and worktree are both at 12, so nothing
  // was rebased.
  EXPECT_EQ(wt.state.applied, std::vector<Uuid>{cs.id});
  EXPECT_FALSE(wt.state.current);  // applying never changes the current changeset
  EXPECT_EQ(wt.applied.at(cs.id), *cs.changes);
  auto rec = local::get_changeset(f.store(), cs.id);
  ASSERT_TRUE(rec && *rec);
  // The local record is a plain copy of the server's version 1. Dirty is kept for records with
  // local changes of their own.
  EXPECT_FALSE((*rec)->dirty);
  EXPECT_EQ((*rec)->server_version, 1u);

  // A second time: refused, nothing changed.
  auto again = apply_changeset(f.ctx, cs.id.to_string());
  ASSERT_FALSE(again);
  EXPECT_EQ(user_error_of(again.error()).message, fmt::format("`{}` is already applied", local::short_id(cs.id)));
  EXPECT_EQ(user_error_of(again.error()).hint, "see `trov status`");
}

TEST(Apply, RefusesWhatIsNotInFlightOrTooNew) {
  WorkFixture f(12, kBase);
  // The fifth argument is the prerequisite and the last one the state. Base 11 is below the
  // worktree's 12, so these two are refused for their state, while the third has the default state
  // and is refused for its anchor at 14.
  auto landed = f.add_changeset("landed", 11, {{"x", "x\n"}}, {}, std::nullopt, "landed").id;
  auto archived = f.add_changeset("archived", 11, {{"x", "x\n"}}, {}, std::nullopt, "archived").id;
  auto newer = f.add_changeset("newer", 14, {{"x", "x\n"}}).id;
  struct Case {
    Uuid id;
    std::string message, hint;
  };
  const Case cases[] = {
      {landed, fmt::format("`{}` is landed", local::short_id(landed)), "only in-flight changesets can be applied"},
      {archived, fmt::format("`{}` is archived", local::short_id(archived)), "only in-flight changesets can be applied"},
      {newer, fmt::format("`{}` is anchored to seq 14, newer than this worktree (seq 12)", local::short_id(newer)),
       "run `trov sync` first"},
  };
  for (const auto& c : cases) {
    auto out = apply_changeset(f.ctx, c.id.to_string());
    ASSERT_FALSE(out);
    EXPECT_EQ(user_error_of(out.error()).message, c.message);
    EXPECT_EQ(user_error_of(out.error()).hint, c.hint);
  }
  // One check after the loop covers the three refusals: none left an id in the applied list or
  // wrote x.
  EXPECT_TRUE(f.load().state.applied.empty());
  EXPECT_FALSE(f.exists("x"));
}

TEST(Apply, OfflineIsTheClientsError) {
  WorkFixture f(12, kBase);
  auto id = f.add_changeset("c", 12, {{"x", "x\n"}}).id;
  // Set after the changeset is registered, so the failure comes from the apply itself. The
  // client's error must come through in a form that is_offline still recognises.
  f.server.offline = true;
  auto out = apply_changeset(f.ctx, id.to_string());
  ASSERT_FALSE(out);
  EXPECT_TRUE(error::is_offline(out.error())) << out.error().display();
}

TEST(Apply, ObjectsTheServerDoesNotReturnFailTheApply) {
  WorkFixture f(12, kBase);
  auto& cs = f.add_changeset("c", 12, {{"x", "x\n"}});
  // The id is copied out because it is needed twice, to drop the object and to build the expected
  // message. The changeset still resolves and just its content is absent, so the apply has to stop
  // before it saves any state.
  Hash blob = cs.changes->at(0).new_->blob;
  f.server.objects.erase(blob);
  auto out = apply_changeset(f.ctx, cs.id.to_string());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), fmt::format("server did not return 1 object(s), e.g. {}", hash::short_hex(blob)));
  EXPECT_TRUE(f.load().state.applied.empty());
}

TEST(Apply, RebasesAnOlderChangesetOntoTheWorktreesRevision) {
  // At seq 10 a.txt was the base; by seq 12 the first line changed.
  const std::map<std::string, std::string> old_base = {{"a.txt", "one\ntwo\nthree\nfour\nfive\n"}};
  const std::string at12 = "ONE\ntwo\nthree\nfour\nfive\n";
  WorkFixture f(12, {{"a.txt", at12}});
  auto& cs = f.add_changeset("edit five", 10, {{"a.txt", "one\ntwo\nthree\nfour\nFIVE\n"}}, old_base);
  client::TreeListing listing;
  listing.seq = 12;
  listing.files.push_back(records::FileEntry{"a.txt", f.server.blob(at12)});
  // Listings are keyed by request path, so the key is part of the expectation: the tree at the
  // worktree's sequence 12, limited to the one path the changeset touches.
  f.server.listings["/projects/demo/tree?seq=12&view=a.txt"] = listing;

  auto out = apply_changeset(f.ctx, cs.id.to_string());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->conflicts.empty());
  EXPECT_EQ(f.read("a.txt"), "ONE\ntwo\nthree\nfour\nFIVE\n");
  auto rec = *local::get_changeset(f.store(), cs.id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->base_seq, 12u);
  ASSERT_EQ(rec->changes.size(), 1u);
  EXPECT_EQ(rec->changes[0].old->blob, object::hash_object(ObjectKind::Blob, at12));
}

TEST(Apply, RebaseConflictsCarryTheLabels) {
  const std::map<std::string, std::string> old_base = {{"a.txt", "one\n"}};
  // The single line differs in all three versions: "one" in the old base, "tip" in the worktree
  // and "mine" in the changeset. The apply still succeeds, but leaves markers in the file.
  WorkFixture f(12, {{"a.txt", "tip\n"}});
  auto& cs = f.add_changeset("edit", 10, {{"a.txt", "mine\n"}}, old_base);
  client::TreeListing listing;
  listing.seq = 12;
  listing.files.push_back(records::FileEntry{"a.txt", f.server.blob("tip\n")});
  f.server.listings["/projects/demo/tree?seq=12&view=a.txt"] = listing;

  auto out = apply_changeset(f.ctx, cs.id.to_string());
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_FALSE(out->conflicts.empty());
  EXPECT_EQ(out->conflicts[0].path, "a.txt");
  std::string text = f.read("a.txt");
  // In a rebase the changeset is the first side and the tip the second. When unrecorded edits
  // collide, as in the next test, the working tree comes first and the changeset second.
  EXPECT_NE(text.find("<<<<<<< changeset " + local::short_id(cs.id)), std::string::npos) << text;
  EXPECT_NE(text.find(">>>>>>> tip"), std::string::npos) << text;
  // The conflict is stored in the local record as well as in the report, so it can still be found
  // after the call.
  EXPECT_FALSE((*local::get_changeset(f.store(), cs.id))->conflicts.empty());
}

TEST(Apply, UnrecordedEditsSurviveAndOverlapsAreMarked) {
  WorkFixture f(12, kBase);
  f.write("a.txt", "one (mine)\ntwo\nthree\nfour\nfive\n");
  f.write("b.txt", "bee (mine)\n");
  auto& cs = f.add_changeset("edit", 12, {{"a.txt", "one\ntwo\nthree\nfour\nfive (theirs)\n"}, {"b.txt", "bee (theirs)\n"}},
                             kBase);
  auto out = apply_changeset(f.ctx, cs.id.to_string());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(f.read("a.txt"), "one (mine)\ntwo\nthree\nfour\nfive (theirs)\n");
  std::string b = f.read("b.txt");
  EXPECT_NE(b.find("<<<<<<< working tree"), std::string::npos) << b;
  EXPECT_NE(b.find(">>>>>>> changeset " + local::short_id(cs.id)), std::string::npos) << b;
  // The cleanly merged a.txt must not be reported, which leaves b.txt as the single conflict.
  ASSERT_EQ(out->conflicts.size(), 1u);
  EXPECT_EQ(out->conflicts[0].path, "b.txt");
}

TEST(Apply, PrerequisitesComeFirstFromTheBottomUp) {
  WorkFixture f(12, kBase);
  auto a = f.add_changeset("A", 12, {{"a1", "a\n"}}).id;
  // The fifth argument links B to A, and the next line links C to B. Applying C by itself has to
  // bring in the other two.
  auto b = f.add_changeset("B", 12, {{"b1", "b\n"}}, {}, a).id;
  auto c = f.add_changeset("C", 12, {{"c1", "c\n"}}, {}, b).id;
  auto out = apply_changeset(f.ctx, c.to_string());
  ASSERT_TRUE(out) << out.error().display();
  // The order matters: a changeset may only go in once the one it builds on is there.
  EXPECT_EQ(f.load().state.applied, (std::vector<Uuid>{a, b, c}));
  // The reports are nested like the links. C's report points to B's, B's to A's, and A's ends the
  // chain with null.
  ASSERT_TRUE(out->after);
  EXPECT_EQ(out->after->id, b);
  ASSERT_TRUE(out->after->after);
  EXPECT_EQ(out->after->after->id, a);
  EXPECT_EQ(out->after->after->after, nullptr);
  EXPECT_TRUE(f.exists("a1") && f.exists("b1") && f.exists("c1"));
}

TEST(Apply, PrerequisiteAppliedLandedOrUnreadableIsPassedOver) {
  WorkFixture f(12, kBase);
  // A landed prerequisite is already in the mainline, and the random id further down is unknown to
  // the server. Neither blocks the apply or adds a nested report.
  auto landed = f.add_changeset("L", 11, {{"l", "l\n"}}, {}, std::nullopt, "landed").id;
  auto on_landed = f.add_changeset("on landed", 12, {{"x", "x\n"}}, {}, landed).id;
  auto on_unknown = f.add_changeset("on unknown", 12, {{"y", "y\n"}}, {}, Uuid::new_v4()).id;
  for (auto id : {on_landed, on_unknown}) {
    auto out = apply_changeset(f.ctx, id.to_string());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->after, nullptr);
  }
  EXPECT_EQ(f.load().state.applied, (std::vector<Uuid>{on_landed, on_unknown}));
}

TEST(Apply, CyclicAfterLinksAreRefused) {
  WorkFixture f(12, kBase);
  // These are references, so that the loop can be closed by writing a.after once C's id exists.
  // They must stay valid across the later add_changeset calls.
  auto& a = f.add_changeset("A", 12, {{"a1", "a\n"}});
  auto& b = f.add_changeset("B", 12, {{"b1", "b\n"}}, {}, a.id);
  auto& c = f.add_changeset("C", 12, {{"c1", "c\n"}}, {}, b.id);
  a.after = c.id;  // A -> C -> B -> A
  auto self = f.add_changeset("S", 12, {{"s1", "s\n"}}).id;
  // The shortest cycle, a changeset that builds on itself. Just its id was kept, so the link is
  // set through the server's table.
  f.server.changesets[self].after = self;

  auto out = apply_changeset(f.ctx, a.id.to_string());
  ASSERT_FALSE(out);
  auto u = user_error_of(out.error());
  // The path is printed in the order the links are followed, and it starts and ends with the
  // changeset that was asked for.
  EXPECT_EQ(u.message, fmt::format("the changesets `{0}` builds on form a cycle ({0} → {1} → {2} → {0})",
                                   local::short_id(a.id), local::short_id(c.id), local::short_id(b.id)));
  EXPECT_TRUE(u.hint.has_value());
  EXPECT_FALSE(apply_changeset(f.ctx, self.to_string()));
  // Both cycles must be found before the first changeset is applied, so none of the four may leave
  // a trace.
  EXPECT_TRUE(f.load().state.applied.empty());
  EXPECT_FALSE(f.exists("a1") || f.exists("b1") || f.exists("c1") || f.exists("s1"));
}

TEST(Apply, ADirtyLocalRecordIsAppliedInsteadOfTheServersVersion) {
  WorkFixture f(12, kBase);
  auto& cs = f.add_changeset("mine", 12, {{"x", "server\n"}});
  {
    auto st = f.store();
    // Starting from the server's info keeps the local record the same apart from the dirty flag
    // and the changes set below.
    local::LocalChangeset rec = local::record_from_info(cs);
    rec.dirty = true;
    FileChange c;
    c.path = "x";
    // The blob is put into the local store and not on the server, so this text can reach the
    // worktree only through the local record.
    c.new_ = FileRef{*st.put(ObjectKind::Blob, "local edit\n"), false, false, std::nullopt};
    rec.changes = {c};
    ASSERT_TRUE(local::save_changeset(st, rec));
  }
  auto out = apply_changeset(f.ctx, cs.id.to_string());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(f.read("x"), "local edit\n");
  // Applying sends nothing to the server, so the record keeps its mark of unsent changes.
  EXPECT_TRUE((*local::get_changeset(f.store(), cs.id))->dirty);
}

TEST(Apply, RefusedWhileLookingBack) {
  WorkFixture f(7, kBase);
  {
    auto wt = f.load();
    // An engaged history is what marks the worktree as looking back. It is saved because the
    // operations load the state from disk.
    wt.state.history = worktree::History{};
    ASSERT_TRUE(worktree::save(wt));
  }
  // The anchor equals the worktree's sequence 7, so the refusal cannot be due to a newer base.
  auto id = f.add_changeset("c", 7, {{"x", "x\n"}}).id;
  auto out = apply_changeset(f.ctx, id.to_string());
  ASSERT_FALSE(out);
  EXPECT_EQ(user_error_of(out.error()).message,
            "this worktree is looking at @7, not the tip, so it cannot apply in-flight changesets");
  // The changeset is not applied either, yet the message speaks of the history, so that check
  // comes first.
  auto sw = switch_changeset(f.ctx, id.to_string());
  ASSERT_FALSE(sw);
  EXPECT_EQ(user_error_of(sw.error()).message,
            "this worktree is looking at @7, not the tip, so it cannot switch changesets");
  EXPECT_EQ(user_error_of(sw.error()).hint,
            "`trov sync` returns to the tip and your changesets (bringing unrecorded edits along)");
}

// ---------------------------------------------------------------- unapply

struct Applied : WorkFixture {
  Uuid a, b, c, other;
  Applied() : WorkFixture(12, kBase) {
    a = add_changeset("A", 12, {{"a.txt", "one\ntwo\nthree\nfour\nFIVE\n"}, {"new.txt", "added\n"}}, kBase).id;
    b = add_changeset("B", 12, {{"b1", "b\n"}}, {}, a).id;
    c = add_changeset("C", 12, {{"c1", "c\n"}}, {}, b).id;
    other = add_changeset("other", 12, {{"o1", "o\n"}}).id;
    for (auto id : {other, c}) {
      auto out = apply_changeset(ctx, id.to_string());
      // EXPECT rather than ASSERT, because the fatal gtest macros return from the function and
      // cannot be used in a constructor.
      EXPECT_TRUE(out) << out.error().display();
    }
    server.offline = true;  // unapplying never asks the server
  }
};

TEST(Unapply, TakesOutWhatBuildsOnTheTarget) {
  Applied f;
  auto out = unapply_changeset(f.ctx, f.a.to_string().substr(0, 8));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->id, f.a);
  // The dependents are listed in the order they were applied, without the target itself.
  EXPECT_EQ(out->also_unapplied, (std::vector<Uuid>{f.b, f.c}));
  EXPECT_TRUE(out->conflicts.empty());
  auto wt = f.load();
  EXPECT_EQ(wt.state.applied, std::vector<Uuid>{f.other});
  EXPECT_EQ(wt.applied.count(f.a) + wt.applied.count(f.b) + wt.applied.count(f.c), 0u);
  // Taking A out undoes its edit and deletes the files the chain added. o1 belongs to the
  // independent changeset and stays.
  EXPECT_EQ(f.read("a.txt"), kBase.at("a.txt"));
  EXPECT_FALSE(f.exists("new.txt") || f.exists("b1") || f.exists("c1"));
  EXPECT_TRUE(f.exists("o1"));
  // The records stay.
  EXPECT_TRUE(*local::get_changeset(f.store(), f.a));
}

TEST(Unapply, NothingBuildsOnIt) {
  Applied f;
  auto out = unapply_changeset(f.ctx, f.c.to_string());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->also_unapplied.empty());
  // Removal follows the links upwards only: without C, its prerequisites A and B remain applied.
  EXPECT_EQ(f.load().state.applied, (std::vector<Uuid>{f.other, f.a, f.b}));
}

TEST(Unapply, CurrentIsClearedOnlyWhenItLeaves) {
  Applied f;
  // B is current. Taking out other does not concern it, but taking out A removes B as a dependent,
  // so the mark must go although B was not named.
  ASSERT_TRUE(switch_changeset(f.ctx, f.b.to_string()));
  ASSERT_TRUE(unapply_changeset(f.ctx, f.other.to_string()));
  EXPECT_EQ(f.load().state.current, f.b);
  ASSERT_TRUE(unapply_changeset(f.ctx, f.a.to_string()));
  EXPECT_FALSE(f.load().state.current);
}

TEST(Unapply, UnrecordedEditsStay) {
  Applied f;
  // An edit apart from A's line survives; one over A's line conflicts.
  f.write("a.txt", "ONE\ntwo\nthree\nfour\nFIVE\n");
  // A added new.txt, so removing A would delete it. The later edit would be lost that way, so the
  // path is reported as a conflict.
  f.write("new.txt", "added, then edited\n");
  auto out = unapply_changeset(f.ctx, f.a.to_string());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(f.read("a.txt"), "ONE\ntwo\nthree\nfour\nfive\n");
  ASSERT_EQ(out->conflicts.size(), 1u);
  EXPECT_EQ(out->conflicts[0].path, "new.txt");
}

TEST(Unapply, ConflictMarkersNameTheSides) {
  Applied f;
  // The edit sits on A's own line. A left FIVE, the file now says FIVE (mine), and removing A asks
  // for five, so both sides differ from A's text.
  f.write("a.txt", "one\ntwo\nthree\nfour\nFIVE (mine)\n");
  auto out = unapply_changeset(f.ctx, f.a.to_string());
  ASSERT_TRUE(out) << out.error().display();
  std::string text = f.read("a.txt");
  EXPECT_NE(text.find("<<<<<<< working tree"), std::string::npos) << text;
  EXPECT_NE(text.find(">>>>>>> without changeset"), std::string::npos) << text;
  ASSERT_FALSE(out->conflicts.empty());
  EXPECT_EQ(out->conflicts[0].path, "a.txt");
}

TEST(Unapply, ReferenceMustNameAnAppliedChangeset) {
  Applied f;
  auto out = unapply_changeset(f.ctx, "ffffffff");
  ASSERT_FALSE(out);
  EXPECT_EQ(user_error_of(out.error()).message, "no applied changeset matches ffffffff");
  // A reference without a match leaves the four changesets of the fixture applied.
  EXPECT_EQ(f.load().state.applied.size(), 4u);
}

// ---------------------------------------------------------------- switch

TEST(Switch, MakesAnAppliedChangesetCurrent) {
  Applied f;
  // Switching moves the current mark and leaves file contents alone, which the comparison further
  // down confirms.
  auto before = f.read("a.txt");
  auto rec = switch_changeset(f.ctx, f.b.to_string().substr(0, 8));
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->id, f.b);
  EXPECT_EQ(f.load().state.current, f.b);
  ASSERT_TRUE(switch_changeset(f.ctx, f.b.to_string()));  // already current
  EXPECT_EQ(f.read("a.txt"), before);

  // The changeset exists but is not applied. The switch fails and B stays current.
  Uuid not_applied = f.add_changeset("x", 12, {}).id;
  auto bad = switch_changeset(f.ctx, not_applied.to_string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(f.load().state.current, f.b);
}

}  // namespace
}  // namespace trov::record
