#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/land/projection.h"
#include "server/land/projection_memo.h"
#include "server/land/reset.h"
#include "server/land/unland.h"
#include "tests/land/land_fixture.h"

namespace trov {
namespace {

using test::add_file;
using test::edit_file;

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) (out += l) += '\n';
  return out;
}

// A mainline whose f.txt has ten lines, a changeset `x` editing its first
// line, and a land that edits its last line, which leaves `x` stale.
class ProjectionTest : public test::LandFixture {
 protected:
  void SetUp() override {
    test::LandFixture::SetUp();
    if (IsSkipped()) return;
    v1 = blob(lines({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
    ASSERT_TRUE(land({submit({add_file("f.txt", v1)}, 0, "base")}));
    x = submit({edit_file("f.txt", v1, blob(lines({"A", "b", "c", "d", "e", "f", "g", "h", "i", "j"})))}, 1, "x");
    v2 = blob(lines({"a", "b", "c", "d", "e", "f", "g", "h", "i", "J"}));
    ASSERT_TRUE(land({submit({edit_file("f.txt", v1, v2)}, 1, "tail")}));
  }

  // x projected on a connection with the no-write mark.
  db::ChangesetRow in_memory() {
    auto r = db.run([&](sql::Conn& c) -> db::ApiResult<db::ChangesetRow> {
      auto loaded = TROV_TRY(db::api(db::load_changeset(c, x)));
      c.set_no_write(true);
      return projection::project_changeset(c, std::move(*loaded));
    });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : db::ChangesetRow{};
  }

  // x as the writing projection leaves it, in a transaction rolled back after.
  db::ChangesetRow written_then_undone() {
    auto r = db.run([&](sql::Conn& c) -> db::ApiResult<db::ChangesetRow> {
      auto tx = TROV_TRY(db::api(c.begin()));
      auto loaded = TROV_TRY(db::api(db::load_changeset(c, x)));
      auto out = projection::project_changeset(c, std::move(*loaded));
      (void)tx.rollback();
      return out;
    });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : db::ChangesetRow{};
  }

  void expect_same(const db::ChangesetRow& got, const db::ChangesetRow& want) {
    EXPECT_EQ(got.changes, want.changes);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.base_seq, want.base_seq);
    EXPECT_EQ(got.stale_seq, want.stale_seq);
    EXPECT_EQ(got.conflicts, want.conflicts);
  }

  Bytes bytes(const std::string& sql) {
    auto r = db.run([&](sql::Conn& c) { return sql::query_row(c, sql, {}, sql::decode_bytes); });
    EXPECT_TRUE(r) << sql << ": " << r.error().display();
    return r ? *r : Bytes{};
  }
  Bytes content_of_x() { return bytes(fmt::format("SELECT content FROM changesets WHERE id = '{}'", x.to_string())); }

  Hash v1, v2;
  Uuid x;
};

TEST_P(ProjectionTest, AConnectionThatMustNotWriteProjectsInMemoryOnly) {
  ASSERT_EQ(row(x).stale_seq, 1);
  ASSERT_EQ(row(x).base_seq, 2);
  const auto projections = db.count("changeset_projections");
  const Bytes content = content_of_x();

  auto p = in_memory();
  EXPECT_FALSE(p.stale_seq);
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0].old->blob, v2);  // rebased onto the tip's f.txt
  expect_same(p, written_then_undone());
  // Nothing reached the database: the row is still stale with its old content.
  EXPECT_EQ(db.count("changeset_projections"), projections);
  EXPECT_EQ(content_of_x(), content);
  EXPECT_EQ(row(x).stale_seq, 1);

  // The writing path, on a connection without the mark, records it.
  ASSERT_TRUE(db.run([&](sql::Conn& c) -> db::ApiResult<db::ChangesetRow> {
    auto loaded = TROV_TRY(db::api(db::load_changeset(c, x)));
    return projection::project_changeset(c, std::move(*loaded));
  }));
  EXPECT_EQ(db.count("changeset_projections"), projections + 1);
  EXPECT_FALSE(row(x).stale_seq);
}

TEST_P(ProjectionTest, TheRunnerClearsTheMarkForTheNextOperation) {
  ASSERT_TRUE(db.run([](sql::Conn& c) -> db::ApiResult<bool> {
    c.set_no_write(true);
    return true;
  }));
  auto mark = db.run([](sql::Conn& c) -> db::ApiResult<bool> { return c.no_write(); });
  ASSERT_TRUE(mark);
  EXPECT_FALSE(*mark);
}

TEST_P(ProjectionTest, AProjectionIsComputedOnceAcrossRequests) {
  auto first = in_memory();
  // Point the tip at the older tree: a new computation would now merge
  // against it, but the next request is served the remembered projection.
  const std::string tree2 = "SELECT tree FROM mainline WHERE seq = 2";
  const Bytes tip_tree = bytes(tree2);
  ASSERT_TRUE(db.run([&](sql::Conn& c) {
    return c.execute("UPDATE mainline SET tree = (SELECT tree FROM mainline WHERE seq = 1) WHERE seq = 2 AND project_id = ?1",
                     {project});
  }));
  ASSERT_NE(bytes(tree2), tip_tree);
  expect_same(in_memory(), first);
  EXPECT_NE(written_then_undone().changes, first.changes);
}

TEST_P(ProjectionTest, ARememberedProjectionWhoseGraphIsGoneIsComputedAgain) {
  auto want = in_memory();
  auto r = row(x);
  auto bogus = std::make_shared<projection::Projection>();
  bogus->changes = want.changes;
  bogus->changes[0].new_->graph = hash::blob_id(std::string_view("a graph never stored"));
  bogus->base_seq = r.base_seq;
  bogus->stale_seq = *r.stale_seq;
  bogus->version = r.version;
  projection::memo().insert({x, r.base_seq, r.version, *r.stale_seq}, bogus);
  expect_same(in_memory(), want);
  // The fresh computation replaced the entry.
  auto now = projection::memo().find({x, r.base_seq, r.version, *r.stale_seq});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->changes, want.changes);
}

TEST_P(ProjectionTest, LandsResetsAndUndoingNeverServeAnOldProjection) {
  auto before = in_memory();
  // Another land on the same file: x is projected onto the new tip.
  Hash v3 = blob(lines({"a", "b", "c", "d", "E", "f", "g", "h", "i", "J"}));
  auto l3 = land({submit({edit_file("f.txt", v2, v3)}, 2, "middle")});
  ASSERT_TRUE(l3) << l3.error().message;
  auto after_land = in_memory();
  EXPECT_EQ(after_land.changes[0].old->blob, v3);
  expect_same(after_land, written_then_undone());

  // Reset to @2: the tip's f.txt is v2 again.
  reset::ResetRequest rr{2, 3, false, ""};
  auto reset = reset::reset_mainline_checked(db.db(), sql::StopContext::worker(), ann, access(ann), rr);
  ASSERT_TRUE(reset) << reset.error().message;
  auto after_reset = in_memory();
  EXPECT_EQ(after_reset.changes[0].old->blob, v2);
  expect_same(after_reset, written_then_undone());

  // Undoing the land of @2 takes f.txt back to v1.
  unland::UnlandRequest ur{{"@2"}, 4, false, ""};
  auto undone = unland::unland_lands(db.db(), sql::StopContext::worker(), ann, access(ann), ur);
  ASSERT_TRUE(undone) << undone.error().message;
  auto after_undo = in_memory();
  EXPECT_EQ(after_undo.changes[0].old->blob, v1);
  expect_same(after_undo, written_then_undone());
  EXPECT_NE(after_undo.changes, before.changes);
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(ProjectionTest);

TEST(ProjectionMemo, AnInsertAtTheLimitEmptiesItFirst) {
  projection::Memo m;
  auto p = std::make_shared<const projection::Projection>();
  Uuid id = Uuid::new_v4();
  for (size_t i = 0; i < projection::Memo::EMPTY_AT; ++i) m.insert({id, int64_t(i), 1, 0}, p);
  EXPECT_EQ(m.size(), projection::Memo::EMPTY_AT);
  // Replacing an entry is still an insert at the limit.
  auto q = std::make_shared<const projection::Projection>();
  m.insert({id, 7, 1, 0}, q);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.find({id, 7, 1, 0}), q);
  EXPECT_FALSE(m.find({id, 8, 1, 0}));
  // Keys differ by every member.
  m.insert({id, 7, 2, 0}, p);
  m.insert({id, 7, 1, 3}, p);
  m.insert({Uuid::new_v4(), 7, 1, 0}, p);
  EXPECT_EQ(m.size(), 4u);
}

}  // namespace
}  // namespace trov
