// Saving and deleting named views of the changeset and task lists, on both
// back ends, and the canonical query texts they store.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "server/ops/saved_views.h"
#include "tests/db/project_fixture.h"

namespace trov::pages {
namespace {

using db::testing::DemoProjectTest;

// Each text is read once as a changeset filter and once as a task filter, then written back in a
// fixed form. A key the list does not have is dropped, so state never shows in the changeset text.
// For "sort=new&q=+fix+bug+" the plus signs decode to blanks, the outer ones are trimmed, the
// inner one becomes %20, and q is written before sort. In the last row page=x empties the
// changeset filter, while the task filter passes over it and keeps q=a.
TEST(SavedViewQueries, FiltersReadBackToTheirCanonicalText) {
  struct Case {
    const char* sent;
    const char* changesets;  // stored text of the changeset filter
    const char* tasks;       // of the task filter
  };
  const Case cases[] = {
      {"owner=a%2Fb", "owner=a%2Fb", ""},
      {"sort=new&q=+fix+bug+", "q=fix%20bug&sort=new", "q=fix%20bug"},
      {"status=%20", "", ""},
      {"state=open", "", ""},
      {"state=closed&mine=yes&tag=ui", "", "state=closed&tag=ui&mine=1"},
      {"q=a&q=b", "", ""},  // does not read: the empty filter
      {"page=x&q=a", "", "q=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(changeset_filter_query(parse_saved_changeset_filter(c.sent)), c.changesets);
    EXPECT_EQ(task_filter_query(parse_saved_task_filter(c.sent)), c.tasks);
    // The default check has to agree with the writer: a filter is the default exactly when its
    // canonical text is empty.
    EXPECT_EQ(changeset_filter_is_default(parse_saved_changeset_filter(c.sent)), std::string(c.changesets).empty());
  }
}

class SavedViews : public DemoProjectTest {
 protected:
  // Sends one form for the project demo, to the task list's handler or the changeset list's, so
  // that a test can put the same input to both.
  db::ApiResult<void> form(const db::Caller& who, const char* action, const std::string& name, const char* query,
                           bool tasks = false) {
    return run([&](sql::Conn& c) {
      return tasks ? task_view_form(c, who, "demo", action, name, query)
                   : changeset_view_form(c, who, "demo", action, name, query);
    });
  }
  // Reads the row straight from the table, so that saving is not checked through the code under
  // test. The marker "(none)" tells a missing row from a row with an empty query.
  std::string stored(const char* list, const std::string& name, int64_t user = 1) {
    auto r = run([&](sql::Conn& c) {
      return sql::query_all(c, "SELECT query FROM list_filters WHERE user_id = ?1 AND list = ?2 AND name = ?3",
                            {user, std::string(list), name}, sql::decode_text);
    });
    EXPECT_TRUE(r) << r.error().display();
    return r && !r->empty() ? r->front() : "(none)";
  }
};

TEST_P(SavedViews, SaveReplaceAndDelete) {
  // The blanks around the name are trimmed before it is stored; the next save, under the bare
  // name, therefore replaces this row.
  ASSERT_TRUE(form(alice, "save", "  mine  ", "owner=alice"));
  EXPECT_EQ(stored("changesets", "mine"), "owner=alice");
  ASSERT_TRUE(form(alice, "save", "mine", "owner=alice&status=active"));
  EXPECT_EQ(stored("changesets", "mine"), "owner=alice&status=active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM list_filters"), 1);
  // One name per list and per user.
  ASSERT_TRUE(form(alice, "save", "mine", "state=closed", true));
  // Bob, user 2, joins with the read role only, which is enough to keep views of his own.
  exec(fmt::format("INSERT INTO members (project_id, user_id, role) VALUES ({}, 2, 'read')", project_));
  ASSERT_TRUE(form(bob, "save", "mine", "q=x"));
  EXPECT_EQ(stored("tasks", "mine"), "state=closed");
  EXPECT_EQ(stored("changesets", "mine", 2), "q=x");

  // Only Alice's changeset view may go: her task view of the same name has to survive.
  ASSERT_TRUE(form(alice, "delete", "mine", ""));
  EXPECT_EQ(stored("changesets", "mine"), "(none)");
  EXPECT_EQ(stored("tasks", "mine"), "state=closed");
  // Deleting a name that has no row succeeds, so a repeated delete is harmless.
  EXPECT_TRUE(form(alice, "delete", "never saved", ""));
}

TEST_P(SavedViews, Refusals) {
  // Both names are 40 characters long, but the accented one takes 80 bytes, as each character is
  // two bytes in UTF-8. Accepting both shows that the limit counts characters.
  const std::string forty(40, 'x'), accented = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
    return s;
  }();
  EXPECT_TRUE(form(alice, "save", forty, "q=a"));
  EXPECT_TRUE(form(alice, "save", accented, "q=a"));
  struct Case {
    const char* name;
    db::Caller who;
    const char* action;
    std::string view;
    const char* query;
    bool tasks;
    int status;
    // Null where only the status is compared.
    const char* message;
  };
  // The name is checked for a delete as well as for a save, and the action is matched by exact
  // case. The project is not public here, so an anonymous caller gets 404.
  const Case cases[] = {
      {"41 characters", alice, "save", forty + "x", "q=a", false, 400, "a view needs a name, up to 40 characters"},
      {"blanks, also on delete", alice, "delete", "   ", "", false, 400, "a view needs a name, up to 40 characters"},
      {"an empty q", alice, "save", "v", "q=", false, 400, "there is no filter to save"},
      {"only the open task state", alice, "save", "v", "state=open", true, 400, "there is no filter to save"},
      {"a capital S", alice, "Save", "v", "q=a", false, 400, "no action Save"},
      {"anonymous, changesets", db::anonymous_caller(), "save", "v", "q=a", false, 404, nullptr},
      {"anonymous, tasks", db::anonymous_caller(), "save", "v", "q=a", true, 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = form(c.who, c.action, c.view, c.query, c.tasks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The two rows are the 40-character names saved above; no refused form has written one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM list_filters"), 2);
}

TEST_P(SavedViews, ASignedOutCallerOfAPublicProjectMayNotSave) {
  // Once the project is public a signed-out caller can see it, so the refusal is a 403 that asks
  // for a sign-in and no longer the 404 of a hidden project.
  exec(R"(UPDATE projects SET rules = '{"public":true}' WHERE name = 'demo')");
  for (bool tasks : {false, true}) {
    auto r = form(db::anonymous_caller(), "save", "v", "q=a", tasks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "sign in to save views");
  }
}

TROV_DB_BOTH_BACKENDS(SavedViews);

}  // namespace
}  // namespace trov::pages
