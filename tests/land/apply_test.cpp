/*
 * Feeds single log records to sql::apply_log_record and checks the rows they leave or the error
 * they return. The cases use the fixture's database, project and user, and where a record refers
 * to a changeset or topic, that row is created first. Refused records must leave no partial rows,
 * and accepted ones must change just the columns they are meant to.
 */
#include "server/land/apply.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;

class ApplyTest : public test::LandFixture {};

TEST_P(ApplyTest, AProjectionForAnotherVersionWritesNothing) {
  Uuid id = submit({add_file("a.txt", blob("a\n"))});
  // Counted after the submit, so rows the submit itself may have written are not mistaken for the
  // refused record's.
  auto before = db.count("changeset_projections");
  codec::ProjectionSet p;
  p.changeset_id = id;
  p.version = 4;
  p.content = hash::blob_id(std::string_view("x"));
  auto r = db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, p); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), fmt::format("a projection of {} v4 for a row at v1", id.to_string()));
  EXPECT_EQ(db.count("changeset_projections"), before);
}

TEST_P(ApplyTest, ARecordOutsideATransactionIsAppliedWholeOrNotAtAll) {
  // Two deps where the second insert fails (its topic id repeats the first):
  // the first must not stay behind.
  codec::TopicSaved t;
  t.topic_id = Uuid::new_v4();
  t.name = "t";
  t.user_id = ann.user_id;
  t.created_at = format_now_rfc3339();
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, t); }));
  codec::TopicAfterSet deps;
  deps.topic_id = t.topic_id;
  Uuid other = Uuid::new_v4();
  deps.after = {other, other};
  deps.user_id = ann.user_id;
  deps.created_at = t.created_at;
  auto r = db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, deps); });
  ASSERT_FALSE(r);
  EXPECT_EQ(db.count("topic_deps"), 0);
}

TEST_P(ApplyTest, EditsTouchOnlyWhatTheyCarry) {
  Uuid id = submit({add_file("a.txt", blob("a\n"))});
  std::string persona = text(fmt::format("SELECT CAST(persona_id AS TEXT) FROM changesets WHERE id = '{}'", id.to_string()));
  codec::ChangesetEdited e;
  e.changeset_id = id;
  e.draft = true;
  // The record holds 999 here, yet the row must keep the persona it had, so filling in this field
  // alone does not count as a change to it.
  e.persona_id = 999;
  // The row takes its update time from the record, not from the clock, so the exact text can be
  // compared below.
  e.updated_at = "2030-01-01T00:00:00Z";
  ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, e); }));
  auto r = row(id);
  EXPECT_TRUE(r.draft);
  EXPECT_EQ(text(fmt::format("SELECT CAST(persona_id AS TEXT) FROM changesets WHERE id = '{}'", id.to_string())), persona);
  EXPECT_EQ(text(fmt::format("SELECT updated_at FROM changesets WHERE id = '{}'", id.to_string())), "2030-01-01T00:00:00Z");
}

TEST_P(ApplyTest, RecordsOfUnwrittenKindsAreRefused) {
  // Reserved13 stands for a tag that has no row writer; it must be refused with an error, not
  // silently ignored.
  auto r = db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, codec::Reserved13{}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no rows for a record with tag 13 yet");
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(ApplyTest);

}  // namespace
}  // namespace trov
