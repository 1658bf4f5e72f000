/*
 * Checks what landing, submitting and the changeset calls around them return, which errors they
 * refuse with, and what they leave in the database. Most tests submit changesets on a stated base,
 * land them through `land`, and then compare the result with the stored rows; a refused land must
 * leave mainline where it was. A fresh project is at revision 0 and has one mainline row for it,
 * so after n lands the table holds n + 1 rows. Project rules, attestations and the queued flag are
 * set by SQL or by applying log records, without going through a request.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "core/file_change_json.h"
#include "core/json.h"
#include "server/land/apply.h"
#include "server/land/needs.h"
#include "server/land/attestations.h"
#include "server/land/standing.h"
#include "server/land/versions.h"
#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;
using test::edit_file;

class LandTest : public test::LandFixture {};

// Follows a single land through each place that records it: the returned result, its JSON, the
// changeset's row, the changed paths, the land and the events.
TEST_P(LandTest, LandingASubmittedChangesetMakesTheNextRevision) {
  Hash a = blob("hello\n"), b = blob("world\n");
  Uuid id = submit({add_file("a.txt", a), add_file("docs/b.txt", b)}, 0, "first");
  auto r = land({id});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->seq, 1);
  EXPECT_EQ(r->files_changed, 2u);
  ASSERT_EQ(r->landed.size(), 1u);
  EXPECT_EQ(r->landed[0].title, "first");
  EXPECT_EQ(r->landed[0].owner, "ann");
  EXPECT_TRUE(r->tasks_completed.empty());

  // The wire form keeps the record's field order.
  std::string wire = json::to_string(ops::to_json(*r));
  // Doubled braces are fmt's escape for literal ones. The whole text is compared, so a renamed,
  // added or reordered field fails here.
  EXPECT_EQ(wire, fmt::format("{{\"seq\":1,\"tree\":\"{}\",\"landed\":[{{\"id\":\"{}\",\"title\":\"first\",\"owner\":"
                              "\"ann\"}}],\"files_changed\":2,\"rebased\":0,\"newly_conflicted\":[],"
                              "\"tasks_completed\":[]}}",
                              hash::to_hex(r->tree), id.to_string()));

  auto landed = row(id);
  EXPECT_EQ(landed.state, ChangesetState::Landed);
  EXPECT_EQ(landed.landed_seq, 1);
  EXPECT_FALSE(landed.draft);
  // One row for each path, so the two added files give two.
  EXPECT_EQ(db.count("mainline_changes"), 2);
  EXPECT_EQ(text("SELECT changesets FROM lands WHERE seq = 1"), fmt::format("[\"{}\"]", id.to_string()));
  // Event details have their keys in alphabetical order, unlike the wire form above.
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'land'"),
            fmt::format("{{\"changesets\":[\"{}\"],\"seq\":1}}", id.to_string()));
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'ref.set'"),
            fmt::format("{{\"from\":0,\"kind\":\"tip\",\"name\":\"tip\",\"seq\":1,\"tree\":\"{}\"}}",
                        hash::to_hex(r->tree)));
  // The land and its revision must carry the same time, which two separate readings of the clock
  // would not guarantee.
  EXPECT_EQ(text("SELECT created_at FROM lands WHERE seq = 1"), text("SELECT created_at FROM mainline WHERE seq = 1"));

  // Landing it again is refused, and nothing moves.
  auto again = land({id});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().error, "landed");
  EXPECT_EQ(again.error().message, fmt::format("changeset {} already landed", ops::short_id(id)));
  // Revision 0 and the one land; the refused request added no row.
  EXPECT_EQ(db.count("mainline"), 2);
}

TEST_P(LandTest, EmptyRequestHasNothingToLand) {
  // Neither an id nor a topic is given, and that is an error rather than a land that changes
  // nothing.
  auto r = land({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().error, "bad_request");
  EXPECT_EQ(r.error().message, "nothing to land");
  EXPECT_EQ(r.error().hint, "name changesets or use --topic");
}

// The repeated id must neither fail the request as already landed nor appear twice in the result.
TEST_P(LandTest, NamingAChangesetTwiceLandsItOnce) {
  Uuid id = submit({add_file("a.txt", blob("x\n"))});
  auto r = land({id, id});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->landed.size(), 1u);
}

TEST_P(LandTest, AMovedVersionIsRefusedWithTheCommandToSeeIt) {
  Uuid id = submit({add_file("a.txt", blob("x\n"))});
  // The caller expects version 3 while the changeset is at 1. The hint's range runs from the
  // expected version to the current one, hence `3..1`.
  auto r = land({id}, std::nullopt, {{id, 3}});
  ASSERT_FALSE(r);
  std::string s = ops::short_id(id);
  EXPECT_EQ(r.error().error, "version_moved");
  EXPECT_EQ(r.error().message, fmt::format("{} is at version 1, not 3", s));
  EXPECT_EQ(r.error().hint, fmt::format("see what changed with `trov show {}/3..1`, then land `{}/1`", s, s));
  // The current version passes.
  EXPECT_TRUE(land({id}, std::nullopt, {{id, 1}}));
}

// After revision 1 holds the file, `a` and `b` rewrite its middle line in different ways and
// `other` adds a separate file. Landing `a` therefore has two open changesets to move: one is
// counted as rebased, and `b` is reported as newly conflicted.
TEST_P(LandTest, LandsMoveOtherChangesetsAndReportNewConflicts) {
  Hash base = blob("one\ntwo\nthree\n");
  Uuid first = submit({add_file("f.txt", base)});
  ASSERT_TRUE(land({first}));
  Hash mine = blob("one\nTWO\nthree\n"), theirs = blob("one\n2\nthree\n");
  Uuid a = submit({edit_file("f.txt", base, mine)}, 1, "a");
  Uuid b = submit({edit_file("f.txt", base, theirs)}, 1, "b");
  Uuid other = submit({add_file("g.txt", blob("g\n"))}, 1, "other");
  auto r = land({a});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rebased, 1u);
  ASSERT_EQ(r->newly_conflicted.size(), 1u);
  EXPECT_EQ(r->newly_conflicted[0], b);
  EXPECT_EQ(row(b).state, ChangesetState::Conflicted);

  auto refused = land({b});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, "conflicted");
  EXPECT_EQ(refused.error().message, fmt::format("changeset {} (b) conflicts with the tip", ops::short_id(b)));
  EXPECT_EQ(refused.error().hint, "run `trov sync`, fix the conflict markers, then `trov record`");
  ASSERT_TRUE(refused.error().detail);
  auto stored = row(b).conflicts;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].path, "f.txt");
  // The refusal's detail is the list of conflicts stored on the changeset, so a client sees the
  // same records that the row holds.
  EXPECT_EQ(json::to_string(*refused.error().detail), "[" + conflict_json(stored[0]) + "]");

  // An untouched changeset lands on the new tip.
  auto o = land({other});
  ASSERT_TRUE(o) << o.error().message;
  // `first` took 1 and `a` took 2; the refused land of `b` used up no number.
  EXPECT_EQ(o->seq, 3);
}

// Calls `land_changesets` directly with a row read earlier, because `land_request` takes ids and
// would look the row up itself.
TEST_P(LandTest, APlanResolvedBeforeTheTipMovedIsRefusedAsStale) {
  Uuid first = submit({add_file("a.txt", blob("a\n"))});
  ASSERT_TRUE(land({first}));
  Uuid late = submit({add_file("b.txt", blob("b\n"))}, 1, "late");
  db::ChangesetRow planned = row(late);  // read on @1, as a plan made then would hold it
  ASSERT_EQ(planned.base_seq, 1);
  // Moves the tip from 1 to 2, so the base of 1 held in `planned` is now out of date even though
  // the paths do not overlap.
  ASSERT_TRUE(land({submit({add_file("c.txt", blob("c\n"))}, 1)}));
  auto acc = access(ann);
  auto r = db.run([&](sql::Conn& c) -> db::ApiResult<ops::LandResult> {
    auto tx = TROV_TRY(db::api(c.begin()));
    // The transaction is handed over, so finishing it is up to the callee. After the refusal the
    // checks below must find nothing changed.
    return ops::land_changesets(c, std::move(tx), ann, acc, {planned}, {});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().error, "stale");
  EXPECT_EQ(r.error().message, fmt::format("changeset {} is not anchored to the tip", ops::short_id(late)));
  EXPECT_FALSE(r.error().hint);
  // Revisions 0, 1 and 2; the stale plan added none.
  EXPECT_EQ(db.count("mainline"), 3);
  EXPECT_EQ(row(late).state, ChangesetState::Active);
  // Resolved afresh, the same changeset lands.
  EXPECT_TRUE(land({late}));
}

// Each changeset fits the tip by itself, and the clash shows only when both are applied together.
// The request lands whole or not at all: `a`, which comes first and would have fitted, stays
// active too.
TEST_P(LandTest, ChangesetsThatConflictWithEachOtherLandNothing) {
  Hash base = blob("one\ntwo\nthree\n");
  Uuid first = submit({add_file("f.txt", base)});
  ASSERT_TRUE(land({first}));
  Uuid a = submit({edit_file("f.txt", base, blob("one\nA\nthree\n"))}, 1, "a");
  Uuid b = submit({edit_file("f.txt", base, blob("one\nB\nthree\n"))}, 1, "b");
  auto r = land({a, b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, "conflicted");
  EXPECT_EQ(r.error().message, "these changesets conflict with each other");
  EXPECT_EQ(r.error().hint, "land them one at a time and resolve the conflict in between");
  // `detail` is optional and may hold something other than an array, so both are checked before
  // the size is read.
  ASSERT_TRUE(r.error().detail && r.error().detail->as_array());
  ASSERT_EQ(r.error().detail->as_array()->size(), 1u);
  EXPECT_NE(json::to_string(*r.error().detail).find("\"path\":\"f.txt\""), std::string::npos);
  EXPECT_EQ(db.count("mainline"), 2);
  EXPECT_EQ(row(a).state, ChangesetState::Active);
}

TEST_P(LandTest, ProjectRulesKeepAChangesetFromLanding) {
  // The rules are a JSON text on the project row. This one asks for a passing `ci` attestation and
  // one approval.
  ASSERT_TRUE(db.run([&](sql::Conn& c) {
    return c.execute("UPDATE projects SET rules = ?1 WHERE id = ?2",
                     {R"({"required_attestations":["ci"],"approvals":1})", project});
  }));
  Uuid id = submit({add_file("a.txt", blob("x\n"))});
  auto r = land({id});
  ASSERT_FALSE(r);
  std::string s = ops::short_id(id);
  EXPECT_EQ(r.error().error, "not_ready");
  std::string ci = fmt::format("a passing `ci` attestation on v1 (`trov attest ci -c {}`)", s);
  std::string approval =
      fmt::format("1 of 1 approvals from people other than ann (`trov attest approve -c {}`)", s);
  // Every unmet rule is named in one refusal, joined by a semicolon, so the owner need not retry
  // to learn of the next. The detail below carries the same texts as an array.
  EXPECT_EQ(r.error().message, fmt::format("changeset {} v1 is not ready: {}; {}", s, ci, approval));
  EXPECT_EQ(r.error().hint, fmt::format("`trov ready {}` shows what is missing; `trov land --queue` lands it once ready", s));
  ASSERT_TRUE(r.error().detail);
  json::Value want = json::Value::array();
  want.push(ci);
  want.push(approval);
  EXPECT_EQ(json::to_string(*r.error().detail), json::to_string(want));

  // A passing ci attestation and an approval by someone else let it land.
  db::Caller bob = make_user("bob");
  // ann may attest `ci` on her own changeset, but the approval has to come from bob, since the
  // rule counts people other than the owner.
  for (auto [kind, who] : {std::pair{"ci", ann}, std::pair{"approve", bob}}) {
    codec::AttestationAdded att;
    // An attestation is tied to one version; version 1 is the one the refusal asked about.
    att.target = codec::VersionRef{id, 1};
    att.kind = kind;
    att.passed = true;
    att.user_id = who.user_id;
    att.persona_id = who.persona_id;
    att.created_at = format_now_rfc3339();
    ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, att); }));
  }
  auto ok = land({id});
  EXPECT_TRUE(ok) << ok.error().message;
}

// `upper` is submitted after `lower` and edits the content that `lower` adds. Only `upper` is
// named in the request, yet both land, in one revision and with the lower one first.
TEST_P(LandTest, ASeriesLandsInOrderWithItsBase) {
  Hash one = blob("1\n"), two = blob("2\n");
  Uuid lower = submit({add_file("a.txt", one)}, 0, "lower");
  Uuid upper = submit({edit_file("a.txt", one, two)}, 0, "upper", lower);
  auto r = land({upper});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->landed.size(), 2u);
  EXPECT_EQ(r->landed[0].id, lower);
  EXPECT_EQ(r->landed[1].id, upper);
  // Both changesets touch the same path, so it counts once.
  ASSERT_EQ(r->files_changed, 1u);
  // The path's change runs from nothing to the upper changeset's content.
  auto nb = db.run([&](sql::Conn& c) {
    return sql::query_row(c, "SELECT new_blob FROM mainline_changes WHERE seq = 1", {}, sql::decode_bytes);
  });
  ASSERT_TRUE(nb);
  // The column holds the raw 32 bytes of the hash, not its hex form.
  EXPECT_EQ(*nb, Bytes(reinterpret_cast<const char*>(two.span().data()), 32));
  // `old_blob` is null because the path did not exist before this revision; the content in
  // between, from `lower`, is not recorded as the old side.
  EXPECT_EQ(db.count("mainline_changes WHERE seq = 1 AND old_blob IS NULL"), 1);
}

// One request is put right step by step, so that each submit gets past the earlier checks and
// reaches the next. The refused ones store no version: the first that succeeds is version 1.
TEST_P(LandTest, SubmitChecksAndDivergence) {
  Hash a = blob("a\n");
  Uuid id = Uuid::new_v4();
  ops::SubmitChangeset s;
  // A title made of spaces counts as missing.
  s.title = "  ";
  s.changes = {add_file("a.txt", a)};
  auto r = try_submit(id, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a changeset needs a title");

  s.title = "t";
  s.changes = {add_file("a.txt", a), add_file("a.txt", a)};
  r = try_submit(id, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path a.txt appears twice");

  // The hash is computed here and not stored. It is used on two paths and the message says 2, so
  // the count goes by path and not by distinct blob.
  Hash never = hash::blob_id(std::string_view("never uploaded"));
  s.changes = {add_file("a.txt", a), add_file("b.txt", never), add_file("c.txt", never)};
  r = try_submit(id, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "2 blob(s) have not been uploaded");
  EXPECT_EQ(r.error().hint, "upload objects before submitting");

  s.changes = {add_file("a.txt", a)};
  s.base_seq = 5;
  r = try_submit(id, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "base 5 is ahead of tip 0");

  s.base_seq = 0;
  r = try_submit(id, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->changeset.version, 1u);
  // Neither `draft` nor the namespace was set: the changeset becomes a draft in the personal
  // namespace, which is a tilde and the user's name.
  EXPECT_TRUE(r->changeset.draft);
  EXPECT_EQ(r->changeset.namespace_, "~ann");
  // Sending it again is answered with the changeset as it is.
  auto versions = db.count("changeset_versions");
  // A client that lost the answer can send the same request again: it succeeds, and no version is
  // added.
  r = try_submit(id, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->changeset.version, 1u);
  EXPECT_EQ(db.count("changeset_versions"), versions);
  // A different edit not based on the server's version has diverged.
  s.title = "other";
  r = try_submit(id, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, "diverged");
  EXPECT_EQ(r.error().message,
            fmt::format("changeset {} is at version 1 on the server, but your edit is based on nothing", ops::short_id(id)));
  EXPECT_EQ(json::to_string(*r.error().detail), "{\"server_version\":1,\"your_parent\":null}");
  // Naming version 1 as the parent says that the edit was made on what the server holds, so the
  // content refused just before is now taken as version 2.
  s.parent_version = 1;
  r = try_submit(id, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->changeset.version, 2u);
}

TEST_P(LandTest, AQueuedChangesetLandsAfterTheNextLand) {
  Uuid first = submit({add_file("a.txt", blob("a\n"))});
  Uuid queued = submit({add_file("b.txt", blob("b\n"))});
  codec::ChangesetEdited q;
  q.changeset_id = queued;
  // Sets the flag by applying a log record, so no land request has named this changeset when
  // `first` lands.
  q.queued = true;
  q.user_id = ann.user_id;
  q.persona_id = ann.persona_id;
  q.updated_at = format_now_rfc3339();
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, q); }));
  auto r = land({first});
  ASSERT_TRUE(r) << r.error().message;
  // The result covers only the land that was asked for. The queued changeset gets a revision of
  // its own, 2, and it has landed by the time the call returns.
  EXPECT_EQ(r->seq, 1);
  auto landed = row(queued);
  EXPECT_EQ(landed.state, ChangesetState::Landed);
  EXPECT_EQ(landed.landed_seq, 2);
  // Keeps who queued the changeset, by name and by id, as the land was set off by someone else's
  // request or a later one.
  std::string qb = text("SELECT queued_by FROM lands WHERE seq = 2");
  EXPECT_EQ(qb, fmt::format("[{{\"changeset\":\"{}\",\"persona\":\"human\",\"persona_id\":{},\"user\":\"ann\",\"user_id\":{}}}]",
                            queued.to_string(), ann.persona_id, ann.user_id));
  // The queued land's event carries the same entries between its changesets and seq.
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'land' AND detail LIKE '%queued_by%'"),
            fmt::format("{{\"changesets\":[\"{}\"],\"queued_by\":{},\"seq\":2}}", queued.to_string(), qb));
}

TEST_P(LandTest, ACallerWithoutTheLandAbilityIsRefused) {
  db::Caller bob = make_user("bob");
  // The request is empty as well, so getting 404 instead of 400 shows that access is checked
  // before the contents.
  ops::LandRequest req;
  auto r = ops::land_request(db.db(), sql::StopContext::worker(), bob, "demo", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 404);  // not a member: the project is not visible
}

// Both changesets of a round start from the same tip and touch different files, so neither has a
// reason to be refused. Whichever comes second finds that the tip has moved, and it must still
// land instead of coming back as stale.
TEST_P(LandTest, TwoLandsAtOnceTakeConsecutiveRevisions) {
  int64_t tip = 0;
  for (int round = 0; round < 20; ++round) {
    Uuid a = submit({add_file(fmt::format("a{}.txt", round), blob(fmt::format("a{}\n", round)))}, tip);
    Uuid b = submit({add_file(fmt::format("b{}.txt", round), blob(fmt::format("b{}\n", round)))}, tip);
    db::ApiResult<ops::LandResult> ra, rb;
    std::thread ta([&] { ra = land({a}); });
    std::thread tb([&] { rb = land({b}); });
    // The results are written by the threads and may be read only after both joins.
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb) << rb.error().message;
    // Either thread may win, so the two numbers are compared as a set. In the first round, with
    // the tip at 0, they must be 1 and 2 in some order.
    std::set<int64_t> seqs{ra->seq, rb->seq};
    EXPECT_EQ(seqs, (std::set<int64_t>{tip + 1, tip + 2})) << "round " << round;
    tip += 2;
  }
  // Twenty rounds of two lands make 40 revisions, and revision 0 adds one row.
  EXPECT_EQ(db.count("mainline"), 41);
  EXPECT_EQ(db.count("changesets WHERE state = 'landed'"), 40);
}

TEST_P(LandTest, DraftReadyAndArchive) {
  Uuid id = Uuid::new_v4();
  ops::SubmitChangeset s;
  s.title = "d";
  s.changes = {add_file("a.txt", blob("a\n"))};
  ASSERT_TRUE(try_submit(id, s));
  auto a = access(ann);
  // Loads the row afresh on each call, because `set_draft` works from the row it is given and
  // earlier steps change it. The value returned tells whether anything changed.
  auto mark = [&](bool draft) {
    return db.run([&](sql::Conn& c) -> db::ApiResult<bool> {
      auto r = TROV_TRY(db::api(db::load_changeset(c, id)));
      return ops::set_draft(c, ann, a, *r, draft);
    });
  };
  // The changeset is already a draft, so the call succeeds and answers false.
  auto same = mark(true);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto ready = mark(false);
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_TRUE(*ready);
  EXPECT_FALSE(row(id).draft);
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'changeset.ready'"),
            fmt::format("{{\"id\":\"{}\",\"version\":1}}", id.to_string()));
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return ops::archive_changeset(c, ann, a, id); }));
  EXPECT_EQ(row(id).state, ChangesetState::Archived);
  // An archived changeset can no longer be switched between draft and ready.
  auto closed = mark(true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().error, "closed");
  EXPECT_EQ(closed.error().message, "changeset is archived");
  // The submission that created the changeset is now refused, so archiving also ends new versions
  // under this id.
  auto refused = try_submit(id, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, "archived");
}

// Version 1 adds one file and version 2 adds a second beside it, giving two versions whose
// difference is known.
TEST_P(LandTest, VersionsInterdiffAndProjections) {
  Hash a = blob("a\n"), b = blob("b\n");
  Uuid id = Uuid::new_v4();
  ops::SubmitChangeset s;
  s.title = "v";
  s.changes = {add_file("a.txt", a)};
  ASSERT_TRUE(try_submit(id, s));
  s.parent_version = 1;
  s.changes = {add_file("a.txt", a), add_file("b.txt", b)};
  ASSERT_TRUE(try_submit(id, s));
  auto r = row(id);
  auto acc = access(ann);
  auto versions = db.run([&](sql::Conn& c) { return ops::list_versions(c, ann, acc, r); });
  ASSERT_TRUE(versions) << versions.error().message;
  ASSERT_EQ(versions->size(), 2u);
  // A version lists its full set of changes, not just what it adds to the one before: `a.txt` is
  // in both.
  EXPECT_EQ((*versions)[1].changes.size(), 2u);
  EXPECT_EQ((*versions)[0].user, "ann");
  auto diff = db.run([&](sql::Conn& c) -> db::ApiResult<std::vector<FileChange>> {
    cache::ConnCache cache(c, project);
    return ops::interdiff(c, cache.store(), project, (*versions)[0], (*versions)[1]);
  });
  ASSERT_TRUE(diff) << diff.error().message;
  // `a.txt` is the same in both versions and drops out. `b.txt` is missing from the first, so its
  // change has no old side.
  ASSERT_EQ(diff->size(), 1u);
  EXPECT_EQ((*diff)[0].path, "b.txt");
  EXPECT_FALSE((*diff)[0].old);
  auto same = db.run([&](sql::Conn& c) -> db::ApiResult<std::vector<FileChange>> {
    cache::ConnCache cache(c, project);
    return ops::interdiff(c, cache.store(), project, (*versions)[1], (*versions)[1]);
  });
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  auto projections = db.run([&](sql::Conn& c) { return ops::list_projections(c, r); });
  ASSERT_TRUE(projections);
  ASSERT_EQ(projections->size(), 2u);
  EXPECT_EQ((*projections)[1].version, 2u);
  // Someone else does not see versions in ann's personal namespace.
  db::Caller bob = make_user("bob");
  ASSERT_TRUE(db.run([&](sql::Conn& c) {
    return c.execute("INSERT INTO members (project_id, user_id, role) VALUES (?1, ?2, 'write')", {project, bob.user_id});
  }));
  auto bob_access = access(bob);
  // bob can write to the project, so access alone does not open the namespace. He gets an empty
  // list and no error.
  auto hidden = db.run([&](sql::Conn& c) { return ops::list_versions(c, bob, bob_access, r); });
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->empty());
}

// The attestation is a passing one and has both a signature and a fingerprint, but the signature
// fails to verify. With `signed_attestations` on, the `ci` rule therefore stays unmet.
TEST_P(LandTest, AnUnverifiedSignatureDoesNotMeetTheSignedRule) {
  ASSERT_TRUE(db.run([&](sql::Conn& c) {
    return c.execute("UPDATE projects SET rules = ?1 WHERE id = ?2",
                     {R"({"required_attestations":["ci"],"signed_attestations":true})", project});
  }));
  Uuid id = submit({add_file("a.txt", blob("x\n"))});
  codec::AttestationAdded att;
  att.target = codec::VersionRef{id, 1};
  att.kind = "ci";
  att.passed = true;
  att.user_id = ann.user_id;
  att.persona_id = ann.persona_id;
  att.signature = "-----BEGIN SSH SIGNATURE-----\nbm90IGEgc2lnbmF0dXJl\n-----END SSH SIGNATURE-----\n";
  att.key_fingerprint = "SHA256:forged";
  att.created_at = format_now_rfc3339();
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, att); }));
  // The attestation is still listed, with a failed status and the reason, so people can see why it
  // does not count.
  auto listed = db.run([&](sql::Conn& c) { return ops::list_verified_attestations(c, "demo", id); });
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status.kind, ops::SignatureStatus::Kind::Failed);
  EXPECT_EQ((*listed)[0].status.reason, "the signature does not match this version's content, verdict, title and details");
  auto r = land({id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, "not_ready");
  // The attestation id is real but the changeset id is a fresh one; the lookup needs the two to
  // belong together.
  auto details = db.run([&](sql::Conn& c) { return ops::get_attestation_details(c, Uuid::new_v4(), (*listed)[0].attestation.id); });
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().message, fmt::format("no attestation {} on that changeset", (*listed)[0].attestation.id));
}

// Parameterized tests run only once the suite is instantiated, so a new suite needs a line like
// this too.
TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(LandTest);

}  // namespace
}  // namespace trov
