// Long texts stored by their parts: what goes in comes back, an edit stores
// only the parts around it, and missing or damaged parts are told apart.

#include "lib/local/text_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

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

// The cuts as a walk from each part's start finds them: the gear hash of
// the bytes from 64 before the smallest part's end, the first mark past
// that end. Parts stored by an earlier client are only met again when the
// cuts stay exactly these.
std::vector<size_t> walked_cuts(std::string_view text) {
  std::array<uint64_t, 256> g{};
  uint64_t x = 0x7472'6f76'6a6f'696eull;
  for (auto& v : g) {
    uint64_t z = (x += 0x9e37'79b9'7f4a'7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebull;
    v = z ^ (z >> 31);
  }
  constexpr size_t min_part = 16 * 1024, max_part = 256 * 1024;
  std::vector<size_t> cuts;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.size(), start + max_part);
    size_t at = end;
    if (end - start > min_part) {
      uint64_t h = 0;
      for (size_t i = start + min_part - 64; i < end; ++i) {
        h = (h << 1) + g[static_cast<uint8_t>(text[i])];
        if (i >= start + min_part && (h & (0xffffull << 48)) == 0) {
          at = i + 1;
          break;
        }
      }
    }
    cuts.push_back(at);
    start = at;
  }
  return cuts;
}

TEST(LocalTextParts, CutsAreTheOnesAWalkFinds) {
  std::mt19937_64 rng(7);
  auto random_bytes = [&](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  const std::string record = record_like(60000);  // several megabytes, marks in many places
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one smallest part", std::string(16 * 1024, 'a')},
      {"just past the smallest part", random_bytes(16 * 1024 + 70)},
      {"no marks: largest parts", std::string(3 * 1024 * 1024 + 5, 'z')},
      {"random bytes", random_bytes(5 * 1024 * 1024 + 123)},
      {"record text", record},
      {"record text cut short", record.substr(0, 1024 * 1024 + 17)},
  };
  for (const auto& c : cases) EXPECT_EQ(local::text_cuts(c.text), walked_cuts(c.text)) << c.what;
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

// Texts planned ahead store as they would unplanned: a plan (moved, as its
// maker hands it on) is taken for the text it was made for, where that text
// lies, short or long; another text stores as before.
TEST(LocalTextParts, PlannedTextsStoreAsUnplannedOnes) {
  const std::string big = record_like(20000), small = "{\"title\":\"short\"}", other = record_like(3000);
  TempDir plain_dir, planned_dir;
  auto plain = open_fresh(plain_dir.path());
  auto planned = open_fresh(planned_dir.path());
  const auto want = TROV_OK(local::put_texts(plain, {big, small, other}));
  std::vector<local::TextPlan> plans;
  plans.push_back(local::plan_text(big));
  plans.push_back(local::plan_text(small));
  std::vector<local::TextPlan> moved = std::move(plans);
  EXPECT_EQ(moved[0].id, want[0]);
  EXPECT_EQ(moved[1].id, want[1]);
  ASSERT_FALSE(moved[0].join.empty());
  EXPECT_EQ(moved[0].pieces.back().data(), moved[0].join.data());  // the join's view moved with it
  {
    local::OfferPlans offer(&moved);
    EXPECT_EQ(TROV_OK(local::put_texts(planned, {big, small, other})), want);
  }
  EXPECT_EQ(objects(planned), objects(plain));
  EXPECT_EQ(TROV_OK(local::get_text(planned, want[0])), big);
  EXPECT_EQ(TROV_OK(local::get_text(planned, want[2])), other);
}

// A text planned from an earlier one's parts is the text planned afresh,
// whatever the edit: at the start, in the middle, at the end, growing or
// shrinking it past a part, or none; and a text given in pieces joins and
// checks as the whole text does.
TEST(LocalTextParts, APlanFromEarlierPartsIsTheFreshPlan) {
  const std::string was = record_like(40000);
  const local::TextPlan was_plan = local::plan_text(was);
  const local::TextParts parts = local::parts_of(was_plan);
  ASSERT_GT(parts.ends.size(), 10u);
  // The earlier text as a record holds it: pieces around its changes.
  const std::string_view w(was);
  const std::string_view was_pieces[] = {w.substr(0, 1), w.substr(1, 11), w.substr(12, was.size() - 14),
                                         w.substr(was.size() - 2)};
  EXPECT_EQ(local::join_of_pieces(was_pieces), was_plan.join);
  EXPECT_TRUE(local::text_has_parts(was_pieces, parts));
  std::string other = was;
  other[was.size() / 3] ^= 1;
  EXPECT_FALSE(local::text_has_parts(std::array{std::string_view(other)}, parts));

  auto edited = [&](size_t at, size_t erase, const std::string& put) {
    std::string t = was;
    t.replace(at, erase, put);
    return t;
  };
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"unchanged", was},
      {"one byte in the middle", edited(was.size() / 2, 1, "Q")},
      {"an entry grows", edited(was.size() / 2, 0, std::string(300, 'x'))},
      {"at the start", edited(3, 0, "start")},
      {"at the end", edited(was.size() - 2, 0, R"(,{"path":"zz"})")},
      {"longer than a part put in", edited(was.size() / 4, 0, record_like(5000))},
      {"a long run taken out", edited(was.size() / 5, was.size() / 3, "")},
      {"two places", edited(100000, 1, "A").replace(was.size() - 90000, 1, "B")},
      {"cut short", was.substr(0, was.size() / 2)},
      {"grown", was + std::string(100, ' ')},
  };
  for (const auto& c : cases) {
    const local::TextPlan fresh = local::plan_text(c.text);
    const local::TextPlan after = local::plan_text_after(c.text, was_pieces, parts);
    EXPECT_EQ(after.join, fresh.join) << c.what;
    EXPECT_EQ(after.ids, fresh.ids) << c.what;
    EXPECT_EQ(after.id, fresh.id) << c.what;
    ASSERT_EQ(after.pieces.size(), fresh.pieces.size()) << c.what;
    for (size_t i = 0; i < after.pieces.size(); ++i) EXPECT_EQ(after.pieces[i], fresh.pieces[i]) << c.what;
  }
  // A text that holds the earlier one's middle elsewhere (as applied.json
  // holds a record's changes) plans the same with the offset of that
  // middle given, or a wrong one.
  const std::string elsewhere = R"({"0123abcd-0000-4000-8000-000000000001":)" + std::string(w.substr(12, was.size() - 14)) + "}";
  const int64_t right[] = {static_cast<int64_t>(elsewhere.find(':') + 1) - 12}, wrong_offset[] = {5};
  for (auto offsets : {std::span<const int64_t>(right), std::span<const int64_t>(wrong_offset)}) {
    const local::TextPlan after = local::plan_text_after(elsewhere, was_pieces, parts, offsets);
    EXPECT_EQ(after.join, local::plan_text(elsewhere).join) << offsets[0];
  }

  // Parts that are not the earlier text's are not taken on trust: the plan
  // is made afresh.
  local::TextParts wrong = parts;
  wrong.ends.back() += 1;
  EXPECT_EQ(local::plan_text_after(was, was_pieces, wrong).join, was_plan.join);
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
