/*
 * Sets a project's description and rules as ann, then reads the projects and events tables to see
 * what was stored. Accepted input is normalized before storage and recorded as an event, while
 * refused input is compared with its exact error message.
 */
#include "server/land/settings.h"

#include <gtest/gtest.h>

#include "tests/land/land_fixture.h"

namespace trov {
namespace {

class SettingsTest : public test::LandFixture {
 protected:
  db::ApiResult<void> describe(const std::string& text) {
    auto a = access(ann);
    return db.run([&](sql::Conn& c) { return ops::set_project_description(c, ann, a, text); });
  }
  db::ApiResult<void> rules(ops::ProjectRules r) {
    auto a = access(ann);
    return db.run([&](sql::Conn& c) { return ops::set_project_rules(c, ann, a, r); });
  }
};

TEST_P(SettingsTest, DescriptionsAreTrimmedPlainText) {
  // Outer spaces go but the inner newline stays, and it appears escaped in the event's JSON.
  ASSERT_TRUE(describe("  one\ntwo  "));
  EXPECT_EQ(text("SELECT description FROM projects WHERE name = 'demo'"), "one\ntwo");
  EXPECT_EQ(text("SELECT detail FROM events WHERE kind = 'project.update'"), "{\"description\":\"one\\ntwo\"}");
  EXPECT_TRUE(describe(std::string(1000, 'x')));
  // The limit is inclusive, so 1001 characters is one too many. Tab, carriage return and U+0085,
  // here as its two UTF-8 bytes, are refused as control characters although newline is allowed.
  for (std::string bad : {std::string(1001, 'x'), std::string("a\tb"), std::string("a\rb"), std::string("a\xc2\x85")}) {
    auto r = describe(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "descriptions are at most 1000 characters of text");
  }
}

TEST_P(SettingsTest, RulesAreCheckedNormalizedAndStored) {
  ops::ProjectRules r;
  // The path is stored as src, without the leading ./ and the trailing slash.
  r.path_owners = {{"./src/", {"ann"}}};
  r.approvals = 50;
  ASSERT_TRUE(rules(r));
  auto stored = ops::parse_project_rules(text("SELECT rules FROM projects WHERE name = 'demo'"));
  ASSERT_EQ(stored.path_owners.size(), 1u);
  EXPECT_EQ(stored.path_owners[0].path, "src");
  EXPECT_EQ(stored.approvals, 50u);
  EXPECT_EQ(db.count("events WHERE kind = 'rules.set'"), 1);

  struct Case {
    ops::ProjectRules rules;
    std::string message;
  };
  ops::ProjectRules personal;
  personal.ready_namespace = "~ann";
  ops::ProjectRules twice;
  // Two rules for one ref are refused even when they are identical.
  twice.ref_rules = {{"rc", {"ci"}, false}, {"rc", {"ci"}, false}};
  ops::ProjectRules tip;
  tip.ref_rules = {{"tip", {}, false}};
  ops::ProjectRules advance;
  // The true flag makes the ref advance on passing checks, and the empty list gives it no check to
  // wait for.
  advance.ref_rules = {{"rc", {}, true}};
  for (const auto& c : std::vector<Case>{
           {personal, "no shared namespace ~ann to move ready changesets to"},
           {twice, "rc has two ref rules"},
           {tip, "`tip` always points at the last land; it can't have a ref rule"},
           {advance, "rc advances when its checks pass, so it needs at least one (--require)"}}) {
    auto bad = rules(c.rules);
    ASSERT_FALSE(bad) << c.message;
    EXPECT_EQ(bad.error().message, c.message);
  }
  // An owner who does not exist is reported as not found, with status 404.
  ops::ProjectRules nobody;
  nobody.path_owners = {{"src", {"nobody"}}};
  auto missing = rules(nobody);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  // The count is still 1 after five refused calls, so a refusal leaves no event.
  EXPECT_EQ(db.count("events WHERE kind = 'rules.set'"), 1);
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(SettingsTest);

}  // namespace
}  // namespace trov
