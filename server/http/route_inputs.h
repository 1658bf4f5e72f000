#pragma once

// The query and body record each API route reads, decoded before its
// handler runs: a request that does not decode is answered by the decoder
// and never reaches the handler.

#include <functional>
#include <optional>
#include <string_view>

#include "server/http/message.h"

namespace trov::api {

struct RouteRequest;

// Decodes what the route of `method` and `pattern` reads (its query, then
// its body); the answer when that fails, none when it decodes or the route
// reads nothing. Routes that read raw bytes are not listed.
std::optional<http::Response> decode_route_inputs(std::string_view method, std::string_view pattern, RouteRequest& q);

}  // namespace trov::api
