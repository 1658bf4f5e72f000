/*
 * Pins down how revision text typed by a user is understood. parse trims the text and turns it
 * into a mainline revision, a changeset, or a range of either, or else gives a reason and a hint.
 * looks_like_revision answers a looser question, whether an argument is a revision or a path, and
 * for that it also looks at the file system. parse_seq takes one mainline number and trims
 * nothing.
 */
#include "lib/revision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trov::revision {
namespace {

TEST(RevisionParse, AcceptsEveryForm) {
  struct Case {
    const char* text;
    RevSpec want;
  };
  // A leading @ selects the mainline forms; other text names a changeset, whose id is kept as
  // typed and need not be hex. Mainline numbers go up to 64 bits and versions up to 32. An end
  // that is missing or a bare @ leaves the range open, and @12..@10 is not put in ascending order.
  const Case cases[] = {
      {"@", Mainline{}},
      {"@12", Mainline{12}},
      {" @12 ", Mainline{12}},
      {"@+5", Mainline{5}},
      {"@18446744073709551615", Mainline{UINT64_MAX}},
      {"@10..@12", MainlineRange{10, 12}},
      {"@10..12", MainlineRange{10, 12}},
      {"@10..", MainlineRange{10, std::nullopt}},
      {"@10..@", MainlineRange{10, std::nullopt}},
      {"@12..@10", MainlineRange{12, 10}},
      {"af13f842", Changeset{"af13f842", std::nullopt}},
      {"AF13", Changeset{"AF13", std::nullopt}},
      {"not-hex", Changeset{"not-hex", std::nullopt}},
      {"af13f842/2", Changeset{"af13f842", 2}},
      {"af13f842/4294967295", Changeset{"af13f842", 4294967295u}},
      {"af13f842/1..3", VersionRange{"af13f842", 1, 3}},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(RevisionParse, RefusesWithReasons) {
  // The two long numbers are one above the largest accepted ones. A range is cut at its first two
  // dots: @1..2..3 starts at @1, and the rest, 2..3, is refused as its end. Unlike mainline
  // ranges, version ranges need both ends.
  const std::pair<const char*, const char*> cases[] = {
      {"   ", "it is empty"},
      {"@ 12", "mainline revisions are numbers"},
      {"@@", "mainline revisions are numbers"},
      {"@-1", "mainline revisions are numbers"},
      {"@18446744073709551616", "mainline revisions are numbers"},
      {"@..", "the start must be a mainline revision like @10"},
      {"@x..3", "the start must be a mainline revision like @10"},
      {"@+..3", "the start must be a mainline revision like @10"},
      {"@3..x", "the end must be a mainline revision like @12"},
      {"@3..@x", "the end must be a mainline revision like @12"},
      {"@1..2..3", "the end must be a mainline revision like @12"},
      {"/2", "a changeset version is written id/N"},
      {"a/b/c", "a changeset version is written id/N"},
      {"af13f842/x", "versions are numbers, like af13f842/2"},
      {"af13f842/", "versions are numbers, like af13f842/2"},
      {"af13f842/4294967296", "versions are numbers, like af13f842/2"},
      {"af13f842/..3", "compare two versions with id/A..B, e.g. af13f842/1..3"},
      {"af13f842/1..", "compare two versions with id/A..B, e.g. af13f842/1..3"},
      {"af13f842/1..x", "compare two versions with id/A..B, e.g. af13f842/1..3"},
  };
  for (auto [text, reason] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    const client::UserError* u = r.error().user_error();
    ASSERT_NE(u, nullptr) << text;
    EXPECT_EQ(u->code, "error");
    std::string msg = u->message;
    // Only the end is compared, because the message begins with the quoted input; the check after
    // the loop covers one whole message.
    EXPECT_TRUE(msg.ends_with(std::string(" is not a revision: ") + reason)) << text << " -> " << msg;
    ASSERT_TRUE(u->hint);
    EXPECT_EQ(*u->hint,
              "write `@12` (mainline revision 12), `@` (the tip), `@10..@12`, `af13f842` (a changeset), "
              "`af13f842/2` (its version 2) or `af13f842/1..3`");
  }
  EXPECT_EQ(parse("@x").error().user_error()->message, "\"@x\" is not a revision: mainline revisions are numbers");
}

TEST(RevisionLooksLike, DecidesAgainstTheFileSystem) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("trov-rev-" + std::to_string(::getpid()));
  fs::create_directories(dir / "af13");
  fs::path was = fs::current_path();
  // The names below are relative, so the process has to stand in this directory for the file
  // checks to find them.
  fs::current_path(dir);
  EXPECT_TRUE(looks_like_revision("af13/2"));
  EXPECT_TRUE(looks_like_revision("af13f842/1..3"));
  EXPECT_TRUE(looks_like_revision("a-F1/1..2..3"));
  // Three characters before the slash are too few, though all are hex digits; the four of af13 are
  // enough.
  EXPECT_FALSE(looks_like_revision("abc/2"));
  EXPECT_FALSE(looks_like_revision("src/main"));
  EXPECT_FALSE(looks_like_revision("af13/1.."));
  EXPECT_FALSE(looks_like_revision("af13/..3"));
  EXPECT_FALSE(looks_like_revision("af13"));
  // The temporary stream closes at the end of the statement, so the file exists for the next
  // check. A name with @ stays a revision in spite of it, while af13/2 becomes a path once such a
  // file is there.
  std::ofstream(dir / "@tip") << "x";
  EXPECT_TRUE(looks_like_revision("@tip"));
  std::ofstream(dir / "af13" / "2") << "x";
  EXPECT_FALSE(looks_like_revision("af13/2"));
  // Step out before deleting, so that the process is not left in a removed directory.
  fs::current_path(was);
  fs::remove_all(dir);
}

TEST(RevisionParseSeq, OneNumberWithoutTrimming) {
  EXPECT_EQ(parse_seq("12"), 12u);
  EXPECT_EQ(parse_seq("@12"), 12u);
  EXPECT_EQ(parse_seq("+12"), 12u);
  // A number is required here, so the bare @ that parse reads as the tip is refused.
  EXPECT_FALSE(parse_seq("@"));
  EXPECT_FALSE(parse_seq(""));
  EXPECT_EQ(parse_seq(" 12").error(), "\" 12\" is not a mainline revision (write @12 or 12)");
}

}  // namespace
}  // namespace trov::revision
