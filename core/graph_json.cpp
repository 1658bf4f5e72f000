#include "core/graph_json.h"

#include <fmt/format.h>

namespace trov::graph {

namespace {

void put_id(std::string& out, const Hash& h) {
  out += '"';
  hash::fmt_hex(h, out);
  out += '"';
}

void put_num(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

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

void serialize_edge_json(std::string& out, const Edge& e) {
  out += '[';
  serialize_pos_json(out, e.from);
  out += ',';
  serialize_pos_json(out, e.to);
  out += ',';
  put_id(out, e.change);
  out += ']';
}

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

void serialize_change_json(std::string& out, const Change& c) {
  out += R"({"deps":)";
  put_list(out, c.deps, [&](const Hash& h) { put_id(out, h); });
  out += R"(,"ops":)";
  put_list(out, c.ops, [&](const Op& op) { serialize_op_json(out, op); });
  out += '}';
}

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

std::expected<Change, std::string> read_change_json(BytesView) {
  return std::unexpected(std::string("JSON changes cannot be read yet"));
}

std::expected<Graph, std::string> read_graph_json(BytesView) {
  return std::unexpected(std::string("JSON graphs cannot be read yet"));
}

}  // namespace trov::graph
