/*
 * Checks how changesets in flight are judged against a chosen set of them, and how that set is
 * picked from text. fit_worker first widens the set by what its members are stacked on, then gives
 * each changeset one verdict: in the set, clean, conflicting with members, or stopped by the tip.
 * check_against reaches the same verdicts from full records, and count_fits and fit_of read the
 * resulting map. The JSON form has to survive a round trip, and select_in_flight turns names or id
 * prefixes into the ids of a set.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/against.h"

namespace trov::against {
namespace {

// Sets the first and last byte, so the printed id starts with n in hex: cid(0x11) reads 11000000-…
// and can be found by the prefix 11.
Uuid cid(uint8_t n) {
  Uuid id;
  id.bytes[0] = n;
  id.bytes[15] = n;
  return id;
}

FitSummary sum(uint8_t n, std::vector<uint8_t> conflicts = {}, std::optional<uint8_t> after = {},
               bool conflicted = false) {
  FitSummary s;
  s.id = cid(n);
  for (uint8_t c : conflicts) s.conflicts_with.push_back(cid(c));
  if (after) s.after = cid(*after);
  s.conflicted = conflicted;
  return s;
}

TEST(Against, FitsOfStacksAndConflicts) {
  // 1 <- 2 (stack), 3 in the set, 4 conflicts with 3 and 1 (1 is in the set
  // through 2), 5 stacked on 2, 6 conflicted, 7 stacked on 6, 8 conflicts
  // only outside the set, 9 and 10 stacked, both meeting 3.
  std::vector<FitSummary> list{
      sum(1, {4}),         sum(2, {}, 1),      sum(3, {4, 10}),     sum(4, {3, 1, 3}),
      sum(5, {3}, 2),      sum(6, {}, {}, true), sum(7, {}, 6),      sum(8, {11}),
      sum(9, {3}),         sum(10, {3, 1}, 9),
  };
  // Names 2 and 3, but 1 joins because 2 is stacked on it.
  std::vector<Uuid> set{cid(2), cid(3)};
  FitMap m = fit_worker(list, set);
  EXPECT_EQ(m.size(), list.size());
  EXPECT_EQ(m.at(cid(1)), Fit::in_set());
  EXPECT_EQ(m.at(cid(2)), Fit::in_set());
  EXPECT_EQ(m.at(cid(3)), Fit::in_set());
  // Ordered by the set closure's list order (1 before 3), each once.
  EXPECT_EQ(m.at(cid(4)), Fit::conflicts({cid(1), cid(3)}));
  // Judged on its own part of the stack: 2's and 1's conflicts do not count.
  EXPECT_EQ(m.at(cid(5)), Fit::conflicts({cid(3)}));
  EXPECT_EQ(m.at(cid(6)), Fit::tip(std::nullopt));
  // Changeset 7 has no trouble of its own; the verdict names 6, the one below it that does. For 6
  // itself the name is empty.
  EXPECT_EQ(m.at(cid(7)), Fit::tip(cid(6)));
  EXPECT_EQ(m.at(cid(8)), Fit::clean());
  // Joins the conflicts of the stack outside the set: 9 meets 3, and 10 meets 3 and 1.
  EXPECT_EQ(m.at(cid(10)), Fit::conflicts({cid(1), cid(3)}));
  // In order: in the set 1, 2 and 3; clean 8; conflicts 4, 5, 9 and 10; tip 6 and 7. Together they
  // make up the ten entries.
  EXPECT_EQ(count_fits(m), (FitCounts{3, 1, 4, 2}));
  EXPECT_EQ(fit_of(m, cid(99)), std::nullopt);

  // An empty set: only clean and tip.
  FitCounts c = count_fits(fit_worker(list, {}));
  EXPECT_EQ(c.in_set + c.conflicts, 0u);
  EXPECT_EQ(c.tip, 2u);
}

// 1 and 2 each claim to be stacked on the other, so the walk down the stack must stop at a
// changeset it has already seen. 2 still picks up the conflict that 1 lists.
TEST(Against, AfterLoopEnds) {
  std::vector<FitSummary> list{sum(1, {3}, 2), sum(2, {}, 1), sum(3)};
  FitMap m = fit_worker(list, std::vector<Uuid>{cid(3)});
  EXPECT_EQ(m.at(cid(1)), Fit::conflicts({cid(3)}));
  EXPECT_EQ(m.at(cid(2)), Fit::conflicts({cid(3)}));
}

TEST(Against, CheckAgainstRecords) {
  // Any record type with these four fields will do; the conflicted flag is derived from state.
  struct Info {
    Uuid id;
    std::vector<Uuid> conflicts_with;
    std::optional<Uuid> after;
    ChangesetState state;
  };
  std::vector<Info> list{{cid(1), {cid(2)}, std::nullopt, ChangesetState::Active},
                         {cid(2), {cid(1)}, std::nullopt, ChangesetState::Active},
                         {cid(3), {}, std::nullopt, ChangesetState::Conflicted}};
  std::vector<Uuid> set{cid(2)};
  FitMap m = check_against<Info>(list, set);
  EXPECT_EQ(m.at(cid(1)), Fit::conflicts({cid(2)}));
  EXPECT_EQ(m.at(cid(2)), Fit::in_set());
  EXPECT_EQ(m.at(cid(3)), Fit::tip(std::nullopt));
}

TEST(Against, Json) {
  EXPECT_EQ(fit_json(Fit::in_set()), "\"in_set\"");
  EXPECT_EQ(fit_json(Fit::clean()), "\"clean\"");
  EXPECT_EQ(fit_json(Fit::tip(std::nullopt)), "{\"tip\":{\"by\":null}}");
  EXPECT_EQ(fit_json(Fit::tip(cid(1))), "{\"tip\":{\"by\":\"01000000-0000-0000-0000-000000000001\"}}");
  EXPECT_EQ(fit_json(Fit::conflicts({cid(1), cid(255)})),
            "{\"conflicts\":{\"with\":[\"01000000-0000-0000-0000-000000000001\","
            "\"ff000000-0000-0000-0000-0000000000ff\"]}}");
  for (const Fit& f : {Fit::in_set(), Fit::clean(), Fit::tip(std::nullopt), Fit::tip(cid(1)), Fit::conflicts({cid(2), cid(3)})})
    EXPECT_EQ(parse_fit_json(fit_json(f)), f);
  EXPECT_FALSE(parse_fit_json("\"dirty\""));
  // A null "by" means the changeset itself conflicts with the tip, so leaving the field out is an
  // error and not the same thing.
  EXPECT_EQ(parse_fit_json("{\"tip\":{}}").error(), "missing field `by`");
}

TEST(Against, SelectInFlight) {
  Uuid topic_id = cid(0xab);
  std::vector<InFlightRef> list{
      {cid(0x10), std::string("ui"), topic_id},
      {cid(0x11), std::string("core"), std::nullopt},
      {cid(0x12), std::string("ui"), topic_id},
  };
  auto r = select_in_flight(list, "topic:  ui ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids, (std::vector<Uuid>{cid(0x10), cid(0x12)}));
  // Four digits of the topic's id are enough to match, while the three in the next check are not.
  EXPECT_EQ(select_in_flight(list, "topic:ab00")->ids.size(), 2u);
  EXPECT_EQ(select_in_flight(list, "topic:ab0").error(), "no changesets in flight in topic ab0");

  // Empty and blank items are skipped, and the repeated 11 gives one id. An item that matches
  // nothing is reported in unmatched as long as another one matches.
  r = select_in_flight(list, ",11, ,12000000,11,nope,");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids, (std::vector<Uuid>{cid(0x11), cid(0x12)}));
  EXPECT_EQ(r->unmatched, (std::vector<std::string>{"nope"}));
  // The prefix fits 10, 11 and 12. Ambiguity is an error; no first match is taken.
  EXPECT_EQ(select_in_flight(list, "1").error(), "1 matches more than one changeset in flight");
  EXPECT_EQ(select_in_flight(list, " x, Y ").error(), "none of  x, Y  is a changeset in flight");
  list.push_back({cid(0xcd), std::nullopt, std::nullopt});
  // Matching ignores case and accepts the dash of the printed form. The entry has neither a topic
  // name nor a topic id.
  EXPECT_EQ(select_in_flight(list, "CD000000-00")->ids, (std::vector<Uuid>{cid(0xcd)}));
}

}  // namespace
}  // namespace trov::against
