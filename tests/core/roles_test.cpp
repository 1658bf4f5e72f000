/*
 * Checks the text forms of roles, abilities and the states of changesets and tasks. Each kind of
 * value is parsed from text and printed back, and the round trips show that what is stored can be
 * read again. Roles also expand into ability sets, held as bits in one byte. How strict the
 * parsers are differs: role and state names must match exactly, while abilities and the task
 * filter trim white space. Unknown roles, abilities and changeset states give an error naming the
 * text, but task values give just an empty result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/roles.h"
#include "core/states.h"

namespace trov {
namespace {

TEST(Roles, ParseAcceptsBothSpellingsExactly) {
  struct Case {
    const char* text;
    std::optional<Role> role;
  };
  // Read and write each have a second spelling, viewer and developer; admin has one. Case and
  // surrounding spaces are not forgiven.
  const Case cases[] = {
      {"read", Role::Read},   {"viewer", Role::Read},     {"write", Role::Write},
      {"developer", Role::Write}, {"admin", Role::Admin}, {"Viewer", std::nullopt},
      {" admin", std::nullopt}, {"", std::nullopt},       {"owner", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_role(c.text);
    if (c.role) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.role) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
    }
  }
  EXPECT_EQ(parse_role("Viewer").error().display(), "unknown role \"Viewer\" (use viewer, developer or admin)");
  // Control characters are escaped in the message, so the tab shows up as \t.
  EXPECT_EQ(parse_role("a\tb").error().display(), "unknown role \"a\\tb\" (use viewer, developer or admin)");
}

TEST(Roles, SpellingsRoundTrip) {
  for (Role r : {Role::Read, Role::Write, Role::Admin}) {
    // role_json and role_name print different spellings of the same role, and the parser has to
    // accept both.
    EXPECT_EQ(*parse_role(role_json(r)), r);
    EXPECT_EQ(*parse_role(role_name(r)), r);
  }
  EXPECT_EQ(role_json(Role::Write), "write");
  EXPECT_EQ(role_name(Role::Write), "developer");
  // Roles can be compared by rank, which depends on the order in which the enum declares them.
  EXPECT_LT(Role::Read, Role::Write);
  EXPECT_LT(Role::Write, Role::Admin);
}

TEST(Abilities, RoleSetsAndFormatting) {
  EXPECT_EQ(role_abilities(Role::Read), 0x00);
  // Each ability is one bit, in the order the names are printed: code 0x01, land 0x02, approve
  // 0x04, check 0x08, tasks 0x10, manage-tasks 0x20 and admin 0x40. The first five add up to 0x1F,
  // all seven to 0x7F.
  EXPECT_EQ(role_abilities(Role::Write), 0x1F);
  EXPECT_EQ(role_abilities(Role::Admin), 0x7F);
  EXPECT_EQ(format_abilities(role_abilities(Role::Write)), "code,land,approve,check,tasks");
  EXPECT_EQ(format_abilities(0x7F), "code,land,approve,check,tasks,manage-tasks,admin");
  EXPECT_EQ(format_abilities(0), "");
  // Bit 0x80 belongs to no ability and is left out of the text.
  EXPECT_EQ(format_abilities(0x80 | 0x21), format_abilities(0x21));
  EXPECT_EQ(format_abilities(0x21), "code,manage-tasks");

  const std::vector<Ability> list = {Ability::Admin, Ability::Code, Ability::Code};
  // Repeating an ability changes nothing, as bits are combined: 0x40 and 0x01 give 0x41.
  EXPECT_EQ(abilities_from_list(list), 0x41);
  EXPECT_EQ(abilities_from_list({}), 0);
  // The list comes out in bit order, and the unused bit 0x80 is dropped.
  EXPECT_EQ(abilities_of_set(0xC1), (std::vector<Ability>{Ability::Code, Ability::Admin}));
  // The stored text of a custom role reads back to the same set.
  for (unsigned set = 0; set < 0x80; ++set)
    EXPECT_EQ(*parse_ability_list(format_abilities(static_cast<AbilitySet>(set))), set);
}

TEST(Abilities, ParseTrimsButKeepsCase) {
  EXPECT_EQ(*parse_ability(" land "), Ability::Land);
  EXPECT_EQ(*parse_ability("\u00a0manage-tasks\u3000"), Ability::ManageTasks);  // Unicode white space
  EXPECT_EQ(parse_ability("Land").error().display(),
            "unknown ability \"Land\" (use code, land, approve, check, tasks, manage-tasks, admin)");
  // The message quotes the text as given, before trimming.
  EXPECT_EQ(parse_ability(" nope ").error().display(),
            "unknown ability \" nope \" (use code, land, approve, check, tasks, manage-tasks, admin)");
}

TEST(Abilities, ParseList) {
  // Blank items between commas and at the end are skipped, so only code and land count: 0x01 and
  // 0x02 make 0x03.
  EXPECT_EQ(*parse_ability_list("code, ,land,"), 0x03);
  EXPECT_EQ(*parse_ability_list(""), 0);
  EXPECT_EQ(*parse_ability_list(" , ,"), 0);
  EXPECT_EQ(*parse_ability_list("land,land"), 0x02);
  // A list trims each item before parsing it, so the message shows "Land" without the spaces,
  // unlike a direct call to parse_ability.
  EXPECT_EQ(parse_ability_list("code,  Land ").error().display(),
            "unknown ability \"Land\" (use code, land, approve, check, tasks, manage-tasks, admin)");
  // The first unknown item ends the parsing; "alsobad" is not mentioned.
  auto bad = parse_ability_list("code,bogus,alsobad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(bad.error().display(),
            "unknown ability \"bogus\" (use code, land, approve, check, tasks, manage-tasks, admin)");
}

TEST(States, ChangesetState) {
  EXPECT_EQ(*parse_changeset_state("archived"), ChangesetState::Archived);
  for (auto s : {ChangesetState::Active, ChangesetState::Conflicted, ChangesetState::Landed,
                 ChangesetState::Archived})
    EXPECT_EQ(*parse_changeset_state(changeset_state_text(s)), s);
  auto bad = parse_changeset_state("Active");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(bad.error().display(), "unknown changeset state \"Active\"");
}

TEST(States, TaskValuesAreExact) {
  EXPECT_EQ(parse_task_kind("feature"), TaskKind::Feature);
  EXPECT_EQ(parse_visibility("unlisted"), TaskVisibility::Unlisted);
  EXPECT_EQ(parse_task_state("invalid"), TaskState::Invalid);
  // Not even a trailing space is accepted here; trimming is left to the filter parser below.
  EXPECT_EQ(parse_task_state("claimed "), std::nullopt);
  EXPECT_EQ(parse_task_kind("Bug"), std::nullopt);
  EXPECT_EQ(parse_visibility(""), std::nullopt);
  EXPECT_EQ(task_state_text(TaskState::Completed), "completed");
  EXPECT_EQ(task_kind_text(TaskKind::Plan), "plan");
  EXPECT_EQ(visibility_text(TaskVisibility::Private), "private");
  EXPECT_TRUE(task_state_is_open(TaskState::Claimed));
  EXPECT_FALSE(task_state_is_open(TaskState::Completed));
}

TEST(States, TaskStateFilter) {
  using S = TaskState;
  using L = std::vector<S>;
  struct Case {
    const char* text;
    std::optional<L> want;
  };
  // Blank text means the open states. The words open, done and all work only on their own, so
  // "open,done" is refused. Other text is a comma list whose order and repeats are kept, and
  // unlike in an ability list an empty item makes the whole filter invalid.
  const Case cases[] = {
      {"", L{S::Draft, S::Ready, S::Claimed}},
      {"   ", L{S::Draft, S::Ready, S::Claimed}},
      {"open", L{S::Draft, S::Ready, S::Claimed}},
      {" done ", L{S::Completed, S::Closed, S::Invalid}},
      {"all", L{S::Draft, S::Ready, S::Claimed, S::Completed, S::Closed, S::Invalid}},
      {" ready , draft ", L{S::Ready, S::Draft}},
      {"draft,ready,draft", L{S::Draft, S::Ready, S::Draft}},
      {"closed", L{S::Closed}},
      {"draft,", std::nullopt},
      {"draft,,ready", std::nullopt},
      {"Open", std::nullopt},
      {"open,done", std::nullopt},
      {"draft,bogus", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_task_state_filter(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace trov
