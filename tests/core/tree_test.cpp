/*
 * Pins down the two written forms of a directory tree, binary and JSON, and what the decoder makes
 * of each. Trees are built by hand or as raw bytes, then encoded, decoded and compared byte for
 * byte, since a tree's id is the hash of its binary bytes and any shift in the encoding would
 * change ids. One decoder serves both forms: bytes that begin with the binary magic are read as
 * binary, others as JSON. The error prefix tells which reader refused the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/hash.h"
#include "core/object.h"
#include "core/tree.h"

namespace trov {
namespace {

using namespace std::string_literals;

Hash filled(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Twelve bytes, line break included; input that has just part of this is not taken as binary.
const std::string kMagic = "trov-tree 2\n";

// One binary entry record with a one-byte name length.
std::string entry(const std::string& name, uint8_t flags, uint8_t fill = 0xaa) {
  // Names must stay under 128 bytes here, because lengths are varints and a longer one needs a
  // second byte.
  std::string out(1, static_cast<char>(name.size()));
  out += name;
  out += static_cast<char>(flags);
  out += std::string(32, static_cast<char>(fill));
  // Flag 4 says that a graph id follows the hash. It is filled with fill + 1 so that swapping the
  // two would show: 0xaa for the hash gives 0xab for the graph.
  if (flags & 4) out += std::string(32, static_cast<char>(fill + 1));
  return out;
}

TEST(EmptyTree, TwoFormsTwoIds) {
  // The s suffix matters: as a plain C string "\0" would end at once and add nothing. Twelve bytes
  // of magic and a zero count make 13.
  const std::string binary = kMagic + "\0"s;
  EXPECT_EQ(object::encode_tree(Tree{}), binary);
  EXPECT_EQ(binary.size(), 13u);
  EXPECT_EQ(object::encode_tree_json(Tree{}), "{\"entries\":{}}");

  EXPECT_EQ(object::empty_tree_id(), object::hash_object(ObjectKind::Tree, binary));
  EXPECT_EQ(object::empty_tree_json_id(), object::hash_object(ObjectKind::Tree, "{\"entries\":{}}"));
  EXPECT_NE(object::empty_tree_id(), object::empty_tree_json_id());
  // The id of a tree comes from the binary form, also when it is empty.
  EXPECT_EQ(object::tree_id(Tree{}), object::empty_tree_id());

  EXPECT_TRUE(object::is_empty_tree(object::empty_tree_id()));
  EXPECT_TRUE(object::is_empty_tree(object::empty_tree_json_id()));
  EXPECT_FALSE(object::is_empty_tree(ZERO_HASH));

  EXPECT_EQ(*object::decode_tree(binary), Tree{});
  EXPECT_EQ(*object::decode_tree("{\"entries\":{}}"), Tree{});
}

TEST(TreeBinary, ExactBytes) {
  Tree t;
  // Added in the order b, a to show that the encoder writes names in ascending order.
  t.entries["b"] = {EntryKind::Exec, filled(1), std::nullopt};
  t.entries["a"] = {EntryKind::Link, filled(2), filled(3)};
  std::string want = kMagic + "\x02"s;
  // Flags 7 are 3 for a link plus 4 for the graph id. The name is a separate literal because "a"
  // is a hex digit and would be swallowed by the escape before it.
  want += "\x01"s + "a" + "\x07"s + std::string(32, '\x02') + std::string(32, '\x03');
  want += "\x01"s + "b" + "\x01"s + std::string(32, '\x01');
  EXPECT_EQ(object::encode_tree(t), want);
  EXPECT_EQ(object::tree_id(t), object::hash_object(ObjectKind::Tree, want));
  EXPECT_TRUE(object::is_binary_tree(want));
}

TEST(TreeBinary, DecodeErrors) {
  struct Case {
    const char* label;
    std::string body;  // after the magic
    std::string detail;
  };
  // The smallest record takes 34 bytes (length, flags, hash), so a count of 1 over 33 bytes is
  // refused before reading entries. "hash cut short" has 69 bytes for two records, enough to pass
  // that check, and fails inside the second hash. 0x81 0x00 spells 1 in two bytes where one would
  // do. Nine 0xff bytes fill 63 bits, so the 2 in the tenth lands past bit 63. The graph case
  // keeps 40 of 66 bytes, which leaves six of the graph id.
  const Case cases[] = {
      {"descending", "\x02"s + entry("b", 0) + entry("a", 0), "entries are not in ascending order"},
      {"repeated", "\x02"s + entry("a", 0) + entry("a", 0), "entries are not in ascending order"},
      {"flags 8", "\x01"s + entry("a", 8), "unknown entry kind"},
      {"flags 12", "\x01"s + entry("a", 12), "unknown entry kind"},
      {"count past data", "\x01"s + std::string(33, '\0'), "count is longer than the data"},
      {"long count", "\x81\x00"s + std::string(40, '\0'), "varint is not in its shortest form"},
      {"count overflows", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, "varint overflows"},
      {"empty body", "", "truncated"},
      {"trailing", "\x01"s + entry("a", 0) + "x", "trailing bytes"},
      {"name past data", "\x01"s + "\x7f" + std::string(40, 'n'), "count is longer than the data"},
      {"name not UTF-8", "\x01"s + entry("\xff", 0), "entry name is not UTF-8"},
      {"surrogate name", "\x01"s + entry("\xed\xa0\x80", 0), "entry name is not UTF-8"},
      {"graph cut short", "\x01"s + entry("", 4).substr(0, 40), "truncated"},
      {"hash cut short", "\x02"s + entry("a", 0) + "\x01" "b\x00"s + std::string(31, 'h'), "truncated"},
  };
  for (const auto& c : cases) {
    auto r = object::decode_tree(kMagic + c.body);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt) << c.label;
    EXPECT_EQ(r.error().display(), "not a trov tree: " + c.detail) << c.label;
  }
}

TEST(TreeBinary, AcceptsWhatTheRulesAllow) {
  // A proper prefix sorts first; a link may carry a graph id.
  auto t = object::decode_tree(kMagic + "\x02"s + entry("a", 7) + entry("ab", 0));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->entries.at("a").kind, EntryKind::Link);
  EXPECT_EQ(t->entries.at("a").graph, filled(0xab));
  EXPECT_FALSE(t->entries.at("ab").graph);

  // Names are checked for UTF-8 and order only: these are a walker's problem.
  for (std::string name : {""s, "a/b"s, ".."s, ".trov"s, "a\\b"s}) {
    auto r = object::decode_tree(kMagic + "\x01"s + entry(name, 2));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->entries.begin()->first, name);
  }
}

TEST(TreeDecode, ShortOrForeignBytesAreReadAsJson) {
  // A magic without its line break, or with another number, falls through to the JSON reader,
  // hence "not a tree" here and "not a trov tree" for the binary errors.
  for (std::string bytes : {""s, "trov-tree 2"s, "trov-tree 1\n\0"s, "\x00"s}) {
    auto r = object::decode_tree(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
    EXPECT_TRUE(r.error().display().starts_with("not a tree: ")) << r.error().display();
  }
}

TEST(TreeJson, ExactForm) {
  // The output has sorted names, the keys in the order kind, hash, graph, no spaces, and no graph
  // key when there is no graph.
  Tree t;
  t.entries["x\"y"] = {EntryKind::File, filled(0x11), std::nullopt};
  t.entries["d"] = {EntryKind::Dir, filled(0x22), std::nullopt};
  t.entries["g"] = {EntryKind::Exec, filled(0x33), filled(0x44)};
  const std::string h11 = hash::to_hex(filled(0x11)), h22 = hash::to_hex(filled(0x22));
  const std::string h33 = hash::to_hex(filled(0x33)), h44 = hash::to_hex(filled(0x44));
  EXPECT_EQ(object::encode_tree_json(t), "{\"entries\":{\"d\":{\"kind\":\"dir\",\"hash\":\"" + h22 +
                                             "\"},\"g\":{\"kind\":\"exec\",\"hash\":\"" + h33 + "\",\"graph\":\"" +
                                             h44 + "\"},\"x\\\"y\":{\"kind\":\"file\",\"hash\":\"" + h11 + "\"}}}");
}

TEST(TreeJson, ReadingForms) {
  const std::string h = hash::to_hex(filled(0x55));
  const std::string g = hash::to_hex(filled(0x66));
  struct Case {
    const char* label;
    std::string json;
    Tree want;
  };
  Tree file_only;
  file_only.entries["a"] = {EntryKind::File, filled(0x55), std::nullopt};
  Tree exec_only;
  exec_only.entries["a"] = {EntryKind::Exec, filled(0x55), std::nullopt};
  Tree with_graph;
  with_graph.entries["a"] = {EntryKind::Link, filled(0x55), filled(0x66)};
  // An array stands for an object with its values in fixed order: kind, hash, then an optional
  // graph for an entry, and the entries alone for a tree. Unknown keys are skipped and key order
  // is free. A name given twice is accepted and the later entry replaces the earlier one.
  const Case cases[] = {
      {"no graph", "{\"entries\":{\"a\":{\"kind\":\"file\",\"hash\":\"" + h + "\"}}}", file_only},
      {"null graph", "{\"entries\":{\"a\":{\"kind\":\"file\",\"hash\":\"" + h + "\",\"graph\":null}}}", file_only},
      {"array entry", "{\"entries\":{\"a\":[\"exec\",\"" + h + "\"]}}", exec_only},
      {"array entry with graph", "{\"entries\":{\"a\":[\"link\",\"" + h + "\",\"" + g + "\"]}}", with_graph},
      {"array tree", "[{\"a\":{\"kind\":\"file\",\"hash\":\"" + h + "\"}}]", file_only},
      {"other keys", "{\"v\":1,\"entries\":{\"a\":{\"x\":[1],\"hash\":\"" + h + "\",\"kind\":\"file\"}}}", file_only},
      {"last duplicate name wins",
       "{\"entries\":{\"a\":{\"kind\":\"dir\",\"hash\":\"" + g + "\"},\"a\":{\"kind\":\"file\",\"hash\":\"" + h +
           "\"}}}",
       file_only},
      {"spaces", " { \"entries\" : { \"a\" : [ \"exec\" , \"" + h + "\" ] } } ", exec_only},
  };
  for (const auto& c : cases) {
    auto r = object::decode_tree(c.json);
    ASSERT_TRUE(r) << c.label << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.label;
    // Writing it again leaves an absent graph out in both forms.
    EXPECT_EQ(*object::decode_tree(object::encode_tree_json(*r)), *r) << c.label;
    EXPECT_EQ(*object::decode_tree(object::encode_tree(*r)), *r) << c.label;
  }
  EXPECT_EQ(object::encode_tree_json(file_only).find("graph"), std::string::npos);
}

TEST(TreeJson, Errors) {
  const std::string h = hash::to_hex(filled(0x55));
  // Unlike a repeated entry name, a repeated known key such as "entries" or "kind" is an error.
  const std::string bad[] = {
      "{}",                                                                  // no entries
      "{\"entries\":{},\"entries\":{}}",                                     // repeated entries
      "{\"entries\":{\"a\":{\"kind\":\"file\"}}}",                           // no hash
      "{\"entries\":{\"a\":{\"hash\":\"" + h + "\"}}}",                      // no kind
      "{\"entries\":{\"a\":{\"kind\":\"pipe\",\"hash\":\"" + h + "\"}}}",    // unknown kind
      "{\"entries\":{\"a\":{\"kind\":\"file\",\"kind\":\"file\",\"hash\":\"" + h + "\"}}}",  // repeated key
      "{\"entries\":{\"a\":{\"kind\":\"file\",\"hash\":\"abc\"}}}",          // bad hash
      "{\"entries\":{\"a\":{\"kind\":\"file\",\"hash\":7}}}",                // hash not a string
      "{\"entries\":{\"a\":[\"file\"]}}",                                    // short array
      "{\"entries\":[]}",                                                    // entries not an object
      "{\"entries\":{}} x",                                                  // trailing text
      "[]",
      "null",
  };
  for (const auto& json : bad) {
    auto r = object::decode_tree(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt) << json;
    EXPECT_TRUE(r.error().display().starts_with("not a tree: ")) << r.error().display();
  }
  // The message for an unknown kind must name the four accepted ones.
  auto unknown = object::decode_tree("{\"entries\":{\"a\":{\"kind\":\"pipe\",\"hash\":\"" + h + "\"}}}");
  for (const char* word : {"file", "exec", "dir", "link"})
    EXPECT_NE(unknown.error().display().find(word), std::string::npos) << unknown.error().display();
  // Three digits cannot form whole bytes, so the odd length is what gets reported.
  auto bad_hash = object::decode_tree("{\"entries\":{\"a\":{\"kind\":\"file\",\"hash\":\"abc\"}}}");
  EXPECT_NE(bad_hash.error().display().find("invalid hash \"abc\": Odd number of digits"), std::string::npos)
      << bad_hash.error().display();
}

TEST(Tree, RoundTripsBothForms) {
  Tree t;
  t.entries["B"] = {EntryKind::File, filled(1), std::nullopt};
  t.entries["a"] = {EntryKind::Dir, filled(2), std::nullopt};
  t.entries["\xc3\xa9t\xc3\xa9"] = {EntryKind::Link, filled(3), filled(4)};
  t.entries["tab\there"] = {EntryKind::Exec, filled(5), filled(6)};
  // A length of 300 needs a two-byte varint (0xac 0x02), which the one-byte names elsewhere do not
  // reach.
  t.entries[std::string(300, 'n')] = {EntryKind::File, filled(7), std::nullopt};
  EXPECT_EQ(*object::decode_tree(object::encode_tree(t)), t);
  EXPECT_EQ(*object::decode_tree(object::encode_tree_json(t)), t);
  // Canonical: the same bytes come back out.
  const Bytes bin = object::encode_tree(t);
  EXPECT_EQ(object::encode_tree(*object::decode_tree(bin)), bin);
}

}  // namespace
}  // namespace trov
