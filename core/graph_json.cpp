/*
 * Turns changes and graphs into JSON text and back. Reading is driven by tables: json::from_bytes
 * finds a type's fields through its json_record overload, and the codecs here handle what a plain
 * table can't, namely the one-member objects of Op, the ordered sets and the map of changes.
 * Writing doesn't use the tables; the serialize functions append fixed punctuation and values
 * straight to a string, and the codecs' write members do nothing. Field names and their order
 * therefore stand in two places, which have to agree for written text to be read back.
 */
#include "core/graph_json.h"

#include <map>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "core/json_record.h"


namespace trov {

// Record tables of the model types (found by argument-dependent lookup).
const json::RecordDesc& json_record(std::type_identity<Pos>);
const json::RecordDesc& json_record(std::type_identity<Edge>);
const json::RecordDesc& json_record(std::type_identity<Vertex>);
const json::RecordDesc& json_record(std::type_identity<DeletedEdge>);
const json::RecordDesc& json_record(std::type_identity<DeletedRange>);
// Insert, Delete and Connect are not in the header's list of tables, so they are declared here,
// ahead of the Op codec that reads them as records.
const json::RecordDesc& json_record(std::type_identity<Insert>);
const json::RecordDesc& json_record(std::type_identity<Delete>);
const json::RecordDesc& json_record(std::type_identity<Connect>);
const json::RecordDesc& json_record(std::type_identity<Change>);
const json::RecordDesc& json_record(std::type_identity<Graph>);

}  // namespace trov

namespace trov::json {

// An Op: an object with exactly one member naming its alternative.
template <>
struct Codec<Op> {
  // Reads the single key, lets the codec of the matching alternative read the value, then checks
  // that nothing follows. The alternative is stored before its result is checked, so after a
  // failure `op` may hold a partly read value.
  static Result<void> read(Reader& r, Op& op) {
    static constexpr std::string_view names[] = {"insert", "delete", "connect"};
    char open = TROV_TRY(r.begin_container("enum Op", true, false));
    // The body runs as a lambda so that each early return inside it still passes through
    // end_container, together with the opening character.
    auto inner = [&]() -> Result<void> {
      bool first = true;
      auto key = TROV_TRY(r.next_key(first));
      // An empty object names no alternative and is an error.
      if (!key) return std::unexpected(Error("invalid type: map, expected enum Op"));
      std::string name(*key);
      TROV_TRY(r.colon());
      Result<void> res;
      if (name == "insert") {
        Insert v;
        res = Codec<Insert>::read(r, v);
        op = std::move(v);
      } else if (name == "delete") {
        Delete v;
        res = Codec<Delete>::read(r, v);
        op = std::move(v);
      } else if (name == "connect") {
        Connect v;
        res = Codec<Connect>::read(r, v);
        op = v;
      } else {
        return std::unexpected(Error(Reader::unknown_variant(name, names)));
      }
      // The variant name is added to the error so that its description tells which member the
      // fault lies in.
      if (!res) {
        Error e = std::move(res).error();
        e.push_key(name);
        return std::unexpected(std::move(e));
      }
      // A comma here means a second member, as in {"insert":{...},"delete":{...}}. It is refused
      // at once, since an Op holds one alternative.
      if (r.peek_ws() == ',') return std::unexpected(r.peek_error("expected `}` after the one member of enum Op"));
      return {};
    }();
    return r.end_container(open, std::move(inner));
  }
  static void write(Writer&, const Op&) {}
  static bool is_empty(const Op&) { return false; }
};

// An ordered set, read as an array in any order; repeats count once.
template <class T>
struct SetCodec {
  // The array goes into a vector first, and the set is replaced only when all of it was read.
  // Order and repeats are lost: items 3, 1, 3 become the set 1, 3, so writing the value again can
  // give other bytes than were read.
  static Result<void> read(Reader& r, std::set<T>& v) {
    std::vector<T> items;
    TROV_TRY(Codec<std::vector<T>>::read(r, items));
    v = std::set<T>(items.begin(), items.end());
    return {};
  }
  static void write(Writer&, const std::set<T>&) {}
  static bool is_empty(const std::set<T>& v) { return v.empty(); }
};

// The `changes` map: keys are ids; a repeated key keeps its last value.
struct ChangesCodec {
  // The map is emptied first, so no old entries survive. Entries read before a fault stay in it,
  // and a caller should not use the map after an error.
  static Result<void> read(Reader& r, std::map<Hash, std::vector<Hash>>& m) {
    char open = TROV_TRY(r.begin_container("a map", true, false));
    m.clear();
    auto inner = [&]() -> Result<void> {
      bool first = true;
      while (auto key = TROV_TRY(r.next_key(first))) {
        std::string name(*key);
        // A key that doesn't parse as an id ends the read before its value is looked at.
        auto id = hash::parse_hex(name);
        if (!id) return std::unexpected(Error(id.error().display()));
        TROV_TRY(r.colon());
        std::vector<Hash> deps;
        if (auto res = Codec<std::vector<Hash>>::read(r, deps); !res) {
          Error e = std::move(res).error();
          e.push_key(name);
          return std::unexpected(std::move(e));
        }
        // With insert or emplace the first value of a repeated key would win; insert_or_assign
        // lets the later one replace it.
        m.insert_or_assign(*id, std::move(deps));
      }
      return {};
    }();
    return r.end_container(open, std::move(inner));
  }
  static void write(Writer&, const std::map<Hash, std::vector<Hash>>&) {}
  static bool is_empty(const std::map<Hash, std::vector<Hash>>& m) { return m.empty(); }
};

}  // namespace trov::json

namespace trov {

// Tuple records have the form of arrays, so the order of the fields here is the order of the
// elements and has to match serialize_pos_json. The table is built on the first call and shared
// afterwards, as with the other tables below.
const json::RecordDesc& json_record(std::type_identity<Pos>) {
  static const auto d = json::tuple_record("Pos", {json::field<&Pos::change>("change"), json::field<&Pos::offset>("offset")});
  return d;
}
const json::RecordDesc& json_record(std::type_identity<Edge>) {
  static const auto d = json::tuple_record(
      "Edge", {json::field<&Edge::from>("from"), json::field<&Edge::to>("to"), json::field<&Edge::change>("change")});
  return d;
}
const json::RecordDesc& json_record(std::type_identity<Vertex>) {
  static const auto d = json::tuple_record("Vertex", {json::field<&Vertex::change>("change"),
                                                      json::field<&Vertex::start>("start"), json::field<&Vertex::end>("end")});
  return d;
}
const json::RecordDesc& json_record(std::type_identity<DeletedEdge>) {
  static const auto d =
      json::tuple_record("DeletedEdge", {json::field<&DeletedEdge::edge>("edge"), json::field<&DeletedEdge::by>("by")});
  return d;
}
// Four elements, in the order that encode_graph_json writes them: change, start, end, by.
const json::RecordDesc& json_record(std::type_identity<DeletedRange>) {
  static const auto d = json::tuple_record(
      "DeletedRange", {json::field<&DeletedRange::change>("change"), json::field<&DeletedRange::start>("start"),
                       json::field<&DeletedRange::end>("end"), json::field<&DeletedRange::by>("by")});
  return d;
}
// The names of the fields are the member names that serialize_op_json writes inside "insert".
const json::RecordDesc& json_record(std::type_identity<Insert>) {
  static const auto d = json::record_with_texts(
      "struct variant Op::Insert", {json::field<&Insert::up>("up"), json::field<&Insert::down>("down"),
                                    json::field<&Insert::start>("start"), json::field<&Insert::end>("end")});
  return d;
}
const json::RecordDesc& json_record(std::type_identity<Delete>) {
  static const auto d = json::record_with_texts(
      "struct variant Op::Delete", {json::field<&Delete::change>("change"), json::field<&Delete::start>("start"),
                                    json::field<&Delete::end>("end"), json::field<&Delete::edges>("edges")});
  return d;
}
const json::RecordDesc& json_record(std::type_identity<Connect>) {
  static const auto d = json::record_with_texts(
      "struct variant Op::Connect", {json::field<&Connect::from>("from"), json::field<&Connect::to>("to")});
  return d;
}
// Only deps and ops are listed, so a change read through this table keeps the content it was
// constructed with.
const json::RecordDesc& json_record(std::type_identity<Change>) {
  static const auto d =
      json::record("Change", {json::field<&Change::deps>("deps"), json::field<&Change::ops>("ops")});
  return d;
}
// The map and the sets name their codecs explicitly; the other tables leave the choice to the
// field's type.
const json::RecordDesc& json_record(std::type_identity<Graph>) {
  static const auto d = json::record(
      "Graph", {json::field<&Graph::changes, json::ChangesCodec>("changes"),
                json::field<&Graph::vertices, json::SetCodec<Vertex>>("vertices"),
                json::field<&Graph::edges, json::SetCodec<Edge>>("edges"),
                json::field<&Graph::deleted_edges, json::SetCodec<DeletedEdge>>("deleted_edges"),
                json::field<&Graph::deleted, json::SetCodec<DeletedRange>>("deleted")});
  return d;
}

}  // namespace trov

namespace trov::graph {

namespace {

// Hex digits need no JSON escaping, so the id goes between the quotes as it is.
void put_id(std::string& out, const Hash& h) {
  out += '"';
  hash::fmt_hex(h, out);
  out += '"';
}

void put_num(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Writes the comma before each item but the first, so an empty list gives [] and no comma trails.
// Items come out in the container's own order.
template <class T, class F>
void put_list(std::string& out, const T& items, F&& each) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    each(item);
  }
  out += ']';
}

}  // namespace

void serialize_pos_json(std::string& out, const Pos& p) {
  out += '[';
  put_id(out, p.change);
  out += ',';
  put_num(out, p.offset);
  out += ']';
}

// The nested form is [[id,offset],[id,offset],id], the order that the Edge table reads.
void serialize_edge_json(std::string& out, const Edge& e) {
  out += '[';
  serialize_pos_json(out, e.from);
  out += ',';
  serialize_pos_json(out, e.to);
  out += ',';
  put_id(out, e.change);
  out += ']';
}

// Each branch ends with two braces, one for the operation's fields and one for the object that
// names the alternative. The last branch takes whatever is not an Insert or Delete to be a
// Connect, and std::get throws otherwise, so a new alternative needs a branch here and in the Op
// codec.
void serialize_op_json(std::string& out, const Op& op) {
  auto pos = [&](const Pos& p) { serialize_pos_json(out, p); };
  if (const auto* ins = std::get_if<Insert>(&op)) {
    out += R"({"insert":{"up":)";
    put_list(out, ins->up, pos);
    out += R"(,"down":)";
    put_list(out, ins->down, pos);
    out += R"(,"start":)";
    put_num(out, ins->start);
    out += R"(,"end":)";
    put_num(out, ins->end);
    out += "}}";
  } else if (const auto* del = std::get_if<Delete>(&op)) {
    out += R"({"delete":{"change":)";
    put_id(out, del->change);
    out += R"(,"start":)";
    put_num(out, del->start);
    out += R"(,"end":)";
    put_num(out, del->end);
    out += R"(,"edges":)";
    put_list(out, del->edges, [&](const Edge& e) { serialize_edge_json(out, e); });
    out += "}}";
  } else {
    const auto& con = std::get<Connect>(op);
    out += R"({"connect":{"from":)";
    serialize_pos_json(out, con.from);
    out += R"(,"to":)";
    serialize_pos_json(out, con.to);
    out += "}}";
  }
}

// Dependencies and operations keep the order they have in the vectors. They are not sorted here,
// so the same dependencies in another order give other bytes and thus another id.
void serialize_change_json(std::string& out, const Change& c) {
  out += R"({"deps":)";
  put_list(out, c.deps, [&](const Hash& h) { put_id(out, h); });
  out += R"(,"ops":)";
  put_list(out, c.ops, [&](const Op& op) { serialize_op_json(out, op); });
  out += '}';
}

// The map and the sets iterate in ascending order, so equal graphs give equal bytes however they
// were built. Each of the five members is written even when empty: an empty graph gives
// {"changes":{},"vertices":[],"edges":[],"deleted_edges":[],"deleted":[]}. Added whitespace or a
// moved member would change the ids computed over this text.
Bytes encode_graph_json(const Graph& g) {
  std::string out;
  out += R"({"changes":{)";
  bool first = true;
  for (const auto& [key, deps] : g.changes) {
    if (!first) out += ',';
    first = false;
    put_id(out, key);
    out += ':';
    put_list(out, deps, [&](const Hash& h) { put_id(out, h); });
  }
  out += R"(},"vertices":)";
  put_list(out, g.vertices, [&](const Vertex& v) {
    out += '[';
    put_id(out, v.change);
    out += ',';
    put_num(out, v.start);
    out += ',';
    put_num(out, v.end);
    out += ']';
  });
  out += R"(,"edges":)";
  put_list(out, g.edges, [&](const Edge& e) { serialize_edge_json(out, e); });
  out += R"(,"deleted_edges":)";
  put_list(out, g.deleted_edges, [&](const DeletedEdge& d) {
    out += '[';
    serialize_edge_json(out, d.edge);
    out += ',';
    put_id(out, d.by);
    out += ']';
  });
  out += R"(,"deleted":)";
  put_list(out, g.deleted, [&](const DeletedRange& d) {
    out += '[';
    put_id(out, d.change);
    out += ',';
    put_num(out, d.start);
    out += ',';
    put_num(out, d.end);
    out += ',';
    put_id(out, d.by);
    out += ']';
  });
  out += '}';
  return out;
}

// Only the error's description is passed on, so callers get a string and need not know the JSON
// reader's error type.
std::expected<Change, std::string> read_change_json(BytesView text) {
  auto c = json::from_bytes<Change>(text);
  if (!c) return std::unexpected(c.error().display());
  return std::move(*c);
}

std::expected<Graph, std::string> read_graph_json(BytesView text) {
  auto g = json::from_bytes<Graph>(text);
  if (!g) return std::unexpected(g.error().display());
  return std::move(*g);
}

}  // namespace trov::graph
