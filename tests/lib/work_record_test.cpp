/*
 * Drives new_changeset and record against a fixture worktree and checks four views of the result:
 * the report, the stored changeset row, the worktree's applied state, and what status and diff say
 * next. The usual path is to lay down base files, open a changeset with start, edit files on disk,
 * then call record. With no client installed a push ends up queued; use_client swaps in a scripted
 * server for the outcomes that need an answer. A changeset has to be current before record is
 * called, and most tests open it empty so that the record under test is the one that picks the
 * edits up. Later tests cover stacked changesets and large trees, where the result has to equal
 * what recording file by file gives.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/graph.h"
#include "core/hunks.h"
#include "core/record_graphs.h"
#include "lib/work/diff.h"
#include "lib/work/new.h"
#include "lib/work/record.h"
#include "lib/work/status.h"
#include "record_fixture.h"

namespace trov::record {
namespace {

using record_test::Fixture;

// A client whose push answers as the test says; every other call is offline.
class PushClient : public client::OfflineClient {
 public:
  // The answer is asked once for each push, with the body pushed, and is kept as long as the
  // client.
  explicit PushClient(std::function<client::Result<client::ChangesetInfo>(const client::SubmitChangeset&)> answer)
      : OfflineClient("http://127.0.0.1:9"), answer_(std::move(answer)) {}
  // Reports every offered object as missing, so that a record uploads whatever it offers.
  client::Result<std::vector<Hash>> missing_objects(std::string_view, const std::vector<Hash>& ids) override {
    return ids;
  }
  // Takes all objects and keeps none of them; only the count grows.
  client::Result<void> upload_objects(std::string_view, const std::vector<client::WireObject>& objects) override {
    uploaded += objects.size();
    return {};
  }
  // The body is kept before the answer is asked for, so rejected pushes are listed too. On success
  // the pushed changeset's id is put into the answer, which is why the tests' answers leave it
  // unset.
  client::Result<client::ChangesetInfo> push_version(std::string_view, const Uuid& id,
                                                     const client::SubmitChangeset& body) override {
    bodies.push_back(body);
    auto r = answer_(body);
    if (r) r->id = id;
    return r;
  }
  size_t uploaded = 0;
  std::vector<client::SubmitChangeset> bodies;

 private:
  std::function<client::Result<client::ChangesetInfo>(const client::SubmitChangeset&)> answer_;
};

// Every connection builds a new PushClient around a copy of the callback, so the client's own
// counters start again each time. A test that gathers something across pushes must therefore reach
// it through a reference or a shared_ptr; state held by value would live in one copy only.
void use_client(ctx::Ctx& c, std::function<client::Result<client::ChangesetInfo>(const client::SubmitChangeset&)> f) {
  c.connect = [f](const ctx::Ctx&, std::string_view) -> client::Result<std::unique_ptr<client::Client>> {
    return std::unique_ptr<client::Client>(std::make_unique<PushClient>(f));
  };
}

// Opens a changeset, which becomes the current one, and returns its id. With `empty` set, edits
// already on disk stay unrecorded for a later record; without it they go into the new changeset at
// once.
Uuid start(Fixture& fx, const std::string& title, bool empty = false) {
  NewOptions o;
  o.title = title;
  o.empty = empty;
  auto out = TROV_OK(new_changeset(fx.ctx(), o));
  return out.record.id;
}

// Flattens a report to "path:kind" strings in report order, so that one comparison checks the
// files, their kinds and their order together.
std::vector<std::string> kinds(const RecordReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files) out.push_back(f.path + ":" + f.kind);
  return out;
}

// With no client installed the push is queued, and that is not a warning: the row is saved as
// dirty, with no server version and the state "local". The untouched b.txt stays out of the
// changes.
TEST(WorkNew, RecordsEditsOfflineAndQueues) {
  Fixture fx({{"a.txt", "one\n"}, {"b.txt", "two\n"}});
  fx.write("a.txt", "one!\n");
  fx.write("c.txt", "new\n");
  NewOptions o;
  o.title = "first";
  auto out = TROV_OK(new_changeset(fx.ctx(), o));
  EXPECT_TRUE(out.recorded.queued);
  EXPECT_FALSE(out.recorded.warning);
  EXPECT_EQ(kinds(out.recorded), (std::vector<std::string>{"a.txt:modified", "c.txt:added"}));
  EXPECT_TRUE(out.record.dirty);
  EXPECT_FALSE(out.record.server_version);
  EXPECT_EQ(out.record.state, "local");
  EXPECT_EQ(out.record.draft, true);
  auto wt = fx.load();
  EXPECT_EQ(wt.state.current, out.record.id);
  EXPECT_EQ(wt.state.applied, std::vector<Uuid>{out.record.id});
  EXPECT_EQ(wt.applied[out.record.id].size(), 2u);
  // The files still differ from the base here, but status measures them against the applied
  // changesets, so nothing counts as unrecorded.
  auto st = TROV_OK(status::status(fx.ctx()));
  EXPECT_TRUE(st.unrecorded.empty());
  ASSERT_EQ(st.applied.size(), 1u);
  EXPECT_EQ(st.applied[0].sync, "not synced");
  EXPECT_TRUE(st.applied[0].current);
  EXPECT_EQ(st.applied[0].files, 2u);
}

// The edit made before the first changeset has to outlive it: `empty` leaves it unrecorded, and
// the second changeset, made without `empty`, picks it up. Both stay applied in the order they
// were made, and the newer one becomes current.
TEST(WorkNew, EmptyKeepsEditsUnrecordedAndSecondBecomesCurrent) {
  Fixture fx({{"a.txt", "one\n"}});
  fx.write("a.txt", "changed\n");
  NewOptions o;
  o.title = "first";
  o.empty = true;
  o.ready = true;
  auto first = TROV_OK(new_changeset(fx.ctx(), o));
  EXPECT_TRUE(first.recorded.queued);
  EXPECT_TRUE(first.record.changes.empty());
  // `ready` turns the draft flag off; a changeset made without it starts as a draft.
  EXPECT_EQ(first.record.draft, false);
  auto st = TROV_OK(status::status(fx.ctx()));
  ASSERT_EQ(st.unrecorded.size(), 1u);
  EXPECT_EQ(st.unrecorded[0].kind, "modified");
  Uuid second = start(fx, "second");
  auto wt = fx.load();
  EXPECT_EQ(wt.state.applied, (std::vector<Uuid>{first.record.id, second}));
  EXPECT_EQ(wt.state.current, second);
  EXPECT_EQ(fx.record_of(second)->changes.size(), 1u);
}

// A rejection does not undo the new changeset: it stays, dirty, and the call succeeds. The server
// was reached, so nothing is queued, and with no edits to speak of the warning is the server's
// bare message, without the "recorded locally" lead-in that a rejected record gets.
TEST(WorkNew, EmptyPushRejectedGivesTheRejectionAsWarning) {
  Fixture fx;
  use_client(fx.ctx(), [](const client::SubmitChangeset&) -> client::Result<client::ChangesetInfo> {
    return std::unexpected(client::Error::user("title is too long"));
  });
  NewOptions o;
  o.title = "t";
  o.empty = true;
  auto out = TROV_OK(new_changeset(fx.ctx(), o));
  EXPECT_FALSE(out.recorded.queued);
  EXPECT_EQ(out.recorded.warning, "title is too long");
  EXPECT_TRUE(out.record.dirty);
}

// A leading "personal" or "private" stands for the user's own namespace, so it can be resolved
// only when the server's config entry names a user; signed out, it fails with a hint to log in.
// Other namespaces pass through as they are.
TEST(WorkNew, NamespaceRules) {
  Fixture fx;
  auto signed_out = resolve_namespace(fx.ctx(), Fixture::kServer, "personal/design");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().user_error()->message, std::string("not logged in to ") + Fixture::kServer);
  EXPECT_EQ(signed_out.error().user_error()->hint, std::string("run `trov login ") + Fixture::kServer + "`");
  // The user name of this entry is what the answers below are built from: "personal" gives "~ann"
  // and "private/design" gives "~ann/design".
  fx.ctx().config.servers[Fixture::kServer] = ctx::ServerEntry{"ann", std::nullopt, "file"};
  EXPECT_EQ(TROV_OK(resolve_namespace(fx.ctx(), Fixture::kServer, "personal")), "~ann");
  EXPECT_EQ(TROV_OK(resolve_namespace(fx.ctx(), Fixture::kServer, "private/design")), "~ann/design");
  EXPECT_EQ(TROV_OK(resolve_namespace(fx.ctx(), Fixture::kServer, "team/x")), "team/x");
  // An absolute path is what a shell makes of an unquoted leading ~, so it is refused with that
  // explanation instead of being taken as a namespace.
  auto bad = resolve_namespace(fx.ctx(), Fixture::kServer, "/home/ann/design");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().user_error()->message,
            "namespace \"/home/ann/design\" looks like a path: the shell expanded a leading ~");
}

// The fixture starts without a changeset, so a record has nowhere to put edits and fails before it
// matters whether there are any.
TEST(WorkRecord, NeedsACurrentChangeset) {
  Fixture fx({{"a.txt", "one\n"}});
  auto r = record(fx.ctx(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "no current changeset");
}

TEST(WorkRecord, PushSuccessStoresTheVersionAndClearsNote) {
  Fixture fx({{"a.txt", "one\n"}});
  // Made before the client is installed, so the server has not heard of this changeset: the push
  // below has no parent version, and the answer works out to 0 + 1 = 1.
  Uuid id = start(fx, "t", true);
  use_client(fx.ctx(), [](const client::SubmitChangeset& b) -> client::Result<client::ChangesetInfo> {
    client::ChangesetInfo info;
    info.version = b.parent_version.value_or(0) + 1;
    info.state = "active";
    return info;
  });
  fx.write("a.txt", "two\n");
  // The note belongs to the version being pushed, so an accepted push empties it in the row. A
  // push that does not get through keeps it for the next one.
  RecordArgs args;
  args.note = "  why  ";
  auto out = TROV_OK(record(fx.ctx(), args));
  EXPECT_EQ(out.report.version, 1u);
  EXPECT_FALSE(out.report.queued);
  EXPECT_FALSE(out.record.dirty);
  EXPECT_EQ(out.record.server_version, 1u);
  EXPECT_EQ(out.record.state, "active");
  EXPECT_TRUE(out.record.note.empty());
  EXPECT_EQ(out.record.id, id);
}

// A new title with no edits sends the changeset whole: its changes as
// recorded, though this record read none of them.
TEST(WorkRecord, ANewTitleWithNothingToRecordPushesTheChangesetWhole) {
  Fixture fx({{"a.txt", "one\n"}});
  start(fx, "t", true);
  fx.write("a.txt", "two\n");
  fx.write("b.txt", "new\n");
  // Recorded offline, so both changes are in the row but not on the server when the title changes.
  auto first = TROV_OK(record(fx.ctx(), RecordArgs{}));
  ASSERT_TRUE(first.report.queued);
  ASSERT_EQ(first.record.changes.size(), 2u);
  // Shared, because the callback is copied for each connection and the test has to see what the
  // copy was sent.
  auto sent = std::make_shared<std::vector<FileChange>>();
  use_client(fx.ctx(), [sent](const client::SubmitChangeset& b) -> client::Result<client::ChangesetInfo> {
    *sent = b.changes;
    client::ChangesetInfo info;
    info.version = b.parent_version.value_or(0) + 1;
    info.state = "active";
    return info;
  });
  RecordArgs args;
  args.title = "renamed";
  auto out = TROV_OK(record(fx.ctx(), args));
  // This is the first push to get through, so it has no parent version and comes back as version
  // 1.
  EXPECT_EQ(out.report.version, 1u);
  EXPECT_EQ(*sent, first.record.changes);
  EXPECT_EQ(out.record.changes, first.record.changes);
  EXPECT_EQ(out.record.title, "renamed");
}

// A push that the user did not mark draft or ready says nothing of it, so
// that the flag the server holds stays.
TEST(WorkRecord, APushSendsTheDraftFlagOnlyWhenTheUserSetIt) {
  // Two edits give two pushes, and only the second one's flag is checked: the first carries a
  // changeset the server has not seen yet. After that an unset flag must stay unset.
  Fixture fx({{"a.txt", "one\n"}});
  start(fx, "t", true);
  auto drafts = std::make_shared<std::vector<std::optional<bool>>>();
  use_client(fx.ctx(), [drafts](const client::SubmitChangeset& b) -> client::Result<client::ChangesetInfo> {
    drafts->push_back(b.draft);
    client::ChangesetInfo info;
    info.version = b.parent_version.value_or(0) + 1;
    info.state = "active";
    return info;
  });
  for (const char* text : {"two\n", "three\n"}) {
    fx.write("a.txt", text);
    TROV_OK(record(fx.ctx(), RecordArgs{}));
  }
  ASSERT_EQ(drafts->size(), 2u);
  EXPECT_FALSE((*drafts)[1].has_value());
  // An unset flag leaves the key out of the JSON altogether, rather than sending it as null.
  EXPECT_EQ(json::to_json(api::SubmitChangeset{}).find("draft"), std::string::npos);
}

// A note alone is enough to make a record go ahead: no file is edited here, yet the result is
// queued. Until a push gets through, notes pile up in the row with a blank line between them, so
// that the later one does not replace the earlier.
TEST(WorkRecord, OfflineNotesAccumulate) {
  Fixture fx({{"a.txt", "one\n"}});
  start(fx, "t", true);
  RecordArgs args;
  args.note = "first";
  TROV_OK(record(fx.ctx(), args));
  args.note = "second";
  auto out = TROV_OK(record(fx.ctx(), args));
  EXPECT_TRUE(out.report.queued);
  EXPECT_EQ(out.record.note, "first\n\nsecond");
}

// A record of the only applied changeset keeps what the applied set
// composes to for the next status and diff, once the record is in place.
TEST(WorkRecord, ARecordOfTheOnlyChangesetKeepsItsComposition) {
  Fixture fx({{"a.txt", "one\n"}});
  start(fx, "t", true);
  const auto kept = fx.root() / ".trov" / "expected";
  for (const char* text : {"two\n", "three\n"}) {
    SCOPED_TRACE(text);
    // Removed on every round, so that finding it afterwards shows that this record wrote it and
    // not the one before.
    std::filesystem::remove(kept);
    fx.write("a.txt", text);
    // Missing from the base: the first round adds the file and the second edits it, so the kept
    // composition has to follow both kinds of change.
    fx.write("b.txt", text);
    TROV_OK(record(fx.ctx(), RecordArgs{}));
    EXPECT_TRUE(std::filesystem::exists(kept));
    // Status runs with the kept composition in place; one that did not match the new record would
    // show up here as unrecorded edits.
    EXPECT_TRUE(TROV_OK(status::status(fx.ctx())).unrecorded.empty());
  }
}

// A push answered with the code "diverged" still leaves the edits recorded locally. The server
// version from the error's detail, 4, is stored in the row, and from then on the row itself stops
// further pushes until it is resolved.
TEST(WorkRecord, DivergedAnswerAndDivergedRecord) {
  Fixture fx({{"a.txt", "one\n"}});
  Uuid id = start(fx, "t", true);
  // Captured by reference, so the count carries on over separate connections.
  int pushes = 0;
  use_client(fx.ctx(), [&](const client::SubmitChangeset&) -> client::Result<client::ChangesetInfo> {
    ++pushes;
    client::UserError u;
    u.code = "diverged";
    u.message = "the server has version 4";
    json::Value d = json::Value::object();
    d.set("server_version", uint64_t{4});
    d.set("your_parent", uint64_t{2});
    u.detail = d;
    return std::unexpected(client::Error(u));
  });
  fx.write("a.txt", "two\n");
  auto out = TROV_OK(record(fx.ctx(), {}));
  std::string s = local::short_id(id);
  EXPECT_EQ(out.report.warning,
            "the server has version 4. Resolve with `trov resolve " + s + " --merge` (or `--mine` / `--theirs`)");
  EXPECT_EQ(out.record.diverged, 4u);
  // No file was edited since, and still the warning comes back, now from the stored mark and not
  // from the server. The push count staying at 1 shows that the server was not asked again.
  out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(out.report.warning, "`" + s + "` has diverged from the server; resolve with `trov resolve " + s +
                                    " --merge` (or `--mine` / `--theirs`)");
  auto st = TROV_OK(status::status(fx.ctx()));
  EXPECT_EQ(st.applied[0].sync, "diverged");
  ASSERT_EQ(st.conflicted.size(), 1u);
  // The checks below go by position: the merge comes first, and taking the server's version is the
  // third option.
  EXPECT_EQ(st.conflicted[0].options.size(), 5u);
  EXPECT_EQ(st.conflicted[0].options[0].command, "trov resolve " + s + " --merge");
  EXPECT_EQ(st.conflicted[0].options[2].does, "takes the server's v4 and drops your unsynced edits");
}

// Any code other than "diverged" leaves the edits recorded and the row dirty, so they still wait
// for a push that is accepted. The warning says that the local part succeeded before it gives the
// server's reason.
TEST(WorkRecord, OtherRejectionIsAWarning) {
  Fixture fx({{"a.txt", "one\n"}});
  start(fx, "t", true);
  use_client(fx.ctx(), [](const client::SubmitChangeset&) -> client::Result<client::ChangesetInfo> {
    return std::unexpected(client::Error::user("forbidden"));
  });
  fx.write("a.txt", "two\n");
  auto out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(out.report.warning, "recorded locally, but the server rejected it: forbidden");
  EXPECT_TRUE(out.record.dirty);
}

// A change of the executable bit alone is a change with a kind of its own, and the report is in
// path order.
TEST(WorkRecord, KindsModeDeleteAndEditBack) {
  Fixture fx({{"a.txt", "one\n"}, {"b.txt", "two\n"}, {"run.sh", "echo\n"}});
  start(fx, "t", true);
  record_test::set_exec(fx.root() / "run.sh", true);
  std::filesystem::remove(fx.root() / "b.txt");
  fx.write("a.txt", "edited\n");
  auto out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(kinds(out.report), (std::vector<std::string>{"a.txt:modified", "b.txt:deleted", "run.sh:mode"}));
  // Edited back to the base: dropped from the changes.
  fx.write("a.txt", "one\n");
  // The report lists the changeset as it stands after the record, so b.txt and run.sh appear again
  // although only a.txt was touched in between.
  out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(kinds(out.report), (std::vector<std::string>{"b.txt:deleted", "run.sh:mode"}));
}

// A rename is kept as two changes, the old path deleted and the new one added, and only the report
// folds them into one entry under both names.
TEST(WorkRecord, RenameReportedOnce) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\n";
  Fixture fx({{"old.txt", text}});
  start(fx, "t", true);
  std::filesystem::rename(fx.root() / "old.txt", fx.root() / "new.txt");
  auto out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(kinds(out.report), (std::vector<std::string>{"old.txt \u2192 new.txt:renamed"}));
  EXPECT_EQ(out.record.changes.size(), 2u);
}

// The count is what this record changed, not the size of the changeset.
TEST(WorkRecord, CountsTheFilesThisRecordChanged) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\n";
  Fixture fx({{"a.txt", "one\n"}, {"b.txt", "two\n"}, {"old.txt", text}});
  fx.write("a.txt", "edited\n");
  fx.write("c.txt", "new\n");
  NewOptions o;
  o.title = "t";
  // b.txt and old.txt are part of the base but untouched, so only the edit and the addition count.
  EXPECT_EQ(TROV_OK(new_changeset(fx.ctx(), o)).recorded.changed, 2u);
  struct Step {
    std::function<void()> edit;
    size_t changed;
    size_t files;
  };
  // `changed` counts what one record altered, while `files` lists the whole changeset after it, or
  // nothing when there was nothing to record. The changeset starts with a.txt and c.txt: editing
  // a.txt again gives 1 and 2, putting it back leaves c.txt alone and gives 1 and 1, the rename
  // joins c.txt and gives 1 and 2, and undoing the rename gives 1 and 1.
  const Step steps[] = {
      {[] {}, 0, 0},                                      // nothing new: nothing recorded, nothing listed
      {[&] { fx.write("a.txt", "again\n"); }, 1, 2},      // a file of the changeset edited again
      {[&] { fx.write("a.txt", "one\n"); }, 1, 1},        // edited back: it leaves the changeset
      {[&] { std::filesystem::rename(fx.root() / "old.txt", fx.root() / "new.txt"); }, 1, 2},  // a rename, once
      {[] {}, 0, 0},
      {[&] { std::filesystem::rename(fx.root() / "new.txt", fx.root() / "old.txt"); }, 1, 1},  // and back
  };
  // Each step builds on the worktree and the changeset the one before it left, so the order of the
  // table matters and the first failure is the one to look at.
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].edit();
    auto out = TROV_OK(record(fx.ctx(), {}));
    EXPECT_EQ(out.report.changed, steps[i].changed) << "step " << i;
    EXPECT_EQ(out.report.files.size(), steps[i].files) << "step " << i;
  }
}

// A long report is made in parts: every change in path order, the rename
// once (at its new path, its deleted source left out) however far the two
// lie apart.
TEST(WorkRecord, ALongReportListsEveryChangeInPathOrder) {
  std::map<std::string, std::string> files;
  auto name = [](int i) { return fmt::format("f{:04}.txt", i); };
  for (int i = 0; i < 1300; ++i) files[name(i)] = fmt::format("file {}\n", i);
  Fixture fx(files);
  start(fx, "t", true);
  std::vector<std::string> want;
  for (int i = 0; i < 1300; ++i) {
    // The file is left out of the edits, so its content still equals the base when it is moved.
    if (i == 700) continue;  // renamed below
    if (i == 1200) {
      std::filesystem::remove(fx.root() / name(i));
      want.push_back(name(i) + ":deleted");
      continue;
    }
    fx.write(name(i), fmt::format("edited {}\n", i));
    want.push_back(name(i) + ":modified");
  }
  // "z.txt" sorts after all the "f" names, so the rename is the last entry, about 600 places away
  // from its deleted source.
  std::filesystem::rename(fx.root() / name(700), fx.root() / "z.txt");
  want.push_back(name(700) + " \u2192 z.txt:renamed");
  auto out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(kinds(out.report), want);
  // 1298 edits, one deletion and the rename counted once make 1300, although the changeset holds
  // both halves of the rename.
  EXPECT_EQ(out.report.changed, want.size());
}

// A selection can name a directory, which takes what lies below it, or a single file. The second
// report lists src/a.txt too, because the first record already put it into the changeset. A path
// that leads out of the worktree fails the record, and the message gives it as it was typed.
TEST(WorkRecord, PathSelectionLeavesOtherChanges) {
  Fixture fx({{"src/a.txt", "a\n"}, {"doc/b.txt", "b\n"}});
  start(fx, "t", true);
  fx.write("src/a.txt", "a2\n");
  fx.write("doc/b.txt", "b2\n");
  RecordArgs args;
  args.paths = {"src"};
  auto out = TROV_OK(record(fx.ctx(), args));
  EXPECT_EQ(kinds(out.report), (std::vector<std::string>{"src/a.txt:modified"}));
  args.paths = {"doc/b.txt"};
  out = TROV_OK(record(fx.ctx(), args));
  EXPECT_EQ(kinds(out.report), (std::vector<std::string>{"doc/b.txt:modified", "src/a.txt:modified"}));
  args.paths = {"../elsewhere"};
  auto bad = record(fx.ctx(), args);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().user_error()->message, "../elsewhere is outside the worktree");
}

// The refused record leaves the edit unrecorded: had it gone in, the forced record would find
// nothing new and list no files. With `force` the marked text is recorded as it stands.
TEST(WorkRecord, ConflictMarkersNeedForce) {
  Fixture fx({{"a.txt", "one\n"}});
  start(fx, "t", true);
  fx.write("a.txt", "<<<<<<< mine\nx\n=======\ny\n>>>>>>> theirs\n");
  auto r = record(fx.ctx(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "`a.txt` still has conflict markers");
  RecordArgs args;
  args.force = true;
  auto out = TROV_OK(record(fx.ctx(), args));
  EXPECT_EQ(out.report.files.size(), 1u);
}

// With two changesets on one file, a record has to take the other one's edits out of the
// worktree's text before it stores its own. That works while the edits lie apart and is refused
// when they meet.
TEST(WorkRecord, TwoChangesetsSeparateEditsThreeWay) {
  std::string text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  Fixture fx({{"f.txt", text}});
  Uuid first = start(fx, "first", true);
  fx.write("f.txt", "1\n2 first\n3\n4\n5\n6\n7\n8\n9\n10\n");
  TROV_OK(record(fx.ctx(), {}));
  // Becomes the current changeset, so the records below that name no id go into it.
  Uuid second = start(fx, "second", true);
  // An edit far from the first changeset's: recorded into the second.
  fx.write("f.txt", "1\n2 first\n3\n4\n5\n6\n7\n8\n9 second\n10\n");
  auto out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(kinds(out.report), (std::vector<std::string>{"f.txt:modified"}));
  auto s = fx.store();
  auto rec = *fx.record_of(second);
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(*s.get_blob(rec.changes[0].new_->blob), "1\n2\n3\n4\n5\n6\n7\n8\n9 second\n10\n");
  EXPECT_EQ(fx.record_of(first)->changes.size(), 1u);
  // An edit on the first changeset's line overlaps.
  fx.write("f.txt", "1\n2 both\n3\n4\n5\n6\n7\n8\n9 second\n10\n");
  auto bad = record(fx.ctx(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().user_error()->message, "your edits to `f.txt` overlap changes from another applied changeset");
  // Recorded into the first instead, by -c with a prefix.
  RecordArgs args;
  // Six characters of the short id are enough to pick the changeset, and it need not be the
  // current one.
  args.id = local::short_id(first).substr(0, 6);
  out = TROV_OK(record(fx.ctx(), args));
  // The other way round, "9 second" is taken out here because it belongs to the second changeset,
  // while the line that overlapped before is simply a further edit of the first one's own.
  EXPECT_EQ(*s.get_blob(fx.record_of(first)->changes[0].new_->blob), "1\n2 both\n3\n4\n5\n6\n7\n8\n9\n10\n");
}

// A tree of many files is worked out in runs: the changes come out in path
// order with the three-way separations in their places, in every run, and
// a separation that leaves the file as the base has it gives no change.
TEST(WorkRecord, ManyFilesGiveEveryChangeInPathOrderWithTheThreeWaySeparationsInPlace) {
  const std::string text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const std::string firsts = "1\n2 first\n3\n4\n5\n6\n7\n8\n9\n10\n";
  std::map<std::string, std::string> files;
  auto name = [](int i) { return fmt::format("d{}/f{:05}.txt", i % 3, i); };
  // Every 500th file from 7 on gets the ten-line text that can be separated three-way: 7, 507 and
  // so on up to 8507, which makes 18 files. The others have one line.
  for (int i = 0; i < 9000; ++i) files[name(i)] = i % 500 == 7 ? text : fmt::format("file {}\n", i);
  Fixture fx(files);
  Uuid first = start(fx, "first", true);
  for (int i = 7; i < 9000; i += 500) fx.write(name(i), firsts);
  TROV_OK(record(fx.ctx(), {}));
  Uuid second = start(fx, "second", true);
  // Edits far from the first changeset's (separated three-way) and files
  // left as the first has them (nothing of the second's), beside plain
  // edits, a deletion and a new file.
  std::map<std::string, std::string> expect;  // path -> the second's new content ("" when deleted)
  // A step of 1000 takes in 9 of those 18 files. The other 9 stay as the first changeset left them
  // and must give the second one no change.
  for (int i = 7; i < 9000; i += 1000) {
    fx.write(name(i), "1\n2 first\n3\n4\n5\n6\n7\n8\n9 second\n10\n");
    expect[name(i)] = "1\n2\n3\n4\n5\n6\n7\n8\n9 second\n10\n";
  }
  for (int i = 300; i < 9000; i += 1000) {
    fx.write(name(i), "edited\n");
    expect[name(i)] = "edited\n";
  }
  std::filesystem::remove(fx.root() / name(4321));
  expect[name(4321)] = "";
  fx.write("d1/new.txt", "new\n");
  expect["d1/new.txt"] = "new\n";
  TROV_OK(record(fx.ctx(), {}));

  auto s = fx.store();
  auto rec = *fx.record_of(second);
  // 9 separated files, 9 plain edits, one deletion and one new file make 20.
  ASSERT_EQ(rec.changes.size(), expect.size());
  // The map iterates in path order, so walking it beside the changes checks their order as well as
  // their content.
  auto want = expect.begin();
  for (const FileChange& c : rec.changes) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(c.path, want->first);
    if (want->second.empty()) {
      EXPECT_FALSE(c.new_);
    } else {
      ASSERT_TRUE(c.new_);
      EXPECT_EQ(*s.get_blob(c.new_->blob), want->second);
    }
    ++want;
  }
  EXPECT_EQ(fx.record_of(first)->changes.size(), 18u);
}

// Each case writes an altered row straight into the store and mends the one before it, so that
// only the check under test can refuse the record.
TEST(WorkRecord, ChecksBeforeRecording) {
  Fixture fx({{"a.txt", "one\n"}});
  Uuid id = start(fx, "t", true);
  auto s = fx.store();
  auto rec = *fx.record_of(id);
  rec.base_seq = 3;
  TROV_OK(local::save_changeset(s, rec));
  auto r = record(fx.ctx(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "changeset `" + local::short_id(id) +
                                                 "` is anchored to seq 3 but this worktree is at seq 0");
  rec.base_seq = 0;
  rec.state = "landed";
  TROV_OK(local::save_changeset(s, rec));
  r = record(fx.ctx(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "changeset `" + local::short_id(id) + "` already landed");
  rec.state = "active";
  // The row now holds a change that the worktree's applied set lacks, as it would if another
  // worktree had saved it. The lists differing is enough for the refusal; the test stores no
  // content for "x".
  rec.changes.push_back(FileChange{"x", std::nullopt, FileRef{hash::blob_id("x"), false, false, std::nullopt}, {}, {}});
  TROV_OK(local::save_changeset(s, rec));
  r = record(fx.ctx(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message,
            "changeset `" + local::short_id(id) +
                "` changed since this worktree last synced (another worktree or client updated it)");
}

// Once the state carries a history entry, the worktree stands at an earlier revision, and the
// messages give its base_seq as "@5". Recording and starting a changeset are both refused, each in
// its own words.
TEST(WorkRecord, HistoryGuard) {
  Fixture fx({{"a.txt", "one\n"}});
  start(fx, "t", true);
  {
    auto wt = fx.load();
    wt.state.base_seq = 5;
    wt.state.history = worktree::History{};
    TROV_OK(worktree::save(wt));
  }
  auto r = record(fx.ctx(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message,
            "this worktree is looking at @5, not the tip, so it cannot record edits");
  NewOptions o;
  o.title = "x";
  auto n = new_changeset(fx.ctx(), o);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().user_error()->message,
            "this worktree is looking at @5, not the tip, so it cannot start a changeset");
}

}  // namespace
}  // namespace trov::record

namespace trov::record {
namespace {

TEST(WorkNewAfter, AppliedPrerequisiteAndMainlineRefused) {
  Fixture fx({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  Uuid first = start(fx, "first", true);
  fx.write("a.txt", "a first\n");
  TROV_OK(record(fx.ctx(), {}));
  NewOptions o;
  o.title = "second";
  // Building on a changeset that is already applied only links the two, so `applied_after` stays
  // false.
  o.after = local::short_id(first);
  auto out = TROV_OK(new_changeset(fx.ctx(), o));
  EXPECT_FALSE(out.applied_after);
  EXPECT_EQ(out.record.after, first);
  // The stacked changeset records only its own edits.
  fx.write("b.txt", "b second\n");
  // The same line the first changeset edited. Between unrelated changesets this would overlap, but
  // a stacked one has its prerequisite's result as its base, so it is an ordinary edit.
  fx.write("a.txt", "a first, again\n");
  auto rec = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(kinds(rec.report), (std::vector<std::string>{"a.txt:modified", "b.txt:modified"}));
  auto s = fx.store();
  // The base worked out here has the first changeset's own change in it, which is why the second's
  // old content is "a first" and not the mainline's "a".
  auto base = TROV_OK(changeset_base(fx.load(), s, first));
  EXPECT_EQ(*s.get_blob(base.at("a.txt").blob), "a first\n");
  EXPECT_EQ(rec.record.changes[0].old->blob, hash::blob_id("a first\n"));

  o.after = "@12";
  auto bad = new_changeset(fx.ctx(), o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().user_error()->message, "@12 is a mainline revision; this command needs a changeset");
  // Still the two from before: the bad `after` is refused before a changeset is made or applied.
  EXPECT_EQ(fx.load().state.applied.size(), 2u);
}

}  // namespace
}  // namespace trov::record

namespace trov::record {
namespace {

TEST(WorkRecord, AddedThenDeletedLeavesNothingAndRecordingAgainRepushes) {
  Fixture fx({{"a.txt", "a\n"}});
  start(fx, "t", true);
  fx.write("new.txt", "n\n");
  auto out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_EQ(kinds(out.report), (std::vector<std::string>{"new.txt:added"}));
  // Nothing new: nothing is recorded or sent; the version waiting for the
  // server stays for the next sync.
  auto changes_before = out.record.changes;
  // `queued` speaks of this record only. The row stays dirty from the record before, yet nothing
  // was sent, so there is neither a queued push nor a version.
  out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_TRUE(out.report.files.empty());
  EXPECT_EQ(out.record.changes, changes_before);
  EXPECT_FALSE(out.report.queued);
  EXPECT_FALSE(out.report.version);
  EXPECT_TRUE(out.record.dirty);
  std::filesystem::remove(fx.root() / "new.txt");
  // The base has no new.txt, so deleting it takes the addition out of the changeset and leaves no
  // deletion behind.
  out = TROV_OK(record(fx.ctx(), {}));
  EXPECT_TRUE(out.report.files.empty());
  EXPECT_TRUE(out.record.changes.empty());
}

}  // namespace
}  // namespace trov::record

namespace trov::record {
namespace {

// changeset_base follows the `after` links in the store and takes each changeset's files from the
// applied set in memory. Both have to be filled in here; the worktree itself is not saved.
TEST(WorkRecordBase, AfterChainCutAt65AndStoppedByARepeat) {
  Fixture fx;
  auto s = fx.store();
  auto wt = fx.load();
  std::vector<Uuid> ids;
  for (int i = 0; i < 70; ++i) {
    local::LocalChangeset rec;
    rec.id = Uuid::new_v4();
    rec.state = "active";
    if (!ids.empty()) rec.after = ids.back();
    TROV_OK(local::save_changeset(s, rec));
    ids.push_back(rec.id);
    wt.state.applied.push_back(rec.id);
    std::string path = "f" + std::to_string(i);
    // One file of its own for each changeset, so the size of the base tells how many changesets
    // the walk went through.
    wt.applied[rec.id] = {FileChange{path, std::nullopt, FileRef{hash::blob_id(path), false, false, std::nullopt}, {}, {}}};
  }
  auto base = TROV_OK(changeset_base(wt, s, ids.back()));
  // The last changeset and 64 before it: f69 down to f5 are in, and f4 is the first one cut off.
  EXPECT_EQ(base.size(), 65u);
  EXPECT_EQ(base.count("f69"), 1u);
  EXPECT_EQ(base.count("f4"), 0u);
  EXPECT_EQ(base.count("f5"), 1u);
  // A cycle: the first one built on the last.
  auto first = *fx.record_of(ids.front());
  first.after = ids[2];
  TROV_OK(local::save_changeset(s, first));
  // The walk goes from 2 to 1 to 0, and the link from 0 leads back to 2, which it has already
  // visited, so it ends with three files.
  base = TROV_OK(changeset_base(wt, s, ids[2]));
  EXPECT_EQ(base.size(), 3u);
}

}  // namespace
}  // namespace trov::record

namespace trov::record {
namespace {

// Counts the rows of the objects table; the same count before and after a record shows that it
// stored no new object.
int64_t object_count(local::LocalStore& s) {
  auto st = s.conn().prepare("SELECT count(*) FROM objects");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->step());
  return st->column_int(0);
}

// What recording from scratch gives for a change: its graph built again
// from its earlier history (the ops it carries).
FileChange rebuilt(const local::LocalStore& s, const FileChange& c) {
  std::vector<FileChange> one{c};
  // The graph id is dropped from a copy so that it has to be worked out again; if it comes out the
  // same, the whole change compares equal. A deletion has no new side and passes through as it is.
  if (one[0].new_) one[0].new_->graph.reset();
  auto r = changeset::record_graphs(s, one);
  EXPECT_TRUE(r) << r.error().display();
  return one[0];
}

// Starts a changeset over enough files to be recorded on several threads,
// a binary one among them.
NewOutcome start_many(Fixture& fx) {
  for (int i = 0; i < 150; ++i) fx.write(fmt::format("d{}/f{}.txt", i % 7, i), fmt::format("file {}\nline two\n", i));
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  fx.write("blob.bin", std::string("\0\x01\x02 binary\n", 11));
  NewOptions o;
  o.title = "all";
  return TROV_OK(new_changeset(fx.ctx(), o));
}

TEST(WorkRecordCost, AFirstRecordOnAllCoresGivesWhatRecordingFileByFileGives) {
  Fixture fx;
  auto out = start_many(fx);
  ASSERT_EQ(out.record.changes.size(), 151u);
  auto s = fx.store();
  for (const FileChange& c : out.record.changes) {
    ASSERT_TRUE(c.new_ && c.new_->graph) << c.path;
    // Each change has to equal the one built alone, so neither the threads nor the order in which
    // they finish may show in the result.
    EXPECT_EQ(rebuilt(s, c), c) << c.path;
    EXPECT_EQ(*s.get_blob(c.new_->blob), fx.read(c.path)) << c.path;
  }
}

// More files than one batch of graphs: every batch is written, and each
// file's graph is the one recording it alone gives.
TEST(WorkRecordCost, AFirstRecordOfSeveralBatchesStoresEveryGraph) {
  Fixture fx;
  // 100 files to a directory, d0 to d40.
  for (int i = 0; i < 4100; ++i) fx.write(fmt::format("d{}/f{}.txt", i / 100, i), fmt::format("file {}\n", i));
  NewOptions o;
  o.title = "all";
  auto out = TROV_OK(new_changeset(fx.ctx(), o));
  ASSERT_EQ(out.record.changes.size(), 4100u);
  auto s = fx.store();
  for (size_t i = 0; i < out.record.changes.size(); ++i) {
    const FileChange& c = out.record.changes[i];
    ASSERT_TRUE(c.new_ && c.new_->graph) << c.path;
    ASSERT_TRUE(s.get_graph(*c.new_->graph)) << c.path;
    // That the graph is stored is checked for every file, but the rebuild only for every 400th and
    // the last, which makes 12 of the 4100.
    if (i % 400 == 0 || i + 1 == out.record.changes.size()) {
      EXPECT_EQ(rebuilt(s, c), c) << c.path;
    }
  }
}

// Over many files the first one in path order that still has conflict
// markers is named, and nothing is recorded; the same files once resolved
// go in whole.
TEST(WorkRecordCost, AFirstRecordOfManyFilesStopsAtTheFirstWithConflictMarkers) {
  Fixture fx;
  const std::string marked = "<<<<<<< mine\nx\n=======\ny\n>>>>>>> theirs\n";
  for (int i = 0; i < 150; ++i) fx.write(fmt::format("d{}/f{}.txt", i % 7, i), fmt::format("file {}\n", i));
  // Written first and lower in number, but "d2/f100.txt" comes first by path, so naming that one
  // shows that path order decides. Both overwrite files from the loop, so the total stays at 150.
  fx.write("d5/f33.txt", marked);
  fx.write("d2/f100.txt", marked);
  NewOptions o;
  o.title = "all";
  auto r = new_changeset(fx.ctx(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_error()->message, "`d2/f100.txt` still has conflict markers");
  {
    auto s = fx.store();
    // The failure came out of new_changeset, so not even an empty changeset may be left in the
    // store.
    EXPECT_TRUE(TROV_OK(local::list_changesets(s)).empty());
  }
  fx.write("d5/f33.txt", "resolved\n");
  fx.write("d2/f100.txt", "resolved\n");
  auto out = TROV_OK(new_changeset(fx.ctx(), o));
  EXPECT_EQ(out.record.changes.size(), 150u);
}

TEST(WorkRecordCost, NothingChangedRecordsNothingAndAnEditTouchesOnlyItsFile) {
  Fixture fx;
  auto first = start_many(fx);
  int64_t objects = 0;
  {
    auto s = fx.store();
    objects = object_count(s);
  }
  const std::string applied_before = fx.read(".trov/applied.json");

  int changes_announced = 0;
  RecordArgs args;
  // Called when a record is about to change something, so the count stays at 0 for a record that
  // finds nothing and goes to 1 for the edit.
  args.before_change = [&] { ++changes_announced; };
  auto same = TROV_OK(record(fx.ctx(), args));
  EXPECT_TRUE(same.report.files.empty());
  EXPECT_FALSE(same.report.version);
  EXPECT_EQ(changes_announced, 0);
  EXPECT_EQ(same.record.changes, first.record.changes);
  // An unchanged timestamp, like applied.json being the same text, shows that the record left the
  // stored state alone and did not write equal values again.
  EXPECT_EQ(same.record.updated_at, first.record.updated_at);
  EXPECT_EQ(fx.read(".trov/applied.json"), applied_before);
  {
    auto s = fx.store();
    EXPECT_EQ(object_count(s), objects);
  }

  fx.write("d3/f10.txt", "file 10\nline two, edited\n");
  auto edited = TROV_OK(record(fx.ctx(), args));
  EXPECT_EQ(changes_announced, 1);
  EXPECT_EQ(kinds(edited.report).size(), 151u);  // the changeset's files, as recorded now
  ASSERT_EQ(edited.record.changes.size(), first.record.changes.size());
  auto s = fx.store();
  // Comparing by index works because both lists are in path order and the edit neither adds nor
  // removes a file.
  for (size_t i = 0; i < edited.record.changes.size(); ++i) {
    const FileChange& now = edited.record.changes[i];
    if (now.path == "d3/f10.txt") {
      EXPECT_NE(now, first.record.changes[i]);
      EXPECT_EQ(*s.get_blob(now.new_->blob), "file 10\nline two, edited\n");
      continue;
    }
    // Taken over as they were, and what rebuilding them would give.
    EXPECT_EQ(now, first.record.changes[i]) << now.path;
    EXPECT_EQ(rebuilt(s, now), now) << now.path;
  }
  // Nothing is left unrecorded.
  auto diff = TROV_OK(diff::unrecorded(fx.ctx(), {}));
  EXPECT_TRUE(diff.files.empty());
}

}  // namespace
}  // namespace trov::record

namespace trov::record {
namespace {

// A record of every path carries the changes that still hold over whole and
// works out only the others; a record of a selection that holds every path
// works every path out. Both give the same record at each step, over enough
// files for several runs of the walk.
TEST(WorkRecordCost, CarryingChangesOverGivesWhatWorkingEveryPathOutGives) {
  const std::map<std::string, std::string> base{{"a/base0.txt", "zero\n"}, {"a/base1.txt", "one\n"},
                                                {"b/base2.txt", "two\n"}};
  Fixture carried(base), whole(base);
  const RecordArgs every;
  RecordArgs selecting;
  // All the files lie under a or b, so this selects every path while still taking the route of a
  // selection.
  selecting.paths = {"a", "b"};
  auto both = [&](const std::function<void(Fixture&)>& edit) {
    edit(carried);
    edit(whole);
  };
  both([](Fixture& fx) {
    for (int i = 0; i < 5000; ++i)
      fx.write(fmt::format("{}/d{}/f{}.txt", i % 2 ? "a" : "b", i % 5, i), fmt::format("file {}\n", i));
    fx.write("a/blob.bin", std::string("\0\x01 binary\n", 10));
    fx.write("a/base0.txt", "zero, edited\n");
    // Opened empty after the files are written, so that they all wait for the first compared
    // record.
    start(fx, "t", true);
  });
  // The changes of the last record that went through; a change not found in it is one the current
  // record made.
  std::vector<FileChange> last;
  // Records in both fixtures and compares the outcomes. Two failures count as agreement when their
  // messages match, and then `last` is left as it was, so the next step is measured against the
  // last record that succeeded.
  auto same_record = [&](const std::string& step) {
    auto a = record(carried.ctx(), every);
    auto b = record(whole.ctx(), selecting);
    ASSERT_EQ(a.has_value(), b.has_value()) << step;
    if (!a) {
      EXPECT_EQ(a.error().display(), b.error().display()) << step;
      return;
    }
    EXPECT_EQ(a->record.changes, b->record.changes) << step;
    EXPECT_EQ(a->record.conflicts, b->record.conflicts) << step;
    EXPECT_EQ(kinds(a->report), kinds(b->report)) << step;
    EXPECT_EQ(a->report.changed, b->report.changed) << step;
    EXPECT_EQ(a->report.version.has_value(), b->report.version.has_value()) << step;
    EXPECT_TRUE(TROV_OK(diff::unrecorded(carried.ctx(), {})).files.empty()) << step;
    // What this record changed is in the store.
    auto s = carried.store();
    for (const FileChange& c : a->record.changes)
      if (c.new_ && std::find(last.begin(), last.end(), c) == last.end())
        EXPECT_TRUE(TROV_OK(s.get_raw(c.new_->blob))) << step << ": " << c.path;
    last = a->record.changes;
  };
  same_record("the first record");
  same_record("nothing changed");
  both([](Fixture& fx) { fx.write("a/d1/f11.txt", "file 11, edited\n"); });
  same_record("one edit");
  both([](Fixture& fx) {
    record_test::set_exec(fx.root() / "b/d2/f12.txt", true);
    fx.write("a/new.txt", "new\n");
    // The target is relative to the link, so it points at the a/new.txt written just above.
    std::filesystem::create_symlink("new.txt", fx.root() / "a/link");
    fx.write("a/blob.bin", std::string("\0\x02 binary\n", 10));
  });
  same_record("a mode, an added file, a link and a binary edit");
  both([](Fixture& fx) {
    std::filesystem::remove(fx.root() / "b/d3/f13.txt");
    // Back to the base's text, so the change carried from the first record no longer holds and has
    // to leave the changeset.
    fx.write("a/base0.txt", "zero\n");
  });
  same_record("an added file deleted and a base file edited back");
  // A deleted base file has to be noted as a deletion, unlike a deleted addition, which just drops
  // out.
  both([](Fixture& fx) { std::filesystem::remove(fx.root() / "a/base1.txt"); });
  same_record("a base file deleted beside the additions");
  // Both records must be refused with the same message. The marked text goes into neither
  // changeset, so the next step starts from the record before it.
  both([](Fixture& fx) { fx.write("a/d4/f14.txt", "<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n"); });
  same_record("conflict markers");
  both([](Fixture& fx) { fx.write("a/d4/f14.txt", "file 14\n"); });
  same_record("the markers gone");
}

}  // namespace
}  // namespace trov::record
