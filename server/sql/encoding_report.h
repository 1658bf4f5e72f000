#pragma once

// What the encoding migration records about stored objects (the report's
// `before`, `after` and `reordered` members) and three small steps it uses.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "server/sql/conn.h"

namespace trov {
class Reencoder;
}

namespace trov::encoding {

struct ObjectKindStats {
  uint64_t count = 0;
  uint64_t raw = 0;     // bytes after decompression
  uint64_t stored = 0;  // bytes as stored
  bool operator==(const ObjectKindStats&) const = default;
};

struct ObjectStats {
  ObjectKindStats trees, changes, graphs;
  bool operator==(const ObjectStats&) const = default;
};

// {"count":N,"raw":N,"stored":N}
std::string stats_json(const ObjectKindStats& s);
// {"trees":{...},"changes":{...},"graphs":{...}}
std::string stats_json(const ObjectStats& s);
// The ids as 64 lower-case hex digits: ["...", ...], or [].
std::string reordered_json(const std::vector<Hash>& ids);

// Adds to `gather` each id the JSON text names that is neither mapped nor left out.
void collect_unmapped_ids(std::string_view json_text, const std::map<Hash, Hash>& map, const std::set<Hash>& leave_out,
                          std::set<Hash>& gather);

// Converts the tree a revision, ref or git commit points to (`what`: "@12",
// "ref main", "git commit ..."); its new id, or why it cannot be converted.
CoreResult<Hash> convert_tree_of(Reencoder& store, std::string_view project, const Hash& tree, std::string_view what);

// SHA-256 of the text as 32 bytes.
Bytes legacy_hash_bytes(std::string_view text);

// The project's trees, changes and graphs stored as rows of objects.
sql::DbResult<ObjectStats> measure_object_rows(sql::Conn& conn, int64_t project);

}  // namespace trov::encoding
