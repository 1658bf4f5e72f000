#pragma once

// Readings of a file graph that place changes on its live text without
// rendering it: the text map of a clean graph, the footprint of changes on
// it, and the alive bytes of given changes.
//
// Coordinates on a live text of `total` bytes: 2x is the gap just before
// live byte x (0 the start, 2 * total the end), 2x + 1 is live byte x.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/piece_graph.h"

namespace trov {

// Where one piece of the graph lies.
struct Place {
  std::optional<uint64_t> live;  // offset of its first byte in the live text; none when dead
  uint64_t end = 0;              // the piece's end offset in its change
  uint64_t gap_before = 0;       // every live byte that must precede it lies before this gap
  uint64_t gap_after = 0;        // every live byte that must follow it lies at or after this gap
  bool operator==(const Place&) const = default;
};

struct TextMap {
  uint64_t total = 0;
  std::map<std::pair<Hash, uint64_t>, Place> places;  // (change, start) of every piece but the root
};

// A closed interval [first, second] of coordinates.
using Footprint = std::pair<uint64_t, uint64_t>;

using ChangeSet = std::unordered_set<Hash, HashHasher>;

namespace graph {

// The text map of `g`, or none when the graph has no one clean text.
CoreResult<std::optional<TextMap>> text_map(const Graph& g);

// Where a set of changes (none of which need be in the map's graph) touches
// the map's text; none when they touch nothing or a position they name
// cannot be placed.
std::optional<Footprint> footprint(const TextMap& map, std::span<const std::pair<Hash, ChangePtr>> changes);

// The placing of an end-side position (an `up` position or an edge's
// `from`): nothing (a projected change's position), an interval, or unplaceable.
struct Placed {
  enum class Kind { Nothing, At, Unplaceable } kind = Kind::Nothing;
  Footprint at{};
};
Placed locate_end(const TextMap& map, const ChangeSet& projected, const Pos& pos);
Placed locate_start(const TextMap& map, const ChangeSet& projected, const Pos& pos);

// The alive bytes of the given changes, by (change, start), neighbouring
// pieces of one change joined.
CoreResult<std::vector<Piece>> live_ranges(const Graph& g, const ChangeSet& changes);

}  // namespace graph
}  // namespace trov
