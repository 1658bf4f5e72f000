#pragma once

// Standard Base64 (RFC 4648, "+" and "/").

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace trov {

std::string base64_encode(BytesView data, bool pad = true);
// Strict padded Base64: no stray characters, '=' only at the end, and the
// unused bits of the last group zero.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace trov
