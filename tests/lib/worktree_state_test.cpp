/*
 * Checks how worktree state, applied changes, base maps and index entries turn into JSON and back,
 * and when the state file is rewritten. Values are built from one-byte fills and serialised, and
 * the text is compared exactly or by substring; several are then parsed again and compared with
 * the original. Tests that touch files each use their own temporary directory, so none depends on
 * what another left behind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lib/worktree/state.h"
#include "tests/lib/worktree_fixture.h"

namespace trov::worktree {
namespace {

using worktree_test::TempDir;

// Repeats one byte through the whole hash, so h(1) prints as "01" over and over, which is the text
// HEX1 spells out.
Hash h(char c) {
  Hash x;
  x.bytes.fill(static_cast<uint8_t>(c));
  return x;
}

// Repeats one byte through the id, so ids sort by that byte and u(0x22) prints as groups of twos.
Uuid u(uint8_t b) {
  Uuid x;
  x.bytes.fill(b);
  return x;
}

// The id in current also stands in applied. The optional fields stay unset, so the first test can
// see how absence is written.
WorktreeState sample() {
  WorktreeState s;
  s.server = "https://example.org";
  s.project = "demo";
  s.view = {"src"};
  s.base_seq = 7;
  s.base_tree = h(1);
  s.applied = {u(0x22)};
  s.current = u(0x22);
  s.encoding = 2;
  return s;
}

// The replace empties the string of zeros, so the value is just 32 copies of "01", which makes 64
// hex digits.
const std::string HEX1 = std::string(32, '0').replace(0, 32, "") + [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "01";
  return s;
}();

TEST(WorktreeState, WritesCompactJsonInDeclarationOrder) {
  WorktreeState s = sample();
  // The exact comparison pins key order, the lack of spaces and the treatment of unset fields:
  // view_name and base_root appear as null, history does not appear at all.
  EXPECT_EQ(state_json(s),
            "{\"server\":\"https://example.org\",\"project\":\"demo\",\"view\":[\"src\"],\"view_name\":null,"
            "\"base_seq\":7,\"base_tree\":\"" + HEX1 +
                "\",\"applied\":[\"22222222-2222-2222-2222-222222222222\"],"
                "\"current\":\"22222222-2222-2222-2222-222222222222\",\"base_root\":null,\"encoding\":2}");
  // An empty history is not the same as none: it is written as an object and must read back as
  // present.
  s.history = History{};
  std::string j = state_json(s);
  EXPECT_NE(j.find(",\"history\":{\"applied\":[],\"current\":null,\"landed\":[],\"out\":[]}}"), std::string::npos) << j;
  auto back = read_worktree_state_from_str(j);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, s);
  // A landed changeset carries `git` only when it came from git.
  const Uuid landed = *Uuid::parse("33333333-3333-3333-3333-333333333333");
  // The expected text closes the object right after owner, so even a null git key would fail here.
  s.history->landed = {records::LandedRef{landed, "t", "o", std::nullopt}};
  EXPECT_NE(state_json(s).find("\"landed\":[{\"id\":\"33333333-3333-3333-3333-333333333333\",\"title\":\"t\","
                               "\"owner\":\"o\"}]"),
            std::string::npos)
      << state_json(s);
  s.history->landed[0].git = records::GitOrigin{"c", "a", "s", "", "", ""};
  EXPECT_NE(state_json(s).find("\"owner\":\"o\",\"git\":{\"commit\":\"c\""), std::string::npos) << state_json(s);
  EXPECT_EQ(*read_worktree_state_from_str(state_json(s)), s);
}

TEST(WorktreeState, ReadingRules) {
  std::string tree = "\"" + HEX1 + "\"";
  // Absent keys take their defaults; an unknown key is skipped.
  auto s = read_worktree_state_from_bytes("{\"newer\":[1],\"project\":\"p\",\"server\":\"s\",\"base_seq\":1,\"base_tree\":" + tree + "}");
  ASSERT_TRUE(s) << s.error().display();
  // A missing encoding reads as 0, not as the 2 that sample() uses.
  EXPECT_EQ(s->encoding, 0u);
  EXPECT_TRUE(s->view.empty());
  EXPECT_FALSE(s->history);

  // Each message is a substring of the displayed error. The second document lacks both server and
  // project, and the one declared first is named. The fourth reports the duplicate although other
  // required fields are missing too.
  struct Case {
    std::string doc;
    std::string message;
  } cases[] = {
      {"{\"server\":\"s\",\"project\":\"p\",\"base_seq\":1}", "missing field `base_tree`"},
      {"{\"base_seq\":1,\"base_tree\":" + tree + "}", "missing field `server`"},
      {"[\"s\",\"p\",[],null,1]", "invalid length 5, expected struct WorktreeState with 11 elements"},
      {"{\"server\":\"s\",\"server\":\"t\"}", "duplicate field `server`"},
      {"7", "expected struct WorktreeState"},
  };
  for (const auto& c : cases) {
    auto r = read_worktree_state_from_bytes(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  // The array form, left off at the end.
  auto a = read_worktree_state_from_str("[\"s\",\"p\",[],null,1," + tree + "]");
  // Array elements follow declaration order: the fifth, 1, is base_seq and the sixth is base_tree.
  // The five places after it may be left off.
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->base_seq, 1u);
  // base_root is ninth in that order, hence 8. The lookup is case sensitive, and SIZE_MAX means
  // there is no such field.
  EXPECT_EQ(worktree_state_field_index("base_root"), 8u);
  EXPECT_EQ(worktree_state_field_index("Server"), SIZE_MAX);
}

TEST(WorktreeState, WritesOnlyWhenTheBytesChange) {
  TempDir dir;
  auto path = dir.path() / "worktree.json";
  ASSERT_TRUE(write_state_file(path, sample()));
  auto t0 = worktree_test::mtime_of(path);
  // Without the pause, a second write could land on the same timestamp and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(write_state_file(path, sample()));
  EXPECT_TRUE(worktree_test::same_time(t0, worktree_test::mtime_of(path)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "worktree.tmp"));
  WorktreeState changed = sample();
  changed.base_seq = 8;
  ASSERT_TRUE(write_state_file(path, changed));
  EXPECT_EQ(worktree_test::get(path), state_json(changed));

  // The worktree.json written above lies directly in the directory, so it is not found, and the
  // missing file comes back as an Io error instead of a default state.
  auto read = read_state(dir.path());  // no .trov here
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), client::Error::Kind::Io);
}

TEST(WorktreeState, AppliedChangesAndLegacyFiles) {
  TempDir dir;
  auto path = dir.path() / "applied.json";
  ASSERT_TRUE(write_applied_file(path, {}));
  EXPECT_EQ(worktree_test::get(path), "{}");
  AppliedChanges applied;
  // The larger id goes in first, so the order check below shows that the output is sorted by id.
  applied[u(0x99)] = {FileChange{"b", std::nullopt, FileRef{h(2)}, std::nullopt, {}}};
  applied[u(0x11)] = {FileChange{"a", FileRef{h(1), true}, std::nullopt, std::nullopt, {}}};
  std::string j = applied_json(applied);
  EXPECT_LT(j.find("11111111-"), j.find("99999999-"));
  auto back = read_applied_from_bytes(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, applied);
  // One key that is not an id fails the whole document, even when its list is empty.
  EXPECT_FALSE(read_applied_from_bytes("{\"not-a-uuid\":[]}"));

  // base.json: absent is empty, broken is "parsing {}".
  auto none = read_base_json(dir.path() / "base.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  worktree_test::put(dir.path() / "base.json", "{\"a\":");
  auto bad = read_base_json(dir.path() / "base.json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("parsing " + (dir.path() / "base.json").string()), std::string::npos);

  // index.json entries: link defaults to false, exec is required.
  auto e = read_index_entry_from_bytes("{\"size\":3,\"mtime_ns\":9,\"blob\":\"" + HEX1 + "\",\"exec\":false}");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->link);
  // Leaving out exec is refused in the object form and also in an array that ends after blob.
  EXPECT_FALSE(read_index_entry_from_bytes("{\"size\":3,\"mtime_ns\":9,\"blob\":\"" + HEX1 + "\"}"));
  EXPECT_FALSE(read_index_entry_from_bytes("[3,9,\"" + HEX1 + "\"]"));
}

}  // namespace
}  // namespace trov::worktree
