#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/hash.h"
#include "core/signed_text.h"

namespace trov {
namespace {

Hash filled(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

const Uuid CHANGESET{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71,
                 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
const std::string CS_TEXT = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SignedText, ExactTexts) {
  const Hash content = filled(0x01), tree = filled(0xAB);
  const std::string c64 = hash::to_hex(content), t64 = hash::to_hex(tree);
  const Hash no_details = hash::blob_id(std::string_view{});
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {format_tag_text_v2("release-1", 12, tree), "trov tag v2\ntag release-1\nseq 12\ntree " + t64 + "\n"},
      {format_tag_text_v1("proj", "release-1", 0, tree),
       "trov tag v1\nproject proj\ntag release-1\nseq 0\ntree " + t64 + "\n"},
      {format_attestation_text_v1("proj", CHANGESET, 10, content, "ci", true),
       "trov attestation v1\nproject proj\nchangeset " + CS_TEXT + "\nversion 10\ncontent " + c64 +
           "\nkind ci\npassed true\n"},
      {format_attestation_text_v2(CHANGESET, 1, content, "ci", false),
       "trov attestation v2\nchangeset " + CS_TEXT + "\nversion 1\ncontent " + c64 + "\nkind ci\npassed false\n"},
      {format_attestation_text_v3(CHANGESET, 4294967295u, content, "review", false,
                                  "Caf\u00e9: \"quoted\" \\ title", no_details),
       "trov attestation v3\nchangeset " + CS_TEXT + "\nversion 4294967295\ncontent " + c64 +
           "\nkind review\npassed false\ntitle Caf\u00e9: \"quoted\" \\ title\ndetails " + EMPTY_SHA + "\n"},
      {format_revision_attestation_text_v1("proj", 7, tree, "ci", true),
       "trov revision attestation v1\nproject proj\nseq 7\ntree " + t64 + "\nkind ci\npassed true\n"},
      {format_revision_attestation_text_v2(18446744073709551615ull, tree, "ci", true),
       "trov revision attestation v2\nseq 18446744073709551615\ntree " + t64 + "\nkind ci\npassed true\n"},
      {format_revision_attestation_text_v3(3, tree, "ci", true, "", filled(0xCD)),
       "trov revision attestation v3\nseq 3\ntree " + t64 + "\nkind ci\npassed true\ntitle \ndetails " +
           hash::to_hex(filled(0xCD)) + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SignedText, OnlyVersionThreeHasTitleAndDetails) {
  const Hash h = filled(0x42);
  EXPECT_TRUE(has_title_details_lines(format_attestation_text_v3(CHANGESET, 1, h, "ci", true, "t", h)));
  EXPECT_TRUE(has_title_details_lines(format_revision_attestation_text_v3(1, h, "ci", true, "", h)));
  for (const std::string& t : {format_attestation_text_v1("p", CHANGESET, 1, h, "ci", true),
                               format_attestation_text_v2(CHANGESET, 1, h, "ci", true),
                               format_revision_attestation_text_v1("p", 1, h, "ci", true),
                               format_revision_attestation_text_v2(1, h, "ci", true),
                               format_tag_text_v1("p", "t", 1, h), format_tag_text_v2("title", 1, h)})
    EXPECT_FALSE(has_title_details_lines(t)) << t;
  EXPECT_FALSE(has_title_details_lines("x\ntitle a\n"));
  EXPECT_TRUE(has_title_details_lines("x\ndetails a\ntitle b\n"));
}

}  // namespace
}  // namespace trov
