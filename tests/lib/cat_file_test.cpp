/*
 * Reads objects through a git cat-file child process and checks what comes back, also after a
 * refusal on the same process. Good answers come from real git in a temporary repository,
 * malformed ones from a shell script that prints a fixed text once. The parser of the size field
 * is also tested alone.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/import/cat_file.h"
#include "tests/temp_dir.h"

namespace trov::import {
namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A stand-in for git that answers one request with the given output.
CatFile scripted(const std::string& output) {
  // The script waits for the request before it prints. The output is printf's format inside single
  // quotes, so a backslash and n become a newline here, and a quote or percent sign would not come
  // through as written.
  auto c = platform::Child::spawn({"sh", "-c", "read line; printf '" + output + "'"});
  EXPECT_TRUE(c);
  return CatFile{std::move(*c), {}};
}

TEST(CatFile, ReadsObjectsOfARealRepository) {
  test::TempDir d;
  std::string dir = d.path().string();
  ASSERT_EQ(sh("git init -q " + dir), 0);
  std::ofstream(d.path() / "a.txt") << "hello\n";
  std::ofstream(d.path() / "empty");
  // The name and address are given on the command line, so the commit does not need them in the
  // machine's git configuration.
  ASSERT_EQ(sh("cd " + dir + " && git add a.txt empty && git -c user.name=t -c user.email=t@e commit -qm one"), 0);
  auto p = spawn_cat_file(d.path());
  ASSERT_TRUE(p);
  auto a = cat_file_read(*p, "HEAD:a.txt");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->first, "blob");
  EXPECT_EQ(a->second, "hello\n");
  auto empty = cat_file_read(*p, "HEAD:empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->second, "");
  auto commit = cat_file_read(*p, "HEAD");
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->first, "commit");
  auto missing = cat_file_read(*p, "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "git cat-file: nosuch missing");
  // The process stays in step after a refusal.
  EXPECT_EQ(cat_file_read(*p, "HEAD:a.txt")->second, "hello\n");
}

TEST(CatFile, BadAnswers) {
  auto bad_size = scripted("abc blob 12x\\n");
  auto r = cat_file_read(bad_size, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid digit found in string");

  // The header promises 100 bytes, but the script ends after three, so the read meets the end of
  // the stream.
  auto early = scripted("abc blob 100\\nabc");
  r = cat_file_read(early, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), client::Error::Kind::Io);

  // A size no memory could hold is only ever read as far as bytes come.
  auto lying = scripted("abc blob 999999999999999999\\nabc");
  r = cat_file_read(lying, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), client::Error::Kind::Io);

  auto top = scripted("abc blob 18446744073709551615\\n");
  EXPECT_FALSE(cat_file_read(top, "x"));
}

TEST(CatFile, SizeField) {
  // A leading plus is accepted, but a sign alone is not a number.
  EXPECT_EQ(*parse_size("+12"), 12u);
  EXPECT_EQ(*parse_size("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_size("18446744073709551616").error().display(), "number too large to fit in target type");
  EXPECT_EQ(parse_size("").error().display(), "cannot parse integer from empty string");
  EXPECT_FALSE(parse_size("-1"));
  EXPECT_FALSE(parse_size("+"));
}

}  // namespace
}  // namespace trov::import
