/*
 * Covers the JSON form of changes and graphs, which the same decode functions accept beside the
 * binary one. Writing is strict, with fixed field order, sorted sets and no spaces, because the
 * JSON id is a hash of that text. Reading is lenient about order, spaces, unknown fields and
 * repeated set members, but not about missing fields, wrong lengths or bad hashes. A change has a
 * header line, one line of JSON and then its raw content.
 */
#include <gtest/gtest.h>

#include "core/change_encoding.h"
#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/object.h"
#include "tests/core/graph_fixture.h"

namespace trov {
namespace {

using testing_graph::id;

// The zero id as hex text; the next two strings match id(0x11) and id(0x22), whose bytes each
// print as a doubled digit.
const std::string R = std::string(64, '0');
const std::string I1 = std::string(64, '1');
const std::string I2 = std::string(64, '2');

TEST(GraphJson, GenesisChangeAndEmptyGraph) {
  Change g = encoding::genesis_change("abc");
  // The content follows the JSON line unescaped and is not part of the object.
  Bytes text = encoding::encode_change_json(g);
  EXPECT_EQ(text, "trov-change 1\n{\"deps\":[],\"ops\":[{\"insert\":{\"up\":[[\"" + R +
                      "\",0]],\"down\":[],\"start\":0,\"end\":3}}]}\nabc");
  EXPECT_EQ(*encoding::decode_change(text), g);

  const std::string empty = R"({"changes":{},"vertices":[],"edges":[],"deleted_edges":[],"deleted":[]})";
  EXPECT_EQ(graph::encode_graph_json(Graph{}), empty);
  // The hash covers a kind prefix before the JSON. The explicit 11 keeps the closing zero byte of
  // the prefix, which a plain literal would lose.
  EXPECT_EQ(graph::empty_graph_json_id(), hash::sha256_prefixed(as_span(std::string_view("trov-graph\0", 11)),
                                                                as_span(empty)));
  EXPECT_EQ(*encoding::decode_graph(empty), Graph{});
}

TEST(GraphJson, RoundTrips) {
  Change c;
  c.deps = {id(0x11), ZERO_HASH};
  c.ops = {Insert{{ROOT}, {{id(0x11), 4}}, 0, 2}, Delete{id(0x11), 1, 3, {Edge{ROOT, {id(0x11), 0}, id(0x11)}}},
           Connect{{id(0x11), 2}, {id(0x11), 3}}};
  // Newlines in the content, also at its end, must survive, so the reader may split at the first
  // newline after the header and no later one.
  c.content = "a\nb\n\n";
  Bytes text = encoding::encode_change_json(c);
  EXPECT_EQ(text.find('\n'), 13u);
  // The JSON itself holds no newline: the next one after the header sits directly before the
  // content.
  EXPECT_EQ(text.find('\n', 14), text.size() - c.content.size() - 1);
  EXPECT_EQ(*encoding::decode_change(text), c);

  Graph g;
  g.changes = {{id(0x11), {}}, {id(0x22), {id(0x11), ZERO_HASH}}};
  g.vertices = {{id(0x11), 0, 10}, {id(0x22), 0, 3}};
  // Two edges that differ only in their change: the smaller change first.
  g.edges = {{ROOT, {id(0x11), 0}, id(0x22)}, {ROOT, {id(0x11), 0}, id(0x11)}};
  g.deleted_edges = {{{ROOT, {id(0x11), 0}, id(0x11)}, id(0x22)}};
  g.deleted = {{id(0x11), 0, 2, id(0x22)}};
  Bytes json = graph::encode_graph_json(g);
  // The edge of the smaller change is written first although it was listed second above.
  EXPECT_NE(json.find("\"edges\":[[[\"" + R + "\",0],[\"" + I1 + "\",0],\"" + I1 + "\"],"), std::string::npos) << json;
  EXPECT_EQ(*encoding::decode_graph(json), g);
  EXPECT_EQ(graph::json_graph_id(g), object::hash_object(ObjectKind::Graph, json));
}

TEST(GraphJson, LenientReading) {
  // The names follow the sorted order: both ranges belong to one change, and start 0 comes before
  // start 5.
  const std::string vertex_a = "[\"" + I1 + "\",0,5]";
  const std::string vertex_b = "[\"" + I1 + "\",5,9]";
  struct Case {
    std::string json;
    Change expect;
  } changes[] = {
      {R"({"ops":[],"deps":[]})", Change{}},
      {R"([[],[]])", Change{}},
      {" { \"deps\" : [ ] ,\"extra\":{\"x\":[1,2]}, \"ops\":[]}\t\r", Change{}},
      {R"({"deps":[],"ops":[{"connect":[[")" + R + R"(",0],[")" + R + R"(",0]]}]})",
       Change{{}, {Connect{ROOT, ROOT}}, ""}},
  };
  // The cases read fields in swapped order, a struct as a plain array, an unknown `extra` field
  // between spaces, and a connect given as two positions instead of named members.
  for (const auto& c : changes) {
    // The closing newline ends the JSON line, so the content is empty.
    auto r = encoding::decode_change("trov-change 1\n" + c.json + "\n");
    ASSERT_TRUE(r) << c.json << ": " << r.error().display();
    EXPECT_EQ(*r, c.expect) << c.json;
  }

  // Sets in any order, repeats once; the written form is ordered.
  std::string unordered = R"({"changes":{},"vertices":[)" + vertex_b + "," + vertex_a + "," + vertex_b +
                          R"(],"edges":[],"deleted_edges":[],"deleted":[]})";
  auto g = encoding::decode_graph(unordered);
  ASSERT_TRUE(g) << g.error().display();
  // The input lists b, a, b; the repeat is merged, which leaves two.
  EXPECT_EQ(g->vertices.size(), 2u);
  EXPECT_EQ(graph::encode_graph_json(*g),
            R"({"changes":{},"vertices":[)" + vertex_a + "," + vertex_b + R"(],"edges":[],"deleted_edges":[],"deleted":[]})");
  // A repeated key of `changes` keeps its last value; the array form is read too.
  auto h = encoding::decode_graph(R"([{")" + I1 + R"(":[")" + I2 + R"("],")" + I1 + R"(":[]},[],[],[],[]])");
  ASSERT_TRUE(h) << h.error().display();
  // The first value for the key was a list with id(0x22); the later empty list replaces it whole.
  EXPECT_EQ(h->changes, (std::map<Hash, std::vector<Hash>>{{id(0x11), {}}}));
}

TEST(GraphJson, ReadFailures) {
  // Comparing only the start leaves the remainder of a message free to change.
  struct Case {
    std::string json;
    std::string message_start;  // the error text begins with this
  } cases[] = {
      {R"({"deps":[]})", "not a trov graph change: missing field `ops`"},
      {R"({"deps":[],"deps":[],"ops":[]})", "not a trov graph change: duplicate field `deps`"},
      {R"([[]])", "not a trov graph change: invalid length 1, expected struct Change with 2 elements"},
      {R"({"deps":[],"ops":[{"move":{}}]})",
       "not a trov graph change: unknown variant `move`, expected one of `insert`, `delete`, `connect`"},
      {R"({"deps":[],"ops":["insert"]})", "not a trov graph change: invalid type: string \"insert\""},
      {R"({"deps":[],"ops":[{"insert":{"up":[],"down":[],"start":0,"end":1},"delete":{}}]})",
       "not a trov graph change: expected `}` after the one member of enum Op"},
      {R"({"deps":[],"ops":[{"connect":[[")" + R + R"(",0]]}]})",
       "not a trov graph change: invalid length 1, expected struct variant Op::Connect with 2 elements"},
      {R"({"deps":[],"ops":[{"connect":{"from":[")" + R + R"("],"to":[")" + R + R"(",0]}}]})",
       "not a trov graph change: invalid length 1, expected tuple struct Pos with 2 elements"},
      {R"({"deps":["xyz"],"ops":[]})", "not a trov graph change: invalid hash"},
      {R"({"deps":[],"ops":[]} x)", "not a trov graph change: trailing characters"},
  };
  // A struct field given twice is an error, unlike a repeated key of `changes`. An operation is an
  // object with exactly one member, so a second one is refused even if both names are known.
  // Arrays must match the field count: a connect needs two positions, and a position needs both id
  // and offset.
  for (const auto& c : cases) {
    auto r = encoding::decode_change("trov-change 1\n" + c.json + "\n");
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
    EXPECT_TRUE(r.error().display().starts_with(c.message_start)) << c.json << "\n  gave " << r.error().display();
  }
  // In turn: a vertex with four elements, one with two, a key that is no hash, and a graph without
  // its `deleted` field.
  for (std::string bad : {R"({"changes":{},"vertices":[[")" + I1 + R"(",0,1,2]],"edges":[],"deleted_edges":[],"deleted":[]})",
                          R"({"changes":{},"vertices":[[")" + I1 + R"(",0]],"edges":[],"deleted_edges":[],"deleted":[]})",
                          std::string(R"({"changes":{"zz":[]},"vertices":[],"edges":[],"deleted_edges":[],"deleted":[]})"),
                          std::string(R"({"changes":{},"vertices":[],"edges":[],"deleted_edges":[]})")}) {
    auto r = encoding::decode_graph(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().display().starts_with("not a trov graph: ")) << r.error().display();
  }
  // The error from the nested vertex keeps its own detail behind the graph prefix: the length
  // found, 2, and the 3 elements expected.
  EXPECT_TRUE(encoding::decode_graph(R"({"changes":{},"vertices":[[")" + I1 +
                                     R"(",0]],"edges":[],"deleted_edges":[],"deleted":[]})")
                  .error()
                  .display()
                  .starts_with("not a trov graph: invalid length 2, expected tuple struct Vertex with 3 elements"));
}

}  // namespace
}  // namespace trov
