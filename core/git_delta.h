#pragma once

// Git's pack delta format: the base size and the result size as
// little-endian base-128 numbers, then copy instructions (ranges of the base)
// and insert instructions (literal bytes). Server packs store blobs as such
// deltas against other blobs of the same pack, and git import reads them.

#include <cstddef>

#include "core/bytes.h"
#include "core/error.h"

namespace trov::gitdelta {

// A size number at `pos`, advancing `pos` past it. Corrupt "a delta header
// size is too large" past nine bytes, "a truncated delta header" when the
// delta ends inside it.
CoreResult<uint64_t> read_size(BytesView delta, size_t& pos);

// Rebuilds the target from the base and a delta. Every malformed delta is
// Corrupt with its own text; no partial result is returned.
CoreResult<Bytes> apply(BytesView base, BytesView delta);

// A delta that rebuilds `target` from `base`. A base of 4 GiB or more is
// Invalid "a delta base over 4 GiB" (copy offsets have 32 bits).
CoreResult<Bytes> encode(BytesView base, BytesView target);

// The names the pack code and git import know them by.
inline CoreResult<Bytes> make_delta(BytesView base, BytesView target) { return encode(base, target); }
inline CoreResult<Bytes> apply_delta(BytesView base, BytesView delta) { return apply(base, delta); }

}  // namespace trov::gitdelta
