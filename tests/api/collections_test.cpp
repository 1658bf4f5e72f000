// Small list routines: text lists and the git ref-prefix filter.

#include <gtest/gtest.h>

#include "server/text_lists.h"
#include "server/git/ref_prefix.h"

namespace trov {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

TEST(TextLists, ThreeSplittingRules) {
  EXPECT_EQ(text::split_word_list(""), Strings{});
  EXPECT_EQ(text::split_word_list(" ,, , "), Strings{});
  // A tab is not a separator, so it stays a piece of its own until trimming empties it.
  EXPECT_EQ(text::split_word_list("\t"), Strings{});
  EXPECT_EQ(text::split_word_list(" x , y"), (Strings{"x", "y"}));
  EXPECT_EQ(text::split_word_list("a\xE2\x80\x83,b"), (Strings{"a", "b"}));  // an em space is trimmed
  EXPECT_EQ(text::split_comma_list("ready,claimed"), (Strings{"ready", "claimed"}));
  // The pieces are "ready", " claimed", "", " " and "". The last three count as blank, and the
  // space before "claimed" survives because only the test for blankness trims.
  EXPECT_EQ(text::split_comma_list("ready, claimed,, ,"), (Strings{"ready", " claimed"}));
  EXPECT_EQ(text::split_nonempty("/src/lib", '/'), (Views{"src", "lib"}));
  EXPECT_EQ(text::split_nonempty("a,,b", ','), (Views{"a", "b"}));
  EXPECT_EQ(text::split_nonempty("a  b", ' '), (Views{"a", "b"}));
}

TEST(RefPrefixes, ArgumentsAndSelection) {
  // Only lines that start with "ref-prefix" and a space are arguments, so "symrefs" and
  // "ref-prefixrefs/" are passed over, and a line with nothing after the space gives the empty
  // prefix.
  Views lines = {"ref-prefix refs/tags/", "symrefs", "ref-prefixrefs/", "ref-prefix "};
  auto prefixes = git::ref_prefixes(lines);
  EXPECT_EQ(prefixes, (Views{"refs/tags/", ""}));
  EXPECT_TRUE(git::ref_selected("HEAD", prefixes));  // the empty prefix lets everything through

  Views tags = {"refs/tags/"};
  EXPECT_TRUE(git::ref_selected("refs/tags/v1", tags));
  EXPECT_FALSE(git::ref_selected("HEAD", tags));
  // The ref must start with the prefix. A prefix longer than the ref does not match.
  EXPECT_FALSE(git::ref_selected("refs/heads/main", Views{"refs/heads/mainline"}));
  // No prefixes at all means no filter, so everything is selected.
  EXPECT_TRUE(git::ref_selected("refs/heads/main", {}));
}

}  // namespace
}  // namespace trov

#include "server/sql/list_texts.h"

namespace trov {
namespace {

TEST(SqlListTexts, PlaceholdersAndQuotedVocabulary) {
  EXPECT_EQ(sql::join_list(sql::placeholders_inclusive(9, 11)), "?9, ?10, ?11");
  EXPECT_TRUE(sql::placeholders_inclusive(3, 2).empty());
  // Equal bounds give nothing here, while the inclusive form above is empty for an end below its
  // start.
  EXPECT_TRUE(sql::placeholders(3, 3).empty());
  const ChangesetState states[] = {ChangesetState::Active, ChangesetState::Archived};
  EXPECT_EQ(sql::join_list(sql::quoted_changeset_states(states)), "'active', 'archived'");
  const int64_t ids[] = {5, -2};
  EXPECT_EQ(sql::join_list(sql::number_texts(ids)), "5, -2");
  // Given as 7 and 3, the revisions come out ascending, unlike the ids above, which keep their
  // order.
  EXPECT_EQ(sql::join_list(sql::revision_texts({7, 3})), "@3, @7");
  const Ability abilities[] = {Ability::ManageTasks};
  EXPECT_EQ(sql::ability_names(abilities), std::vector<std::string>{"manage-tasks"});
}

}  // namespace
}  // namespace trov
