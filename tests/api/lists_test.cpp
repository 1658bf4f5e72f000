// The lists the server builds from loaded rows: landing, reset, unland, ref
// rules, the conflict index, the S3 listing, git import, and the texts of
// lookups that find nothing.

#include <gtest/gtest.h>

#include "server/blobstore/s3_lists.h"
#include "server/db/row_lists.h"
#include "server/git/import_lists.h"
#include "server/ops/land_lists.h"
#include "server/ops/recent_filters.h"

namespace trov {
namespace {

using Strings = std::vector<std::string>;

// Only the last byte is set, so the first eight hex digits are zeros and every short id in the
// expected texts below reads "00000000".
Uuid uid(uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}
// Here the first byte is set, unlike in uid; hashes are told apart by it alone.
Hash hid(uint8_t n) {
  Hash h;
  h.bytes[0] = n;
  return h;
}
FileRef file(uint8_t blob, bool exec = false, std::optional<Hash> graph = std::nullopt) {
  return FileRef{hid(blob), exec, false, graph};
}
// The default version 2 matches the default in att, so an attestation is current unless a test
// asks for another version.
db::ChangesetRow row(uint8_t n, std::string owner = "bob", uint32_t version = 2) {
  db::ChangesetRow r;
  r.id = uid(n);
  r.owner = std::move(owner);
  r.version = version;
  r.title = "t" + std::to_string(n);
  return r;
}
api::Attestation att(std::string kind, std::string user, bool passed = true, uint32_t version = 2,
                     bool signed_ = false) {
  api::Attestation a;
  a.kind = std::move(kind);
  a.user = std::move(user);
  a.passed = passed;
  a.version = version;
  // A signature is marked by `signed_by` being set; the key text itself is just a filler.
  if (signed_) a.signed_by = "SHA256:key";
  return a;
}

TEST(LandLists, AttestationsThatCount) {
  const auto cs = row(1);
  struct Case {
    const char* name;
    api::Attestation a;
    bool signed_rules;
    bool counts;
  } cases[] = {
      {"current and passed", att("approve", "alice"), false, true},
      {"an earlier version", att("approve", "alice", true, 1), false, false},
      {"failed", att("approve", "alice", false), false, false},
      {"unsigned under signed rules", att("approve", "alice"), true, false},
      {"signed under signed rules", att("approve", "alice", true, 2, true), true, true},
  };
  for (const auto& c : cases) {
    api::ProjectRules rules;
    rules.signed_attestations = c.signed_rules;
    // Each case passes a span of one attestation, so the size of the result is 1 when it counts
    // and 0 when it does not.
    EXPECT_EQ(ops::current_attestations(std::span(&c.a, 1), cs, rules).size(), c.counts ? 1u : 0u) << c.name;
  }
}

TEST(LandLists, ApproversAndTheApprovalStillNeeded) {
  const auto cs = row(0xab, "bob");
  // Kinds are compared exactly, so "Approve" and "approved" are not approvals. Alice appears twice
  // to show that the lists of approvers keep repeats, while the need below counts people.
  std::vector<api::Attestation> current = {att("approve", "alice"), att("approve", "alice"), att("approve", "bob"),
                                           att("Approve", "carol"), att("approved", "dave"), att("ci", "erin")};
  EXPECT_EQ(ops::approvers_other_than_owner(current, cs), (std::vector<std::string_view>{"alice", "alice"}));
  EXPECT_EQ(ops::approvers(current), (std::vector<std::string_view>{"alice", "alice", "bob"}));

  api::ProjectRules rules;
  EXPECT_EQ(ops::approval_need(current, cs, rules), std::nullopt);  // no approvals asked for
  rules.approvals = 2;
  // Alice counts once despite two rows and bob not at all, being the owner, so 1 of 2 is reached.
  // One is missing, hence "approval" without a number.
  EXPECT_EQ(ops::approval_need(current, cs, rules),
            (ops::ApprovalNeed{"approval",
                               "1 of 2 approvals from people other than bob (`trov attest approve -c 00000000`)"}));
  // With 3 asked for and 1 present, 2 are missing and the label turns plural. Alice's unsigned
  // rows still count under signed rules: this function changes only its wording, and dropping
  // unsigned rows is the work of current_attestations, which has to run before it.
  rules.approvals = 3;
  rules.signed_attestations = true;
  EXPECT_EQ(ops::approval_need(current, cs, rules),
            (ops::ApprovalNeed{"2 approvals", "1 of 3 signed approvals from people other than bob "
                                              "(`trov attest approve -c 00000000 --sign <key>`)"}));
  rules.approvals = 1;
  EXPECT_EQ(ops::approval_need(current, cs, rules), std::nullopt);
}

TEST(LandLists, EarlierTopicHoldsTheLandBack) {
  const std::vector<Uuid> in_flight = {uid(1), uid(2), uid(3)};
  // Only the second id is missing from the given set, and it is reported in its short form.
  EXPECT_EQ(ops::topic_ids_outside(in_flight, {uid(1), uid(3)}), Strings{"00000000"});
  EXPECT_TRUE(ops::topic_ids_outside(in_flight, {uid(1), uid(2), uid(3)}).empty());
  // The waiting topic comes first, then the one it waits for. The hint names the second, since
  // that is the one to land.
  auto w = ops::topic_wait("ui", "db", 1);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.error, "waiting");
  EXPECT_EQ(w.message, "topic ui lands after topic db, which has 1 changeset(s) in flight");
  EXPECT_EQ(w.hint, "land topic db first (`trov land --topic db`)");
}

TEST(LandLists, IdSetsAndEntries) {
  // The remaining ids come back ascending, not in the order written.
  EXPECT_EQ(ops::ids_not_in({uid(3), uid(1), uid(2)}, {uid(2)}), (std::vector<Uuid>{uid(1), uid(3)}));
  const auto x = uid(1), y = uid(2);
  // x is in both of the first two lists and is reported once for each. y is in the last list, so
  // it is left out.
  EXPECT_EQ(ops::ids_outside({x}, {x, y}, {y}), (Strings{x.to_string(), x.to_string()}));
  std::unordered_map<Uuid, int, UuidHasher> entries = {{uid(1), 10}, {uid(3), 30}};
  const std::vector<Uuid> ids = {uid(3), uid(2), uid(1)};
  // The order follows `ids` and not the map, whose order is unspecified. An id without an entry is
  // skipped, so the result can be shorter than the list and positions do not correspond.
  EXPECT_EQ(ops::entries_for_ids(std::span<const Uuid>(ids), entries), (std::vector<int>{30, 10}));
  const ops::VersionRef refs[] = {{x, 3}};
  EXPECT_EQ(ops::format_version_refs(refs), Strings{x.to_string() + ":3"});
  const db::ChangesetRow landed[] = {row(7, "carol")};
  EXPECT_EQ(ops::landed_refs(landed), (std::vector<records::LandedRef>{{uid(7), "t7", "carol", std::nullopt}}));
}

TEST(LandLists, CombinedAndChangedPaths) {
  auto fc = [](std::string path, std::optional<FileRef> o, std::optional<FileRef> n) {
    return FileChange{std::move(path), o, n, std::nullopt, {}};
  };
  // A change counts only if its two sides differ in content or mode. "back" ends as it began, with
  // no file on either side, "readded" has equal sides, and "graph-only" differs in nothing but the
  // graph hash, so all three drop out. A changed exec flag alone is enough to stay.
  std::map<std::string, FileChange> combined = {
      {"back", fc("back", std::nullopt, std::nullopt)},
      {"graph-only", fc("graph-only", file(1, false, hid(8)), file(1, false, hid(9)))},
      {"readded", fc("readded", file(2), file(2))},
      {"exec", fc("exec", file(3), file(3, true))},
      {"new", fc("new", std::nullopt, file(4))},
  };
  auto net = ops::net_changes(combined);
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net[0].path, "exec");
  EXPECT_EQ(net[1].path, "new");

  std::map<std::string, FileChange> old_map = {{"a", fc("a", std::nullopt, file(1))},
                                               {"b", fc("b", std::nullopt, file(2))}};
  std::map<std::string, FileChange> new_map = {{"b", fc("b", std::nullopt, file(3))},
                                               {"c", fc("c", std::nullopt, file(4))}};
  // "a" is only in the old map and "c" only in the new one, so each is listed once. "b" is in both
  // with different blobs and is listed twice, so a caller who needs distinct paths must remove
  // repeats.
  EXPECT_EQ(ops::changed_paths_between(old_map, new_map), (Strings{"a", "b", "b", "c"}));
  EXPECT_TRUE(ops::changed_paths_between(old_map, old_map).empty());
  auto graph_moved = old_map;
  graph_moved["a"].new_->graph = hid(5);
  // As with the net changes, a different graph hash alone does not make a path changed.
  EXPECT_TRUE(ops::changed_paths_between(old_map, graph_moved).empty());
}

TEST(ResetLists, RefsTagsAndAbandonedChangesets) {
  // The bound is strict: the ref at 10 is not after 10. The kind decides which function reports a
  // row, so "main" at 12 never shows among the tags, and the tag at 9 appears only once the bound
  // drops to 8.
  const reset::RefRow refs[] = {{"main", "ref", 12}, {"release", "tag", 9}, {"at", "ref", 10}};
  EXPECT_TRUE(reset::tags_after(refs, 10).empty());
  EXPECT_EQ(reset::refs_after(refs, 10), (std::vector<std::pair<std::string, uint64_t>>{{"main", 12}}));
  EXPECT_EQ(reset::tags_after(refs, 8), Strings{"release"});

  // A row whose id does not parse is dropped without failing the rest, and the others keep their
  // list order instead of being sorted by id.
  auto entries = reset::changeset_entries(
      {{uid(2).to_string(), "two", "a"}, {"not-a-uuid", "x", "y"}, {uid(1).to_string(), "one", "b"}});
  EXPECT_EQ(entries, (std::vector<records::LandedRef>{{uid(2), "two", "a", std::nullopt},
                                                      {uid(1), "one", "b", std::nullopt}}));
}

TEST(UnlandLists, FirstGroupWins) {
  // Both entries have the same id but differ in title and git origin, so the comparison shows
  // which group supplied the result. The id 9 is in neither group and is skipped.
  records::LandedRef first{uid(1), "first", "a", records::GitOrigin{"c1", "", "", "", ""}};
  records::LandedRef second{uid(1), "second", "a", std::nullopt};
  const std::vector<std::vector<records::LandedRef>> groups = {{first}, {second}};
  const Uuid ids[] = {uid(9), uid(1)};
  EXPECT_EQ(unland::entries_for_ids(ids, groups), std::vector<records::LandedRef>{first});
}

TEST(RefRuleLists, MissingRequiredKinds) {
  // The kind is fixed to the required one, so the cases differ only in result, signature and
  // order.
  auto ra = [](bool passed, bool signed_) {
    api::RevisionAttestation a;
    a.kind = "ci";
    a.passed = passed;
    if (signed_) a.signed_by = "SHA256:key";
    return a;
  };
  const std::string ci[] = {"ci"};
  // The newest row that counts decides. Under signed rules unsigned rows are ignored before that
  // choice, so a signed failure followed by an unsigned pass still leaves the kind missing.
  struct Case {
    const char* name;
    std::vector<api::RevisionAttestation> rows;  // oldest first
    bool signed_rules;
    bool missing;
  } cases[] = {
      {"none", {}, false, true},
      {"passed, then a newer failure", {ra(true, false), ra(false, false)}, false, true},
      {"failed, then a newer pass", {ra(false, false), ra(true, false)}, false, false},
      {"signed failure, newer unsigned pass", {ra(false, true), ra(true, false)}, true, true},
      {"only unsigned under signed rules", {ra(true, false)}, true, true},
      {"signed pass", {ra(true, true)}, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refs::missing_required_kinds(ci, c.rows, c.signed_rules).size(), c.missing ? 1u : 0u) << c.name;
}

TEST(StackLists, NeighboursBothWays) {
  // Each pair is an item and the one it sits on. "b" sits on "a" and carries "c", so it has a
  // neighbour on either side, while "a" sits on nothing and has only "b".
  const api::StackPair pairs[] = {{"a", std::nullopt}, {"b", "a"}, {"c", "b"}};
  EXPECT_EQ(api::stack_neighbours(pairs, "b"), (Strings{"a", "c"}));
  EXPECT_EQ(api::stack_neighbours(pairs, "a"), Strings{"b"});
}

TEST(ConflictLists, PositionsEdgesAndFlags) {
  // Six rows, at positions 0 to 5, are shared by all the checks below, and only 1 and 2 are stale.
  std::vector<db::ChangesetRow> rows;
  for (uint8_t i = 0; i < 6; ++i) rows.push_back(row(i));
  rows[1].stale_seq = 4;
  rows[2].stale_seq = 4;

  const size_t group[] = {3, 5};
  auto at = conflicts::rows_at(group, rows);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 2u);
  // Addresses are compared, not values: the results refer to the caller's rows, so they must not
  // be used after `rows` is destroyed or reallocated.
  EXPECT_EQ(&(*at)[0].get(), &rows[3]);
  EXPECT_EQ(&(*at)[1].get(), &rows[5]);
  // Position 6 is one past the last row. The lookup as a whole fails instead of leaving the bad
  // position out.
  const size_t outside[] = {6};
  EXPECT_FALSE(conflicts::rows_at(outside, rows));
  EXPECT_FALSE(conflicts::ids_at(outside, rows));
  EXPECT_EQ(*conflicts::ids_at(group, rows), (std::vector<Uuid>{uid(3), uid(5)}));

  const conflicts::CandidateEdge edges[] = {{0, 1, "a"}, {1, 2, "b"}};
  // The endpoints are visited edge by edge: 0 is fresh, 1 is stale, then 1 and 2 are both stale.
  // Row 1 is kept twice because repeats are not removed.
  EXPECT_EQ(*conflicts::stale_endpoints(edges, rows), (std::vector<size_t>{1, 1, 2}));
  const conflicts::CandidateEdge fresh[] = {{0, 3, "a"}};
  // Two fresh endpoints give a successful, empty list, which is different from the failure for a
  // position out of range.
  EXPECT_TRUE(conflicts::stale_endpoints(fresh, rows)->empty());

  auto change = [](std::string path, uint8_t blob) { return FileChange{path, std::nullopt, file(blob), {}, {}}; };
  rows[0].changes = {change("p", 1)};  // flag 0
  rows[1].changes = {change("p", 1)};  // no flag
  rows[2].changes = {change("q", 1)};  // not on the path
  // Row 3 has two changes on the path, and the result below holds one pair for it, with the first
  // of them.
  rows[3].changes = {change("p", 1), change("p", 2)};
  std::unordered_map<Uuid, uint8_t, UuidHasher> flags = {{uid(0), 0}, {uid(2), 1}, {uid(3), 1}};
  auto flagged = conflicts::flagged_changes_on_path(rows, flags, "p");
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(&flagged[0].first.get(), &rows[3]);
  EXPECT_EQ(&flagged[0].second.get(), &rows[3].changes[0]);

  EXPECT_EQ(conflicts::ids_not_loaded({uid(1), uid(2)}, {uid(2)}), std::vector<Uuid>{uid(1)});
  EXPECT_TRUE(conflicts::ids_not_loaded({uid(1), uid(2)}, {uid(1), uid(2)}).empty());

  rows[4].content = hid(44);
  const size_t four[] = {4};
  EXPECT_EQ(*db::content_hashes_at(four, rows), std::vector<Hash>{hid(44)});
  // `loaded` runs parallel to `rows`, so entry i belongs to row i. Of the wanted positions 4, 0
  // and 1, only 0 has an entry, and the ids of the others come out in the order wanted.
  const std::vector<std::optional<int>> loaded = {1, std::nullopt, 1, 1, std::nullopt, 1};
  const size_t wanted[] = {4, 0, 1};
  EXPECT_EQ(*db::ids_without_entries<int>(wanted, rows, loaded), (Strings{uid(4).to_string(), uid(1).to_string()}));
}

TEST(S3Lists, ListedKeys) {
  const std::string body =
      "<ListBucketResult><Contents><Key>p/ab/cd</Key></Contents><Contents><Key>p/a&amp;b</Key></Contents>"
      "<Contents><Key>p/</Key></Contents></ListBucketResult>";
  // `strip` is a number of leading bytes cut from each key: 2 removes "p/", which leaves the key
  // "p/" itself as an empty string that is still listed. XML entities are passed through
  // undecoded, so "&amp;" stays as it is.
  struct Case {
    size_t strip;
    Strings keys;
  } cases[] = {
      {2, {"ab/cd", "a&amp;b", ""}},
      {0, {"p/ab/cd", "p/a&amp;b", "p/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(blobstore::listed_keys(body, c.strip), c.keys) << c.strip;
  EXPECT_TRUE(blobstore::listed_keys("<ListBucketResult/>", 0).empty());
  // The enclosing elements are not required, and a key that is never closed runs to the end of the
  // text.
  EXPECT_EQ(blobstore::listed_keys("<Key>a</Key><Key>tail", 0), (Strings{"a", "tail"}));
}

TEST(S3Lists, CanonicalQueryPairs) {
  // "/", "+" and "=" inside values are escaped and a space becomes %20, not "+", while "~" stays.
  // The pairs keep the order given, and an empty value keeps its "=".
  auto encoded = blobstore::encode_query_pairs(
      {{"list-type", "2"}, {"prefix", "p/a b~"}, {"continuation-token", "x+y="}, {"start-after", ""}});
  EXPECT_EQ(blobstore::query_pair_texts(encoded),
            (Strings{"list-type=2", "prefix=p%2Fa%20b~", "continuation-token=x%2By%3D", "start-after="}));
}

TEST(GitImportLists, ChangedFilesInPathOrder) {
  // An entry without a value means the path does not exist on that side, so "b" is an addition and
  // "c" a deletion. "e" differs only in its graph hash and is not reported, while the exec flag of
  // "d" is.
  gitimport::PathMap old_map = {{"a", file(1)},        {"b", std::nullopt}, {"c", file(3)},
                                {"d", file(4)},        {"e", file(5, false, hid(1))}};
  gitimport::PathMap new_map = {{"a", file(2)},        {"b", file(6)},      {"c", std::nullopt},
                                {"d", file(4, true)},  {"e", file(5, false, hid(2))}};
  // The new map is the first argument and the old one the second; swapped, additions would read as
  // deletions.
  auto changed = gitimport::changed_files(new_map, old_map);
  const std::vector<FileChange> want = {
      {"a", file(1), file(2), std::nullopt, {}},
      {"b", std::nullopt, file(6), std::nullopt, {}},
      {"c", file(3), std::nullopt, std::nullopt, {}},
      {"d", file(4), file(4, true), std::nullopt, {}},
  };
  EXPECT_EQ(changed, want);
  // A path with no entry at all in the old map is treated like one whose entry is empty: the file
  // is an addition.
  gitimport::PathMap missing_old = {};
  EXPECT_EQ(gitimport::changed_files({{"n", file(1)}}, missing_old).size(), 1u);
}

TEST(GitImportLists, IdTexts) {
  // Bytes are set at opposite ends of the 20-byte ids to show that leading and trailing zeros are
  // both kept in the 40 hex digits.
  gitimport::GitId a{}, b{}, c{};
  a[0] = 0xab;
  b[19] = 0x0f;
  c.fill(0xff);
  const gitimport::GitId parents[] = {a, b, c};
  // The second argument is how many ids to skip from the front, so 1 leaves out the first parent
  // and gives b and c. A commit with a single parent then gives an empty list.
  EXPECT_EQ(gitimport::git_id_texts(parents, 1),
            (Strings{"000000000000000000000000000000000000000f", std::string(40, 'f')}));
  EXPECT_TRUE(gitimport::git_id_texts(std::span(parents, 1), 1).empty());
  EXPECT_EQ(gitimport::all_git_id_texts(std::span(parents, 1)),
            Strings{"ab00000000000000000000000000000000000000"});
}

TEST(LookupTexts, MissingItems) {
  gitimport::GitId id{};
  id[0] = 0x12;
  id[19] = 0xef;
  EXPECT_EQ(gitimport::bundle_missing_object(id), "the bundle has no object 12000000000000000000000000000000000000ef");
  EXPECT_EQ(blobstore::dynamodb_not_found("p/7/pack/f-x.pack"), "DynamoDB GET p/7/pack/f-x.pack: not found");
  EXPECT_EQ(blobstore::create_session_missing("SessionToken"), "CreateSession answer has no SessionToken");
}

struct Sample {
  int64_t time = 0;
  int status = 0;
};

TEST(RecentFilters, LastMinuteOldestFirst) {
  // A ring whose oldest sample sits at index 2 and wraps to the start.
  const Sample ring[] = {{999, 1}, {1000, 2}, {940, 3}, {941, 4}};
  // The arguments after the ring are the position of the oldest sample, the number of samples and
  // the current time. Read from index 2 the times are 940, 941, 999 and 1000. At time 1000 the
  // sample from 940 is exactly 60 seconds old and drops out, while 941 stays, which leaves the
  // statuses 4, 1, 2.
  auto got = hosting::last_minute_samples<Sample>(ring, 2, 4, 1000);
  std::vector<int> order;
  for (const auto& s : got) order.push_back(s.status);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 2}));
  EXPECT_TRUE(hosting::last_minute_samples<Sample>({}, 0, 0, 1000).empty());
}

TEST(RecentFilters, OpenTaskStates) {
  const TaskState all[] = {TaskState::Invalid, TaskState::Claimed, TaskState::Completed, TaskState::Draft,
                           TaskState::Closed,  TaskState::Ready};
  // Invalid, completed and closed tasks are not open; the states that remain keep the order of the
  // input.
  EXPECT_EQ(tasks::open_states(all), (std::vector<TaskState>{TaskState::Claimed, TaskState::Draft, TaskState::Ready}));
}

}  // namespace
}  // namespace trov
