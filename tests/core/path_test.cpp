/*
 * Checks which paths are accepted, how loosely written ones are tidied, and how path filters
 * match. check_path either returns the path unchanged or names the first rule it breaks.
 * normalize_path only strips text at the ends and does not validate, so its result still has to go
 * through check_path. The filters compare whole components, not plain string prefixes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/path.h"

namespace trov {
namespace {

using namespace std::string_literals;

TEST(CheckPath, Rule) {
  struct Case {
    std::string path;
    std::string error;  // empty: valid
  };
  // The backslash and NUL check covers the whole text before any component is looked at.
  // Components are then judged from left to right. Only the exact name .trov is reserved, at any
  // depth, so ".trovx", "a.trov" and ".TROV" pass, as do newlines, quotes and "...".
  const Case cases[] = {
      {"", "empty path"},
      {"a\\b", "path \"a\\\\b\" contains a backslash or NUL"},
      {"a\0b"s, "path \"a\\0b\" contains a backslash or NUL"},
      {"a\\/b//", "path \"a\\\\/b//\" contains a backslash or NUL"},  // the earlier check wins
      {"/a", "path \"/a\" has an invalid component"},
      {"a/", "path \"a/\" has an invalid component"},
      {"a//b", "path \"a//b\" has an invalid component"},
      {"./a", "path \"./a\" has an invalid component"},
      {"a/./b", "path \"a/./b\" has an invalid component"},
      {"a/../b", "path \"a/../b\" has an invalid component"},
      {"..", "path \"..\" has an invalid component"},
      {"../../etc/passwd", "path \"../../etc/passwd\" has an invalid component"},
      {"/", "path \"/\" has an invalid component"},
      {".trov", "path \".trov\" is inside .trov"},
      {".trov/x", "path \".trov/x\" is inside .trov"},
      {"a/.trov/x", "path \"a/.trov/x\" is inside .trov"},
      {"a/.trov", "path \"a/.trov\" is inside .trov"},
      {"a/.trov/..", "path \"a/.trov/..\" is inside .trov"},  // components in order
      {"a\n\"b", ""},
      {".trovx", ""},
      {"a.trov", ""},
      {".TROV", ""},
      {"a/b/c.txt", ""},
      {"...", ""},
      {"\xc3\xa9t\xc3\xa9/x", ""},
  };
  for (const auto& c : cases) {
    auto r = object::check_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().display();
      EXPECT_EQ(r->str(), c.path);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(NormalizePath, Strips) {
  // Leading "./" goes before a leading slash: ".//a" becomes "/a" and then "a". It is not looked
  // for again afterwards, so "/./a" stops at "./a". Inner parts such as "//" and ".." stay for
  // check_path to refuse.
  const std::pair<std::string, std::string> cases[] = {
      {"././a/b/", "a/b"}, {"/a", "a"},     {".//a", "a"},     {"./", ""},
      {"/./a", "./a"},     {"a//b", "a//b"}, {"a/../b", "a/../b"}, {"a\\b/", "a\\b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(object::normalize_path(in), out) << in;
  EXPECT_FALSE(object::check_path(object::normalize_path("/./a")));
}

TEST(PathFilters, UnderAndRelated) {
  using List = std::vector<std::string>;
  struct Case {
    std::string path;
    List list;
    bool under, related;
  };
  // A path is under an entry when it equals the entry or lies below it. It is related also when it
  // is a parent of one: "a" is not under "a/b" but is related to it. An empty list, or an empty
  // entry in it, matches everything.
  const Case cases[] = {
      {"a/b", {"a"}, true, true},
      {"a", {"a"}, true, true},
      {"ab", {"a"}, false, false},
      {"a", {"a/b"}, false, true},
      {"a/b/c", {"a"}, true, true},
      {"b", {"a/b"}, false, false},
      {"a", {"ab"}, false, false},
      {"x", {}, true, true},
      {"x/y", {"q", ""}, true, true},
      {"a/bc", {"a/b"}, false, false},
      {"a", {"q", "a/b/c"}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object::path_under(c.path, c.list), c.under) << c.path;
    EXPECT_EQ(object::path_related(c.path, c.list), c.related) << c.path;
  }
}

}  // namespace
}  // namespace trov
