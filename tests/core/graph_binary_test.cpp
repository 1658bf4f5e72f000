/*
 * Pins the binary form of a graph byte by byte and checks that one graph has one encoding. The
 * encoder lists the change ids in an ascending table and the records refer to them by index, with
 * index 0 standing for the zero id. The decoder refuses input that the encoder would not produce,
 * such as long varints, unsorted sets or unused ids, because the graph id is a hash of these
 * bytes.
 */
#include <gtest/gtest.h>

#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/object.h"
#include "tests/core/graph_fixture.h"

namespace trov {
namespace {

using testing_graph::hex;
using testing_graph::id;

const std::string MAGIC = "trov-graph 2\n";

Graph sample() {
  Graph g;
  // The zero dependency makes the sample use index 0, which has no entry in the written table.
  g.changes = {{id(1), {}}, {id(2), {id(1), ZERO_HASH}}};
  g.vertices = {{id(1), 0, 10}, {id(2), 0, 3}};
  g.edges = {{ROOT, {id(1), 0}, id(1)}, {{id(1), 5}, {id(2), 0}, id(2)}, {{id(2), 3}, {id(1), 5}, id(2)}};
  g.deleted_edges = {{{ROOT, {id(1), 0}, id(1)}, id(2)}};
  g.deleted = {{id(1), 0, 2, id(2)}, {id(1), 7, 400, id(2)}};
  return g;
}

TEST(GraphBinary, EmptyGraphIs19Bytes) {
  Bytes b = encoding::encode_graph(Graph{});
  // The magic has 13 bytes; one zero count for the table and one for each of the five collections
  // make 19.
  EXPECT_EQ(b, MAGIC + std::string(6, '\0'));
  EXPECT_EQ(*encoding::decode_graph(b), Graph{});
  EXPECT_EQ(graph::empty_graph_id(), object::hash_object(ObjectKind::Graph, b));
}

TEST(GraphBinary, RoundTripAndIds) {
  Graph g = sample();
  Bytes b = encoding::encode_graph(g);
  auto back = encoding::decode_graph(b);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, g);
  // Encoding the decoded graph must give identical bytes, or its id would change on a rewrite.
  EXPECT_EQ(encoding::encode_graph(*back), b);
  // The zero id never enters the table: two ids follow the magic.
  EXPECT_EQ(b.substr(13, 65), std::string("\x02", 1) + std::string(32, '\x01') + std::string(32, '\x02'));
  EXPECT_NE(graph::graph_id(g), graph::json_graph_id(g));
  EXPECT_TRUE(graph::is_empty_graph_id(graph::empty_graph_id()));
  EXPECT_TRUE(graph::is_empty_graph_id(graph::empty_graph_json_id()));
  EXPECT_FALSE(graph::is_empty_graph_id(graph::graph_id(g)));
  // The set returned here does include the zero id, unlike the table in the bytes.
  EXPECT_EQ(encoding::graph_id_table(g), (std::set<Hash>{ZERO_HASH, id(1), id(2)}));
}

TEST(GraphBinary, ReorderedIdsAreWrittenInTheNewOrder) {
  Graph g = sample();
  // The lambda swaps the two ids, but would turn ZERO_HASH into id(1). The expected dependencies
  // below still hold the zero, so the mapping has to leave it alone.
  Graph m = graph::map_graph_ids(g, [](const Hash& h) { return h == id(1) ? id(2) : id(1); });
  Bytes b = encoding::encode_graph(m);
  EXPECT_EQ(*encoding::decode_graph(b), m);
  EXPECT_EQ(m.changes.begin()->first, id(1));
  EXPECT_EQ(m.changes.begin()->second, (std::vector<Hash>{id(2), ZERO_HASH}));
}

TEST(GraphBinary, DecodeFailures) {
  // A table with one entry, so index 0 and index 1 are the valid ones.
  const std::string t1 = std::string("\x01", 1) + std::string(32, '\x05');
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {MAGIC, "not a trov graph: truncated"},
      {MAGIC + std::string("\x80\x00", 2), "not a trov graph: varint is not in its shortest form"},
      {MAGIC + std::string(9, '\xff') + "\x02", "not a trov graph: varint overflows"},
      {MAGIC + std::string("\x02", 1) + std::string(32, '\x05') + std::string(32, '\x05') + std::string(5, '\0'),
       "not a trov graph: change table is not ascending"},
      {MAGIC + std::string("\x01", 1) + std::string(32, '\0') + std::string(5, '\0'),
       "not a trov graph: change table is not ascending"},
      // Vertex count 10 with 29 bytes left.
      {MAGIC + std::string("\x00\x00\x0a", 3) + std::string(29, '\0'), "not a trov graph: count is longer than the data"},
      // Vertices (1, 0..9) then (1, 0..5).
      {MAGIC + t1 + std::string("\x00\x02\x01\x00\x09\x01\x00\x05\x00\x00\x00", 11),
       "not a trov graph: set is not in ascending order"},
      {MAGIC + t1 + std::string("\x00\x02\x01\x00\x05\x01\x00\x05\x00\x00\x00", 11),
       "not a trov graph: set is not in ascending order"},
      {MAGIC + t1 + std::string("\x00\x01\x02\x00\x05\x00\x00\x00", 8), "not a trov graph: change index out of range"},
      {MAGIC + t1 + std::string(5, '\0'), "not a trov graph: change table lists an id it does not use"},
      {MAGIC + t1 + std::string(6, '\0'), "not a trov graph: trailing bytes"},
      {MAGIC + std::string(7, '\0'), "not a trov graph: trailing bytes"},
  };
  // Ten vertices need at least 3 bytes each, 30 in total, so 29 are refused from the count alone.
  // An equal neighbour fails like a smaller one, and a zero id in the table fails as not
  // ascending. With one byte too many after an unused table entry, the trailing byte is reported
  // first.
  for (const auto& c : cases) {
    auto r = encoding::decode_graph(c.bytes);
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().display(), c.message) << hex(c.bytes);
  }
  // Not the magic: read as JSON.
  for (std::string b : {std::string("trov-graph 2"), "trov-graph 3\n" + std::string(6, '\0'), std::string("nonsense")}) {
    auto r = encoding::decode_graph(b);
    ASSERT_FALSE(r);
    // The rest of the text comes from the JSON reader, so the prefix alone is compared.
    EXPECT_TRUE(r.error().display().starts_with("not a trov graph: ")) << r.error().display();
  }
}

TEST(GraphBinary, ZeroDepAndLargeValues) {
  Graph g;
  g.changes = {{id(1), {ZERO_HASH}}};
  // Values this large need a ten-byte varint: nine bytes carry 63 bits and the tenth carries the
  // last one.
  g.vertices = {{id(1), UINT64_MAX - 1, UINT64_MAX}};
  Bytes b = encoding::encode_graph(g);
  EXPECT_EQ(*encoding::decode_graph(b), g);
}

}  // namespace
}  // namespace trov
