/*
 * Writes changes to bytes and reads them back, and gives each change its id by hashing its binary
 * form. In that form a sorted table of the ids mentioned comes first, and deps and ops refer to
 * it; the content follows as the unframed tail. Decoding picks the binary or text reader by the
 * leading magic. Stored objects pass through one more step, which turns a short genesis object
 * back into a full change by reading its blob.
 */
#include "core/change_encoding.h"

#include <fmt/format.h>

#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/object.h"
#include "core/object_codec.h"
#include "core/store.h"

namespace trov::encoding {

namespace {

void add_edge_ids(std::set<Hash>& ids, const Edge& e) {
  ids.insert(e.from.change);
  ids.insert(e.to.change);
  ids.insert(e.change);
}

CoreResult<std::vector<Pos>> read_positions(Cursor& c, ChangeTable& table) {
  uint64_t n = TROV_TRY(read_count(c, 2));
  std::vector<Pos> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(TROV_TRY(read_pos(c, table)));
  return out;
}

// Mirrors encode_change field by field: table, deps, ops, content. The id table has to be read
// first because every later reference is resolved through it.
CoreResult<Change> decode_binary_change(BytesView body) {
  Cursor c{body, "graph change"};
  ChangeTable table = TROV_TRY(read_change_table(c));
  Change ch;
  uint64_t n = TROV_TRY(read_count(c, 1));
  ch.deps.reserve(n);
  for (uint64_t i = 0; i < n; ++i) ch.deps.push_back(TROV_TRY(change_at_index(c, table)));
  n = TROV_TRY(read_count(c, 1));
  ch.ops.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t tag = TROV_TRY(read_byte(c));
    switch (tag) {
      case 1: {
        Insert ins;
        ins.up = TROV_TRY(read_positions(c, table));
        ins.down = TROV_TRY(read_positions(c, table));
        std::tie(ins.start, ins.end) = TROV_TRY(read_range(c));
        ch.ops.emplace_back(std::move(ins));
        break;
      }
      case 2: {
        Delete del;
        del.change = TROV_TRY(change_at_index(c, table));
        std::tie(del.start, del.end) = TROV_TRY(read_range(c));
        uint64_t ne = TROV_TRY(read_count(c, 5));
        del.edges.reserve(ne);
        for (uint64_t j = 0; j < ne; ++j) del.edges.push_back(TROV_TRY(read_edge(c, table)));
        ch.ops.emplace_back(std::move(del));
        break;
      }
      case 3: {
        Connect con;
        con.from = TROV_TRY(read_pos(c, table));
        con.to = TROV_TRY(read_pos(c, table));
        ch.ops.emplace_back(con);
        break;
      }
      default:
        return std::unexpected(c.fail("unknown operation"));
    }
  }
  TROV_TRY(check_all_used(table, c));
  // The content has no length of its own: whatever is left after the last op belongs to it, so it
  // must be read last.
  ch.content.assign(c.rest);
  return ch;
}

}  // namespace

// encode_change builds its table from this set, so an id held in any op field must be collected
// here, or the writer would have no table entry for it.
std::set<Hash> change_id_table(const Change& c) {
  std::set<Hash> ids(c.deps.begin(), c.deps.end());
  for (const auto& op : c.ops) {
    if (const auto* ins = std::get_if<Insert>(&op)) {
      for (const auto& p : ins->up) ids.insert(p.change);
      for (const auto& p : ins->down) ids.insert(p.change);
    } else if (const auto* del = std::get_if<Delete>(&op)) {
      ids.insert(del->change);
      for (const auto& e : del->edges) add_edge_ids(ids, e);
    } else {
      const auto& con = std::get<Connect>(op);
      ids.insert(con.from.change);
      ids.insert(con.to.change);
    }
  }
  return ids;
}

// The tags 1, 2 and 3 and the order of fields must match decode_binary_change. Since change_id
// hashes these bytes, altering the layout also alters the id of each change.
Bytes encode_change(const Change& c) {
  Bytes out = start_object(CHANGE_MAGIC, 64 + 16 * c.ops.size() + c.content.size());
  const std::vector<Hash> table = table_without_root(change_id_table(c));
  write_change_table(out, table);
  write_varint(out, c.deps.size());
  for (const auto& d : c.deps) write_change_ref(out, table, d);
  write_varint(out, c.ops.size());
  for (const auto& op : c.ops) {
    if (const auto* ins = std::get_if<Insert>(&op)) {
      out.push_back(1);
      write_varint(out, ins->up.size());
      for (const auto& p : ins->up) write_pos(out, table, p);
      write_varint(out, ins->down.size());
      for (const auto& p : ins->down) write_pos(out, table, p);
      write_range(out, ins->start, ins->end);
    } else if (const auto* del = std::get_if<Delete>(&op)) {
      out.push_back(2);
      write_change_ref(out, table, del->change);
      write_range(out, del->start, del->end);
      write_varint(out, del->edges.size());
      for (const auto& e : del->edges) write_edge(out, table, e);
    } else {
      const auto& con = std::get<Connect>(op);
      out.push_back(3);
      write_pos(out, table, con.from);
      write_pos(out, table, con.to);
    }
  }
  out.append(c.content);
  return out;
}

CoreResult<Change> decode_change(BytesView bytes) {
  if (bytes.size() < CHANGE_MAGIC.size()) return std::unexpected(CoreError::corrupt("not a trov graph change"));
  if (bytes.starts_with(CHANGE_MAGIC)) return decode_binary_change(bytes.substr(CHANGE_MAGIC.size()));
  if (!bytes.starts_with(CHANGE_TEXT_MAGIC)) return std::unexpected(CoreError::corrupt("not a trov graph change"));
  BytesView rest = bytes.substr(CHANGE_TEXT_MAGIC.size());
  // The first line feed ends the JSON line; later ones belong to the content, which may hold any
  // bytes.
  size_t nl = rest.find('\n');
  if (nl == BytesView::npos) return std::unexpected(CoreError::corrupt("truncated graph change"));
  auto ch = graph::read_change_json(rest.substr(0, nl));
  if (!ch) return std::unexpected(CoreError::corrupt(fmt::format("not a trov graph change: {}", ch.error())));
  ch->content.assign(rest.substr(nl + 1));
  return std::move(*ch);
}

Bytes encode_change_json(const Change& c) {
  Bytes out(CHANGE_TEXT_MAGIC);
  graph::serialize_change_json(out, c);
  out += '\n';
  out.append(c.content);
  return out;
}

// The id is taken from a fresh binary encoding, so a change read from the text form gets the same
// id as an equal one read from the binary form.
Hash change_id(const Change& c) { return object::hash_object(ObjectKind::Change, encode_change(c)); }

Change genesis_change(BytesView content) {
  Change c;
  // The insert's range is an offset range into the content: "abc" gives 0 to 3, and an empty blob
  // gives an insert with the empty range 0 to 0.
  c.ops.emplace_back(Insert{{ROOT}, {}, 0, content.size()});
  c.content.assign(content);
  return c;
}

std::optional<Hash> parse_genesis(BytesView bytes) {
  // The length must match exactly, 15 bytes of magic plus 32 of id, so the copy below stays within
  // the input and trailing bytes are not ignored.
  if (bytes.size() != GENESIS_MAGIC.size() + 32 || !bytes.starts_with(GENESIS_MAGIC)) return std::nullopt;
  Hash h;
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()) + GENESIS_MAGIC.size(), 32, h.bytes.begin());
  return h;
}

Bytes genesis_object(const Hash& blob) {
  Bytes out(GENESIS_MAGIC);
  write_id(out, blob);
  return out;
}

// A genesis object holds just a blob id, so its change is rebuilt on each read. An error from the
// store is passed on as it is, while a blob that is simply absent becomes Missing.
CoreResult<Change> decode_stored_change(BytesView bytes, const Store& store) {
  if (auto blob = parse_genesis(bytes)) {
    auto content = TROV_TRY(store.get_raw(*blob));
    if (!content) return std::unexpected(CoreError::missing("graph object", *blob));
    return genesis_change(*content);
  }
  return decode_change(bytes);
}

}  // namespace trov::encoding
