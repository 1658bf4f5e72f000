// Long texts stored by their parts: what goes in comes back, an edit stores
// only the parts around it, and missing or damaged parts are told apart.

#include "lib/local/text_parts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/sqlite.h"
#include "lib/local/store.h"
#include "lib/local/gc.h"
#include "tests/lib/local_fixture.h"
#include "tests/lib/record_fixture.h"

namespace trov {
namespace {

using testing_local::open_fresh;
using testing_local::query_int;
using testing_local::TempDir;

// A text like a changeset record: many short entries, each one different.
std::string record_like(size_t entries) {
  std::string out = "{\"changes\":[";
  for (size_t i = 0; i < entries; ++i) {
    if (i) out += ',';
    out += "{\"path\":\"dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".c\",\"blob\":\"" +
           hash::to_hex(hash::blob_id(std::to_string(i))) + "\"}";
  }
  return out + "]}";
}

int64_t objects(const local::LocalStore& s) { return query_int(s.conn(), "SELECT count(*) FROM objects"); }

TEST(LocalTextParts, CutsFollowTheBytesNearThemAndStayInBounds) {
  const std::string text = record_like(20000);
  ASSERT_GT(text.size(), 6 * local::PARTS_FROM);
  auto cuts = local::text_cuts(text);
  ASSERT_FALSE(cuts.empty());
  EXPECT_EQ(cuts.back(), text.size());
  for (size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++]) {
    EXPECT_LE(cuts[i] - from, 256u * 1024);
    if (i + 1 < cuts.size()) EXPECT_GE(cuts[i] - from, 16u * 1024);
  }
  // Bytes put in near the start: the cuts from a little past them on are the
  // old ones moved along.
  std::string edited = text;
  edited.insert(1000, "inserted");
  auto moved = local::text_cuts(edited);
  size_t shared = 0;
  for (size_t c : cuts)
    if (c > 300 * 1024 && std::find(moved.begin(), moved.end(), c + 8) != moved.end()) ++shared;
  size_t later = std::count_if(cuts.begin(), cuts.end(), [](size_t c) { return c > 300 * 1024; });
  EXPECT_EQ(shared, later);
}

TEST(LocalTextParts, RoundTripAndAnEditStoresLittle) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  const std::string big = record_like(20000), small = "{\"title\":\"short\"}";
  auto ids = TROV_OK(local::put_texts(s, {big, small}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], hash::blob_id(small));  // a short text is a blob of its own bytes
  EXPECT_EQ(TROV_OK(local::get_text(s, ids[0])), big);
  EXPECT_EQ(TROV_OK(local::get_text(s, ids[1])), small);
  EXPECT_TRUE(TROV_OK(local::text_part_ids(s, ids[1])).empty());
  const auto parts = TROV_OK(local::text_part_ids(s, ids[0]));
  EXPECT_GT(parts.size(), 10u);

  // The same text again stores nothing; one entry changed stores its part
  // (two where the change moves a cut) and a new joining blob.
  const int64_t before = objects(s);
  EXPECT_EQ(TROV_OK(local::put_texts(s, {big}))[0], ids[0]);
  EXPECT_EQ(objects(s), before);
  std::string edited = big;
  edited.replace(big.size() / 2, 4, "EDIT");
  Hash edited_id = TROV_OK(local::put_texts(s, {edited}))[0];
  EXPECT_LE(objects(s) - before, 4);
  EXPECT_EQ(TROV_OK(local::get_text(s, edited_id)), edited);
  EXPECT_EQ(TROV_OK(local::get_text(s, ids[0])), big);
  EXPECT_FALSE(TROV_OK(local::get_text(s, hash::blob_id("never stored"))));
}

TEST(LocalTextParts, AMissingPartReadsAsNoneADamagedJoinAsAnError) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  const std::string big = record_like(20000);
  Hash id = TROV_OK(local::put_texts(s, {big}))[0];
  auto parts = TROV_OK(local::text_part_ids(s, id));
  ASSERT_FALSE(parts.empty());
  TROV_OK(local::gc(s, {id}, *local::max_object_rowid(s)));  // the join kept, its parts gone
  EXPECT_FALSE(TROV_OK(local::get_text(s, id)));

  // A joining blob whose size does not add up.
  Bytes join = s.get_raw(id).value().value();
  join.pop_back();
  Hash damaged = s.put(ObjectKind::Blob, join).value();
  EXPECT_FALSE(local::get_text(s, damaged));
}

}  // namespace
}  // namespace trov
