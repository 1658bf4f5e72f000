/*
 * Checks the rules for names, namespaces, tags, titles, version numbers, release assets, ref rules
 * and Git signature lines. The checking functions accept their input or return an error, and many
 * cases compare its full text, so a reworded message or a changed order of rules fails here. The
 * parsers of versions and signatures have no error path: a number they can't read becomes 0.
 * Lengths of tags and titles are counted in characters, those of details in bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/build_info.h"
#include "core/names.h"

namespace trov {
namespace {

// The caller passes the name with its quotes, so an empty name is given as two quote characters.
std::string name_message(const char* kind, const char* quoted_name) {
  return std::string("invalid ") + kind + " name " + quoted_name +
         ": use 1-64 letters, digits, '-', '_' or '.', starting with a letter or digit";
}

TEST(Names, CheckName) {
  struct Case {
    std::string name;
    bool ok;
  };
  // 64 characters pass and 65 fail. Unlike tags, names take ASCII letters only, and '-', '_' and
  // '.' can't come first.
  const Case cases[] = {
      {"my-project_1.0", true}, {"9lives", true}, {"Alice", true},        {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"-x", false}, {"_x", false},        {".x", false},
      {"a b", false},           {"caf\u00e9", false}, {"", false},        {"a/b", false},
      {"a~", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_name("project", c.name).has_value(), c.ok) << c.name;
  auto e = check_name("project", "a b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(e.error().display(), name_message("project", "\"a b\""));
  EXPECT_EQ(check_name("persona", "").error().display(), name_message("persona", "\"\""));
}

TEST(Names, CheckNamespace) {
  for (const char* ok : {"team", "team/backend", "~alice/exp", "~alice", "a/b/c/d"})
    EXPECT_TRUE(check_namespace(ok)) << ok;
  EXPECT_EQ(check_namespace("a/b/c/d/e").error().display(),
            "namespace \"a/b/c/d/e\" is nested too deep: at most 4 parts, like team/backend");
  // One leading '~' is taken off before the first part is checked, so here an empty name is left
  // to report.
  EXPECT_EQ(check_namespace("~").error().display(), name_message("namespace", "\"\""));
  // In a later part '~' has no special meaning and stays in the quoted name.
  EXPECT_EQ(check_namespace("team/~x").error().display(), name_message("namespace", "\"~x\""));
  // Slashes at an end or side by side make empty parts, which fail as names. In "~~a" only the
  // first '~' is taken off, and "~a" is no valid name.
  for (const char* bad : {"", "/team", "team/", "a//b", "~~a", "team/-x"}) {
    auto e = check_namespace(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind(), CoreError::Kind::Invalid);
  }
}

TEST(Names, PersonalNamespaces) {
  EXPECT_EQ(personal_namespace("alice"), "~alice");
  EXPECT_EQ(personal_namespace_owner("~alice"), "alice");
  EXPECT_EQ(personal_namespace_owner("~alice/exp"), "alice");
  // The owner is whatever stands between the '~' and the first slash, and it is not checked, so it
  // can be empty. That differs from nullopt, which means the namespace is not personal.
  EXPECT_EQ(personal_namespace_owner("~"), "");
  EXPECT_EQ(personal_namespace_owner("team/~bob"), std::nullopt);
  EXPECT_EQ(personal_namespace_owner("team"), std::nullopt);
  EXPECT_EQ(personal_namespace_owner(""), std::nullopt);
}

TEST(Names, PathHelpers) {
  EXPECT_TRUE(path_is_within("src/lib", "src"));
  EXPECT_TRUE(path_is_within("src", "src"));
  // A shared prefix is not enough: the parent must be followed by a slash or be the whole path.
  EXPECT_FALSE(path_is_within("srcx", "src"));
  EXPECT_FALSE(path_is_within("src", "src/lib"));
  EXPECT_TRUE(path_is_within("", ""));
  EXPECT_TRUE(path_is_within("/x", ""));
  // An empty parent follows the same rule and is not a root that holds every path.
  EXPECT_FALSE(path_is_within("x", ""));
  EXPECT_EQ(parent_path("a/b/c"), "a/b");
  EXPECT_EQ(parent_path("a"), std::nullopt);
  EXPECT_EQ(first_path_segment("a/b/c"), "a");
  EXPECT_EQ(first_path_segment("a"), "a");
}

TEST(Tags, CheckTag) {
  struct Case {
    std::string text;
    std::string want;  // the tag, or the message
    bool ok;
  };
  const std::string not_tag = " is not a tag: use letters and digits, with - _ . or / between them";
  // The text is trimmed, loses its leading '#' signs, has each run of white space turned into one
  // hyphen and is lower-cased: "  #Web UI " becomes "web-ui". Hyphens typed by the user are not
  // merged. Only then come the checks for empty, too long and bad characters, so a message quotes
  // the converted tag and not the input.
  const Case cases[] = {
      {"  #Web UI ", "web-ui", true},
      {"##perf", "perf", true},
      {"# spaced  out\tinside ", "spaced-out-inside", true},
      {"a--b", "a--b", true},
      {"v1.2/x", "v1.2/x", true},
      {"\u00c9T\u00c9", "\u00e9t\u00e9", true},            // full Unicode lower-casing
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", true},  // final sigma
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e", true},  // letters of any script
      {"\u0663\u0664", "\u0663\u0664", true},              // Arabic-Indic digits
      {"\u00a0x\u2003", "x", true},                        // Unicode white space is trimmed
      {"-x", "\"-x\"" + not_tag, false},
      {"x-", "\"x-\"" + not_tag, false},
      {"x!", "\"x!\"" + not_tag, false},
      {"\u00e9-", "\"\u00e9-\"" + not_tag, false},
      // İ lower-cases to i and a combining dot, which is not a letter.
      {"\u0130x", "\"i\u0307x\"" + not_tag, false},
      {"#", "a tag can't be empty", false},
      {"   ", "a tag can't be empty", false},
      {"", "a tag can't be empty", false},
      {std::string(33, 'a'), "the tag \"" + std::string(33, 'a') + "\" is too long (at most 32 characters)", false},
      // The length is checked before the characters.
      {std::string(33, '!'), "the tag \"" + std::string(33, '!') + "\" is too long (at most 32 characters)", false},
  };
  for (const auto& c : cases) {
    auto r = check_tag(c.text);
    // Must end the test on a mismatch, because the next line reads the value or the error
    // depending on c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.text;
  }
  // 32 characters pass even when they are wider than 32 bytes.
  std::string wide;
  // Each of these letters takes two bytes, so 32 of them are 64 bytes.
  for (int i = 0; i < 32; ++i) wide += "\u00e9";
  EXPECT_TRUE(check_tag(wide));
  EXPECT_FALSE(check_tag(wide + "\u00e9"));
}

TEST(Tags, ParseTagList) {
  // Commas and line feeds separate tags, while a space stays inside one. Empty entries are
  // skipped, and the result is sorted with duplicates removed after conversion, so "Perf" and
  // "perf" count once.
  auto r = parse_tag_list("perf, web ui\nPerf,,cli");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"cli", "perf", "web-ui"}));
  EXPECT_EQ(*parse_tag_list("#CLI, cli"), std::vector<std::string>{"cli"});
  EXPECT_EQ(*parse_tag_list(" , \n"), std::vector<std::string>{});
  // The first bad tag fails the whole list, and later ones are not reported.
  auto bad = parse_tag_list("ok,bad!,worse!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "\"bad!\" is not a tag: use letters and digits, with - _ . or / between them");
}

TEST(Titles, CheckAttestationTitle) {
  const std::string too_long =
      "an attestation's title is 101 characters, more than 100: keep it to a short summary (40 to 80 characters) "
      "and put the rest in its details (`--details`, `--details-file`)";
  const std::string one_line =
      "an attestation's title is one line: put the rest in its details (`--details`, `--details-file`)";
  EXPECT_TRUE(check_attestation_title(std::string(100, 'x'), 0));
  EXPECT_EQ(check_attestation_title(std::string(101, 'x'), 0).error(), too_long);
  std::string hundred_wide;
  for (int i = 0; i < 100; ++i) hundred_wide += "\u00e9";
  EXPECT_TRUE(check_attestation_title(hundred_wide, 0));  // counted in characters
  // The second argument is the size of the details in bytes; 1048576 is the largest that passes.
  EXPECT_TRUE(check_attestation_title("ok", 1048576));
  EXPECT_EQ(check_attestation_title("ok", 1048577).error(),
            "an attestation's details are 1048577 bytes, more than 1048576");
  EXPECT_EQ(check_attestation_title("a\rb", 0).error(), one_line);
  EXPECT_EQ(check_attestation_title("a\nb", 0).error(), one_line);
  // First failing rule wins.
  EXPECT_EQ(check_attestation_title(std::string(200, 'x') + "\n", 5000000).error(), one_line);
}

TEST(Titles, SplitTitleDetails) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_title_details("  Fix the thing  "), (P{"Fix the thing", ""}));
  // With more than one line, the details hold the whole text, first line included, trimmed and
  // with CRLF turned into LF.
  EXPECT_EQ(split_title_details("Fix it\r\n\r\nBecause.\r\n"), (P{"Fix it", "Fix it\n\nBecause."}));
  // A lone line of 100 characters still fits as a title, so it is neither cut nor copied to the
  // details.
  EXPECT_EQ(split_title_details(std::string(100, 'a')), (P{std::string(100, 'a'), ""}));

  // 78 letters, two blanks, then more: cut at 79 characters, trailing blank dropped.
  std::string line = std::string(78, 'a') + "  " + std::string(40, 'b');
  ASSERT_EQ(line.size(), 120u);
  // The cut leaves room for the ellipsis within 80 characters: the first 79 are 78 letters and a
  // blank, and the blank goes. The details keep the full line, so nothing is lost.
  EXPECT_EQ(split_title_details(line), (P{std::string(78, 'a') + "\u2026", line}));
  std::string line2 = std::string(120, 'c');
  EXPECT_EQ(split_title_details(line2).first, std::string(79, 'c') + "\u2026");

  // A first line of up to 80 characters is kept whole.
  std::string multi = std::string(80, 'd') + "\nmore";
  EXPECT_EQ(split_title_details(multi), (P{std::string(80, 'd'), multi}));
  // Characters, not bytes, are cut.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  auto [title, details] = split_title_details(wide);
  EXPECT_EQ(char_count(title), 80u);
  EXPECT_TRUE(title.ends_with("\u00e9\u2026"));
}

TEST(Versions, ParseVersion) {
  // Blanks and leading v's are dropped, and the first hyphen splits the numbers from the suffix.
  // Later hyphens stay in the suffix, as in "rc-2".
  EXPECT_EQ(parse_version(" v1.4.0 "), (ParsedVersion{{1, 4, 0}, std::nullopt}));
  EXPECT_EQ(parse_version("vv1.2.0-rc-2"), (ParsedVersion{{1, 2, 0}, "rc-2"}));
  // Parts that are empty or not numbers count as 0, "+7" reads as 7, and a hyphen at the end gives
  // a suffix that is present but empty.
  EXPECT_EQ(parse_version("1..x.+7-"), (ParsedVersion{{1, 0, 0, 7}, ""}));
  // A number too large for its type becomes 0 and does not wrap.
  EXPECT_EQ(parse_version("99999999999999999999"), (ParsedVersion{{0}, std::nullopt}));
}

TEST(Versions, IsNewer) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Missing parts count as 0, so "1.2" equals "1.2.0". Numbers compare by value, which puts 1.10
  // above 1.9, but suffixes compare as text, which puts rc2 above rc10. With equal numbers, a
  // version without a suffix is newer than one with a suffix.
  const Case cases[] = {
      {"1.4.1", "1.4.0", true},           {"v1.4.0", "1.4.0", false},      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2.0-rc1", true},       {"1.2.0-rc1", "1.2.0", false},   {"1.2.0-rc2", "1.2.0-rc10", true},
      {"1.10", "1.9", true},              {"1.x", "1.0", false},           {"1.0", "1.x", false},
      {"1.2.0-rc1", "1.2.0-rc1", false},  {"1.2.0-rc", "1.2.0-rc1", false}, {"1.2.0-rc1", "1.2.0-rc", true},
      {"2", "1.99.99", true},             {"0.2.8", "0.2.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Releases, FindAssetForThisBuild) {
  Release r{"1.0.0", "2026-01-01T00:00:00Z",
            {{"aarch64-apple-darwin", "trov-mac", "aa", 1},
             {build::target, "trov-a", "bb", 2},
             {build::target, "trov-b", "cc", 3}}};
  // Among entries with the same target the first in the list wins, and null means that none
  // matches.
  const ReleaseAsset* a = find_release_asset(r, build::target);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->file, "trov-a");
  EXPECT_EQ(find_release_asset(r, "riscv64-unknown-linux-gnu"), nullptr);
  EXPECT_EQ(find_release_asset(r, ""), nullptr);
}

TEST(Releases, FindRefRule) {
  struct Rules {
    // A local type is enough here because find_ref_rule needs only a ref_rules member.
    std::vector<RefRule> ref_rules;
  } rules{{{"stable", {"ci"}, true}, {"beta", {}, false}, {"stable", {"other"}, false}}};
  // Two rules share this name and the first wins, so "other" is not required. Names are compared
  // with case.
  const RefRule* r = find_ref_rule(rules, "stable");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->require, std::vector<std::string>{"ci"});
  EXPECT_EQ(find_ref_rule(rules, "Stable"), nullptr);
}

TEST(GitSignature, Split) {
  struct Case {
    const char* line;
    const char* identity;
    int64_t seconds;
  };
  // The identity ends at '>' and the seconds follow. A line without '>' is all identity, so "A
  // 123" has time 0. One sign is accepted, but "+-5", letters and numbers beyond 64 bits give 0.
  const Case cases[] = {
      {"A U Thor <au> 1700000000 +0000", "A U Thor <au>", 1700000000},
      {"Solo", "Solo", 0},
      {"N <e> abc +0000", "N <e>", 0},
      {"N <e> -5 +0100", "N <e>", -5},
      {"N <e> +5 +0100", "N <e>", 5},
      {"N <e> +-5 +0100", "N <e>", 0},
      {"N <e> 99999999999999999999 +0000", "N <e>", 0},
      {"A 123", "A 123", 0},
  };
  for (const auto& c : cases) {
    auto s = git_split_signature(c.line);
    EXPECT_EQ(s.identity, c.identity) << c.line;
    EXPECT_EQ(s.seconds, c.seconds) << c.line;
  }
}

}  // namespace
}  // namespace trov
