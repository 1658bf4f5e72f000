// The lists of the changeset pages and the inspector.

#include <gtest/gtest.h>

#include "server/page_lists.h"

namespace trov {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// Equal numbers have to give equal ids, since the tests below compare whole hashes; only the first
// byte is chosen here.
Hash hid(uint8_t n) {
  Hash h;
  h.bytes[0] = n;
  return h;
}
// Both flags stay false, so two refs made here can differ only in blob and graph.
FileRef file(uint8_t blob, std::optional<Hash> graph = std::nullopt) { return FileRef{hid(blob), false, false, graph}; }
// A change with no old ref is an addition and one with no new ref a deletion; `from` is the path
// that a rename came from.
FileChange fc(std::string path, std::optional<FileRef> o, std::optional<FileRef> n,
              std::optional<std::string> from = std::nullopt, std::vector<Hash> ops = {}) {
  return FileChange{std::move(path), o, n, std::move(from), std::move(ops)};
}

TEST(PageLists, RenamesCountOnce) {
  // A rename is held as two changes: the deletion of a.txt, and the addition of b.txt that names
  // a.txt in `from`.
  const std::vector<FileChange> renamed = {fc("a.txt", file(1), std::nullopt),
                                           fc("b.txt", std::nullopt, file(2), "a.txt")};
  auto src = pages::rename_sources(renamed);
  EXPECT_EQ(src, Views{"a.txt"});
  // The transparent comparator lets the set be searched with a string_view, without building a
  // string for each lookup.
  const std::set<std::string, std::less<>> sources(src.begin(), src.end());
  // The old blob 1 comes from the deletion of a.txt and the new blob 2 from the addition of b.txt.
  // The deletion yields no pair of its own, because its path is among the sources; otherwise the
  // lines of blob 1 would count twice.
  EXPECT_EQ(pages::line_count_pairs(renamed, sources), (std::vector<pages::LineCountPair>{{hid(1), hid(2)}}));
  EXPECT_EQ(pages::changed_file_count(renamed), 1u);

  // No rename claims this deletion, so it keeps its own pair, with the new side empty, and counts
  // as a file.
  const std::vector<FileChange> deleted = {fc("gone", file(3), std::nullopt)};
  EXPECT_EQ(pages::line_count_pairs(deleted, {}), (std::vector<pages::LineCountPair>{{hid(3), std::nullopt}}));
  EXPECT_EQ(pages::changed_file_count(deleted), 1u);

  // The source named has no deletion in the list, so there is no old blob to find; the pair is
  // still made, with its old side empty.
  const std::vector<FileChange> lost_source = {fc("b", std::nullopt, file(4), "nowhere")};
  EXPECT_EQ(pages::line_count_pairs(lost_source, {{"nowhere"}}),
            (std::vector<pages::LineCountPair>{{std::nullopt, hid(4)}}));
}

TEST(PageLists, VersionRowsAndTopicDependencies) {
  using Version = std::vector<FileChange>;
  // The return type is spelled out because a plain lambda would return a copy of the version
  // instead of a reference to the one passed in.
  auto same = [](const Version& v) -> const Version& { return v; };
  auto counts = [](const auto& rows) {
    std::vector<size_t> out;
    for (const auto& [v, n] : rows) out.push_back(n);
    return out;
  };
  // A version without changes gets no row as long as another one has some: only the count 2 is
  // left of 0 and 2.
  const std::vector<Version> empty_first = {{}, {fc("a", std::nullopt, file(1)), fc("b", std::nullopt, file(2))}};
  EXPECT_EQ(counts(pages::version_rows<Version>(empty_first, same)), std::vector<size_t>{2});
  // When there is nothing but an empty version, its row stays, with a count of 0, so the result is
  // not empty.
  const std::vector<Version> only_empty = {{}};
  EXPECT_EQ(counts(pages::version_rows<Version>(only_empty, same)), std::vector<size_t>{0});

  using Summary = std::pair<std::string, int>;
  // Two summaries share the key "db"; the later one, with 3, is the one the row must hold.
  const Summary summaries[] = {{"db", 1}, {"ui", 2}, {"db", 3}};
  const std::string names[] = {"db", "ui", "none"};
  auto rows = pages::topic_dependency_rows<Summary>(names, summaries, [](const Summary& s) { return s.first; });
  // "none" matches no summary and so gets no row. The assertion stops the test before the rows are
  // indexed.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get().second, 3);
  EXPECT_EQ(rows[1].get().second, 2);
}

TEST(PageLists, HistoryOfAPath) {
  const std::vector<FileChange> changes = {fc("a.txt", file(1), std::nullopt), fc("c", std::nullopt, file(5)),
                                           fc("b.txt", std::nullopt, file(2), "a.txt")};
  auto paths = [](const std::vector<FileChange>& v) {
    Strings out;
    for (const auto& c : v) out.push_back(c.path);
    return out;
  };
  // Asking for the new name of a renamed file also brings the deletion at its old name, in the
  // order of the list; the unrelated "c" is left out.
  EXPECT_EQ(paths(pages::changes_on_path(changes, "b.txt")), (Strings{"a.txt", "b.txt"}));
  EXPECT_EQ(paths(pages::changes_on_path(changes, "c")), Strings{"c"});

  std::vector<pages::RevisionChange> entries = {{"x", file(1), file(2)}, {"y", std::nullopt, file(3)}};
  EXPECT_EQ(pages::revision_changes(entries, "y"), std::vector<FileChange>{fc("y", std::nullopt, file(3))});
  // Without a path nothing is filtered, so both entries come back.
  EXPECT_EQ(pages::revision_changes(entries, std::nullopt).size(), 2u);
}

TEST(PageLists, ConflictPartnersAndVisibility) {
  std::vector<db::ChangesetRow> landed(3);
  for (size_t i = 0; i < landed.size(); ++i) {
    landed[i].owner = "u" + std::to_string(i);
    landed[i].namespace_ = "team";
    // The rows land at 5, 6 and 7, which the base of 5 further down relies on.
    landed[i].landed_seq = int64_t(5 + i);
  }
  // The right path but another operation: 7 is not among those of the conflict.
  landed[0].changes = {fc("p", file(1), file(2), std::nullopt, {hid(7)})};
  // Path and operation must match within one change. Here q has operation 9 and the first p has 8,
  // so only the third change makes this row a partner, and a search that stopped at the first p
  // would miss it.
  landed[1].changes = {fc("q", file(1), file(2), std::nullopt, {hid(9)}),
                       fc("p", file(1), file(2), std::nullopt, {hid(8)}),
                       fc("p", file(1), file(2), std::nullopt, {hid(9)})};
  landed[2].changes = {fc("q", file(1), file(2), std::nullopt, {hid(9)})};  // on another path
  const Conflict conflict{"p", "overlap", {hid(9)}};
  auto partners = ops::conflict_partners_by_change(landed, conflict);
  ASSERT_EQ(partners.size(), 1u);
  // Addresses are compared, so the result must refer to the row in `landed` and not to an equal
  // copy; `landed` has to outlive it.
  EXPECT_EQ(&partners[0].get(), &landed[1]);

  db::ChangesetRow shown;
  // The base itself is excluded: of 5, 6 and 7, the rows at 6 and 7 landed since.
  shown.base_seq = 5;
  auto since = ops::landed_since(landed, shown);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(&since[0].get(), &landed[1]);

  db::NamespaceAccess hidden;  // an anonymous viewer of a namespace no grant opens
  hidden.namespaces = {{"team", true}};
  hidden.grants = {{"team", {{"user:someone", db::NsAccess::Read}}}};
  EXPECT_TRUE(ops::visible_rows(since, std::nullopt, hidden).empty());
  // Owners see their own rows even in a namespace closed to them, so u2 keeps one row while that
  // of u1 is dropped.
  auto own = ops::visible_rows(since, std::string("u2"), hidden);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].owner, "u2");
}

TEST(PageLists, GrantsAndNames) {
  // Only the "user:" prefix marks a user. The bare prefix still yields an entry, and "use",
  // shorter than the prefix, must be passed over without a match.
  const std::string principals[] = {"public", "user:alice", "user:", "members", "use"};
  EXPECT_EQ(pages::granted_user_names(principals), (Views{"alice", ""}));
  auto shared = pages::shared_namespace_names(std::set<std::string>{"~bob", "team", ""});
  EXPECT_EQ(shared, (Strings{"", "team"}));
  EXPECT_EQ(pages::export_file_stem("org/app/x"), "org_app_x");
  EXPECT_EQ(pages::export_file_stem("plain-name"), "plain-name");
}

TEST(InspectLists, LabelsRangesAndLines) {
  const std::map<Hash, uint32_t> labels = {{hid(1), 1}, {hid(2), 2}};
  EXPECT_EQ(inspect::record_labels(labels, hid(2)), Strings{"v2's record, as submitted"});
  EXPECT_TRUE(inspect::record_labels(labels, hid(3)).empty());

  // The deletion between the two insertions adds no range and does not break the order of the
  // others.
  const std::vector<Op> ops = {Insert{{}, {}, 0, 4}, Delete{hid(1), 0, 1, {}}, Insert{{}, {}, 4, 9}};
  EXPECT_EQ(inspect::insert_ranges(ops), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {4, 9}}));

  // Positions are byte offsets from 0, so the newlines of "a\nb\n" are at 1 and 3.
  EXPECT_EQ(inspect::newline_positions("a\nb\n"), (std::vector<size_t>{1, 3}));
  EXPECT_TRUE(inspect::newline_positions("ab").empty());

  const Hash own = hid(0xab), landed = hid(0xcd);
  // Only ids in the given set are shown, so `landed` is dropped although it comes first.
  const Hash deps[] = {landed, own};
  EXPECT_EQ(inspect::shown_dependency_ids(deps, {own}), Strings{hash::short_hex(own)});
}

TEST(InspectLists, ChangedPathsCompareGraphs) {
  const std::string paths[] = {"both-same", "graph-moved", "only-a", "neither"};
  const std::map<std::string, inspect::RefPair> a = {
      {"both-same", {file(1), file(2, hid(5))}},
      {"graph-moved", {file(1), file(2, hid(5))}},
      {"only-a", {std::nullopt, file(3)}},
  };
  const std::map<std::string, inspect::RefPair> b = {
      {"both-same", {file(1), file(2, hid(5))}},
      {"graph-moved", {file(1), file(2, hid(6))}},
  };
  // The blobs of "graph-moved" are equal and only the graph went from 5 to 6, which is enough to
  // list it. A path missing on one side counts as changed, and one missing on both, like
  // "neither", does not.
  EXPECT_EQ(inspect::changed_paths(paths, a, b), (Strings{"graph-moved", "only-a"}));
}

}  // namespace
}  // namespace trov
