#pragma once

// The JSON forms of changes and graphs (object encoding 1). The writers give
// exactly the compact bytes that version-1 ids are computed over; the
// readers accept them and, in the JSON reader's usual way, a little more.

#include <expected>
#include <string>
#include <type_traits>

#include "core/bytes.h"
#include "core/graph.h"

namespace trov {

namespace json {
struct RecordDesc;
}

// Record tables of the model types for core/json_record.h (the tuple forms
// of Pos, Edge, Vertex, DeletedEdge and DeletedRange; Change and Graph).
const json::RecordDesc& json_record(std::type_identity<Pos>);
const json::RecordDesc& json_record(std::type_identity<Edge>);
const json::RecordDesc& json_record(std::type_identity<Vertex>);
const json::RecordDesc& json_record(std::type_identity<DeletedEdge>);
const json::RecordDesc& json_record(std::type_identity<DeletedRange>);
const json::RecordDesc& json_record(std::type_identity<Change>);
const json::RecordDesc& json_record(std::type_identity<Graph>);

}  // namespace trov

namespace trov::graph {

// One value each, appended to `out`.
void serialize_pos_json(std::string& out, const Pos& p);
void serialize_edge_json(std::string& out, const Edge& e);
void serialize_op_json(std::string& out, const Op& op);
// {"deps":[...],"ops":[...]}; the content is not part of it.
void serialize_change_json(std::string& out, const Change& c);

// {"changes":{...},"vertices":[...],"edges":[...],"deleted_edges":[...],"deleted":[...]}
Bytes encode_graph_json(const Graph& g);

// The readers fail with the JSON reader's description of the fault; the
// content of a change read here is empty.
std::expected<Change, std::string> read_change_json(BytesView text);
std::expected<Graph, std::string> read_graph_json(BytesView text);

}  // namespace trov::graph
