#pragma once

// The byte forms of a change: the binary form ("trov-change 2\n"), the older
// text form ("trov-change 1\n", a JSON line then the content), change ids,
// genesis changes and the 47-byte genesis objects that stand for them.

#include <optional>
#include <set>

#include "core/bytes.h"
#include "core/error.h"
#include "core/graph.h"

namespace trov {

class Store;

namespace encoding {

inline constexpr BytesView CHANGE_MAGIC = "trov-change 2\n";
inline constexpr BytesView CHANGE_TEXT_MAGIC = "trov-change 1\n";
inline constexpr BytesView GENESIS_MAGIC = "trov-genesis 1\n";

// The binary form; cannot fail.
Bytes encode_change(const Change& c);
// Either form; every failure is Corrupt.
CoreResult<Change> decode_change(BytesView bytes);
// The text form: magic, the JSON line, a line feed, the content.
Bytes encode_change_json(const Change& c);

// The distinct ids the change refers to, ascending, the zero id included
// when it refers to the root.
std::set<Hash> change_id_table(const Change& c);
// The id of the change's binary form.
Hash change_id(const Change& c);

// No deps; one Insert of the whole content below the root.
Change genesis_change(BytesView content);

// The blob id of a genesis object (exactly 47 bytes, "trov-genesis 1\n" then
// the id), or none.
std::optional<Hash> parse_genesis(BytesView bytes);
// "trov-genesis 1\n" followed by the blob id.
Bytes genesis_object(const Hash& blob);

// The stored bytes of a change object: a genesis object is expanded by
// reading its blob through `store` (Missing "graph object" with the blob id);
// anything else is decoded as a change.
CoreResult<Change> decode_stored_change(BytesView bytes, const Store& store);

}  // namespace encoding

namespace graph {
inline Hash change_id(const Change& c) { return encoding::change_id(c); }
}  // namespace graph

}  // namespace trov
