#pragma once

// Trees: the object that lists one directory.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"

namespace trov {

namespace json {
struct RecordDesc;
}

// The number is the code in the binary form; the name (entry_kind_name) is
// the JSON form.
enum class EntryKind : uint8_t { File = 0, Exec = 1, Dir = 2, Link = 3 };

struct TreeEntry {
  EntryKind kind = EntryKind::File;
  Hash hash;                  // a blob for file, exec and link; a tree for dir
  std::optional<Hash> graph;  // the file's change graph, when it has one

  bool operator==(const TreeEntry&) const = default;
};

struct Tree {
  // Ordered by the bytes of the names (std::string compares as unsigned bytes).
  std::map<std::string, TreeEntry> entries;

  bool operator==(const Tree&) const = default;
};

// The JSON forms as records (core/json_record.h).
std::span<const std::string_view> json_enum_names(std::type_identity<EntryKind>);
const json::RecordDesc& json_record(std::type_identity<TreeEntry>);
const json::RecordDesc& json_record(std::type_identity<Tree>);

namespace object {

// "file", "exec", "dir" or "link".
std::string_view entry_kind_name(EntryKind kind);

// The binary form: "trov-tree 2\n", a varint count, then the entries.
Bytes encode_tree(const Tree& tree);
// The older, compact JSON form: {"entries":{name:{"kind":..,"hash":..,"graph":..}}}.
Bytes encode_tree_json(const Tree& tree);
// Reads either form. Names are not checked beyond UTF-8 and order: a tree
// from outside can hold "..", "/" or "" as a name (see core/path.h).
CoreResult<Tree> decode_tree(BytesView bytes);

// The id of the binary form.
Hash tree_id(const Tree& tree);
// True when the bytes begin with the binary magic.
bool is_binary_tree(BytesView bytes);
// The two ids of the empty tree: binary (13 bytes) and JSON ({"entries":{}}).
const Hash& empty_tree_id();
const Hash& empty_tree_json_id();
bool is_empty_tree(const Hash& id);

}  // namespace object
}  // namespace trov
