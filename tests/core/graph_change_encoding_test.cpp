/*
 * Checks how a change is turned into bytes, stored and read back through a store and a cache. The
 * bytes hold an id table, dependencies, operations and then the content, which has no length of
 * its own and runs to the end. A change that only introduces a file's content can also be stored
 * as a small object naming a blob, and reading that form needs the store to fetch the content. The
 * cache at the end works on decoded changes and cuts byte ranges out of their content.
 */
#include <gtest/gtest.h>

#include "core/change_cache.h"
#include "core/change_encoding.h"
#include "core/object.h"
#include "core/store.h"
#include "tests/core/graph_fixture.h"

namespace trov {
namespace {

using testing_graph::hex;
using testing_graph::id;

const std::string MAGIC = "trov-change 2\n";

TEST(GraphChangeEncoding, GenesisOfAbcIs27Bytes) {
  Change c = encoding::genesis_change("abc");
  Bytes b = encoding::encode_change(c);
  EXPECT_EQ(b.size(), 27u);
  // After the magic: empty table, no dependencies, one operation, tag 1 for an insert, one `up`
  // position with index 0 and offset 0, no `down`, start 0, end 3. That is 14 + 10 + 3 = 27 bytes.
  EXPECT_EQ(b, MAGIC + std::string("\x00\x00\x01\x01\x01\x00\x00\x00\x00\x03", 10) + "abc");
  EXPECT_TRUE(c.is_genesis());
  EXPECT_EQ(encoding::change_id(c), object::hash_object(ObjectKind::Change, b));
  EXPECT_EQ(*encoding::decode_change(b), c);

  Change empty_genesis = encoding::genesis_change("");
  EXPECT_EQ(encoding::encode_change(empty_genesis).size(), 24u);
  // An insert of nothing encodes like the others, but does not count as a genesis.
  EXPECT_FALSE(empty_genesis.is_genesis());

  // The three zeros are the counts of table entries, dependencies and operations.
  EXPECT_EQ(encoding::encode_change(Change{}), MAGIC + std::string(3, '\0'));
}

TEST(GraphChangeEncoding, GenesisTest) {
  // Each call starts from a fresh genesis and breaks one condition: no dependencies, no `down`, an
  // `up` at offset 0, a range over the whole content, a single operation.
  auto with = [](auto f) {
    Change c = encoding::genesis_change("abc");
    f(c);
    return c.is_genesis();
  };
  EXPECT_FALSE(with([](Change& c) { c.deps.push_back(id(1)); }));
  EXPECT_FALSE(with([](Change& c) { std::get<Insert>(c.ops[0]).down.push_back(ROOT); }));
  EXPECT_FALSE(with([](Change& c) { std::get<Insert>(c.ops[0]).up[0].offset = 1; }));
  EXPECT_FALSE(with([](Change& c) { std::get<Insert>(c.ops[0]).end = 2; }));
  EXPECT_FALSE(with([](Change& c) { c.ops.push_back(c.ops[0]); }));
}

TEST(GraphChangeEncoding, RoundTripsEveryOperation) {
  Change c;
  // Dependencies keep their order and repeats through the round trip; sorting and merging happen
  // in the table alone.
  c.deps = {id(3), ZERO_HASH, id(1), id(3)};
  // Offset 300 and end 200 do not fit in seven bits, so they exercise varints of two bytes.
  c.ops = {Insert{{ROOT, {id(1), 300}}, {{id(3), 2}}, 1, 200},
           Delete{id(1), 5, 9, {Edge{{id(1), 4}, {id(2), 0}, id(3)}, Edge{ROOT, {id(1), 0}, id(1)}}},
           Connect{{id(3), 1}, {id(1), 7}}, Connect{ROOT, ROOT}};
  c.content = std::string(300, 'x') + "\n\0tail";
  Bytes b = encoding::encode_change(c);
  // Each id is listed once, ascending.
  EXPECT_EQ(b.substr(14, 1 + 96), std::string("\x03", 1) + std::string(32, '\x01') + std::string(32, '\x02') +
                                      std::string(32, '\x03'));
  auto back = encoding::decode_change(b);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(encoding::encode_change(*back), b);
  // Here the zero id is a member, though it takes no room in the encoded table.
  EXPECT_EQ(encoding::change_id_table(c), (std::set<Hash>{ZERO_HASH, id(1), id(2), id(3)}));

  // A change of the root only has an empty table.
  Change root_only{{}, {Connect{ROOT, ROOT}}, ""};
  // Tag 3 is a connect; its two positions are each index 0 and offset 0.
  EXPECT_EQ(encoding::encode_change(root_only), MAGIC + std::string("\x00\x00\x01\x03\x00\x00\x00\x00", 8));
}

TEST(GraphChangeEncoding, DecodeFailures) {
  const std::string table1 = std::string("\x01", 1) + std::string(32, '\x05');
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"trov-change 2", "not a trov graph change"},
      {"trov-change 3\nxx", "not a trov graph change"},
      {MAGIC, "not a trov graph change: truncated"},
      {"trov-change 1\n", "truncated graph change"},
      {MAGIC + std::string("\x01", 1) + std::string(32, '\0') + std::string("\x00\x00", 2),
       "not a trov graph change: change table is not ascending"},
      {MAGIC + std::string("\x02", 1) + std::string(32, '\x05') + std::string(32, '\x05') + std::string(3, '\0'),
       "not a trov graph change: change table is not ascending"},
      {MAGIC + table1 + std::string("\x01\x02\x00", 3), "not a trov graph change: change index out of range"},
      {MAGIC + table1 + std::string("\x00\x00", 2), "not a trov graph change: change table lists an id it does not use"},
      {MAGIC + std::string("\x00\x00\x01\x04", 4), "not a trov graph change: unknown operation"},
      {MAGIC + std::string("\x00\x00\x05\x03", 4), "not a trov graph change: count is longer than the data"},
      {MAGIC + std::string("\x02", 1) + std::string(40, '\0'), "not a trov graph change: count is longer than the data"},
      {MAGIC + std::string("\x00\x80\x00", 3), "not a trov graph change: varint is not in its shortest form"},
      {MAGIC + std::string("\x00\x00\x01\x01") + std::string(9, '\xff') + "\x02",
       "not a trov graph change: varint overflows"},
      {MAGIC + std::string("\x00\x00\x01\x01\x00\x00\x05", 7), "not a trov graph change: truncated"},
  };
  // The version 1 header is known, so with nothing behind it the change is truncated rather than
  // foreign. Counts are checked against the bytes left: two table ids need 64 bytes, not 40, and
  // five operations cannot fit in one byte. The last case stops after start 5, where the end is
  // due.
  for (const auto& c : cases) {
    auto r = encoding::decode_change(c.bytes);
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().display(), c.message) << hex(c.bytes);
  }
  // Nine bytes FF then 01 is the largest value.
  auto big = encoding::decode_change(MAGIC + std::string("\x00\x00\x01\x03\x00", 5) + std::string(9, '\xff') +
                                     std::string("\x01\x00\x00", 3));
  ASSERT_TRUE(big) << big.error().display();
  EXPECT_EQ(std::get<Connect>(big->ops[0]).from.offset, UINT64_MAX);
}

TEST(GraphChangeEncoding, GenesisObjectsThroughTheStore) {
  MemoryStore store;
  Hash blob = *store.put_blob("abc");
  // The stored object holds the blob's id instead of the text, so decoding reads "abc" from the
  // store and yields the same change as building it directly.
  Change c = *encoding::decode_stored_change(encoding::genesis_object(blob), store);
  EXPECT_EQ(c, encoding::genesis_change("abc"));

  Hash absent = id(4);
  auto r = encoding::decode_stored_change(encoding::genesis_object(absent), store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Missing);
  // The error names the blob that could not be found, not the object that refers to it.
  EXPECT_EQ(r.error().hash(), absent);
  EXPECT_STREQ(r.error().what(), "graph object");

  // Both a shorter and a longer object are refused, so a cut id or extra bytes cannot pass as a
  // genesis.
  for (size_t n : {46u, 48u}) {
    Bytes b = encoding::genesis_object(blob);
    b.resize(n, 'x');
    auto bad = encoding::decode_stored_change(b, store);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "not a trov graph change");
  }
}

TEST(GraphChangeCache, SharesDecodedChangesAndChecksRanges) {
  MemoryStore store;
  Change c = encoding::genesis_change("0123456789");
  Hash cid = *store.put(ObjectKind::Change, encoding::encode_change(c));
  ChangeCache cache(store);
  auto a = cache.get(cid);
  auto b = cache.get(cid);
  ASSERT_TRUE(a && b);
  // Equal pointers prove that the second call shares the first decoded change.
  EXPECT_EQ(a->get(), b->get());
  // Ranges are half open: 2 to 5 gives the bytes at 2, 3 and 4.
  EXPECT_EQ(*cache.bytes_of({cid, 2, 5}), "234");
  EXPECT_EQ(*cache.bytes_of({cid, 2, 2}), "");
  // The zero id has no stored change, yet a range of it is empty text rather than an error.
  EXPECT_EQ(*cache.bytes_of({ZERO_HASH, 5, 9}), "");
  // The content has 10 bytes, so an end of 10 would be the last one allowed.
  auto past = cache.bytes_of({cid, 0, 11});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "graph change " + hash::short_hex(cid) + " is shorter than 11");
  auto missing = cache.get(id(3));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing graph object 030303030303");
}

}  // namespace
}  // namespace trov
