/*
 * Turns directory trees into bytes and back, and derives their object ids. Trees are encoded in a
 * binary form behind a magic line or in the older JSON form, and decode_tree picks the reader by
 * that magic. Ids from tree_id are taken over the binary form, so the empty tree has a second id
 * for its JSON bytes, and is_empty_tree accepts both.
 */
#include "core/tree.h"
#include "core/utf8.h"

#include <string>

#include "core/json_record.h"
#include "core/object.h"
#include "core/object_codec.h"

namespace trov {

// The older JSON form (object encoding 1).
std::span<const std::string_view> json_enum_names(std::type_identity<EntryKind>) {
  // The order must match the numeric values of EntryKind, because entry_kind_name indexes this
  // array by kind.
  static constexpr std::string_view names[] = {"file", "exec", "dir", "link"};
  return names;
}

const json::RecordDesc& json_record(std::type_identity<TreeEntry>) {
  static const auto d = json::record("TreeEntry", {
                                                      json::field<&TreeEntry::kind>("kind"),
                                                      json::field<&TreeEntry::hash>("hash"),
                                                      json::field<&TreeEntry::graph>("graph", json::Default, json::OmitNone),
                                                  });
  return d;
}

const json::RecordDesc& json_record(std::type_identity<Tree>) {
  static const auto d = json::record("Tree", {json::field<&Tree::entries>("entries")});
  return d;
}

}  // namespace trov

namespace trov::object {

namespace {

constexpr std::string_view kMagic = "trov-tree 2\n";
// The least size of one binary entry: a one-byte name length, an empty name,
// the flags and the hash.
constexpr size_t kMinEntry = 34;

bool valid_utf8(BytesView s) { return is_utf8(s); }

CoreResult<Tree> decode_binary(BytesView body) {
  encoding::Cursor c{body, "tree"};
  uint64_t count = TROV_TRY(encoding::read_count(c, kMinEntry));
  Tree tree;
  BytesView prev;
  for (uint64_t i = 0; i < count; ++i) {
    BytesView name = TROV_TRY(encoding::read_bytes(c));
    // The comparison is strict, so a repeated name is refused as well as a misplaced one. It also
    // makes the end of the container the right hint for the insertion below.
    if (i > 0 && !(prev < name)) return std::unexpected(c.fail("entries are not in ascending order"));
    if (!valid_utf8(name)) return std::unexpected(c.fail("entry name is not UTF-8"));
    uint8_t flags = TROV_TRY(encoding::read_byte(c));
    // Bits 0 and 1 hold the kind and bit 2 says that a graph id follows the hash. Flags 7 pass, as
    // 3 remains once bit 2 is masked out; flags 8 are refused.
    if ((flags & ~4u) > 3) return std::unexpected(c.fail("unknown entry kind"));
    TreeEntry e;
    e.kind = static_cast<EntryKind>(flags & 3);
    e.hash = TROV_TRY(encoding::read_id(c));
    if (flags & 4) e.graph = TROV_TRY(encoding::read_id(c));
    tree.entries.emplace_hint(tree.entries.end(), std::string(name), std::move(e));
    prev = name;
  }
  TROV_TRY(encoding::expect_end(c));
  return tree;
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) { return json_enum_names(std::type_identity<EntryKind>{})[static_cast<size_t>(kind) & 3]; }

// Writes entries in the container's iteration order, which has to be ascending by name or
// decode_binary refuses the result. The kind must fit in two bits, or it would run into the graph
// flag.
Bytes encode_tree(const Tree& tree) {
  Bytes out = encoding::start_object(kMagic, 48 * tree.entries.size());
  encoding::write_varint(out, tree.entries.size());
  for (const auto& [name, e] : tree.entries) {
    encoding::write_bytes(out, name);
    out += static_cast<char>(static_cast<uint8_t>(e.kind) | (e.graph ? 4 : 0));
    out += as_view(e.hash.span());
    if (e.graph) out += as_view(e.graph->span());
  }
  return out;
}

Bytes encode_tree_json(const Tree& tree) {
  Bytes out;
  out.reserve(128);
  json::Writer w(out);
  json::write(w, tree);
  return out;
}

CoreResult<Tree> decode_tree(BytesView bytes) {
  // No JSON text can begin with the magic, so the choice is unambiguous, and a damaged binary tree
  // is reported as such rather than tried as JSON.
  if (is_binary_tree(bytes)) return decode_binary(bytes.substr(kMagic.size()));
  auto tree = json::from_bytes<Tree>(bytes);
  if (!tree) return std::unexpected(CoreError::corrupt("not a tree: " + tree.error().display()));
  return std::move(*tree);
}

Hash tree_id(const Tree& tree) { return hash_object(ObjectKind::Tree, encode_tree(tree)); }

bool is_binary_tree(BytesView bytes) { return bytes.starts_with(kMagic); }

// Computed on the first call and kept for the life of the process, so the returned reference stays
// valid.
const Hash& empty_tree_id() {
  static const Hash id = tree_id(Tree{});
  return id;
}

const Hash& empty_tree_json_id() {
  static const Hash id = hash_object(ObjectKind::Tree, encode_tree_json(Tree{}));
  return id;
}

bool is_empty_tree(const Hash& id) { return id == empty_tree_id() || id == empty_tree_json_id(); }

}  // namespace trov::object
