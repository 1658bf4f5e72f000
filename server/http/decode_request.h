#pragma once

// Request decoding over the server's own request type: the decoding view of
// a request, and the plain-text answer to a failed decode.

#include <string>

#include "server/http/decode.h"
#include "server/http/message.h"

namespace trov::server::http {

// The request's content type (visible ASCII only), its body read whole
// within `limit` (kept in `body`, which the view points into) and its query.
RequestView request_view(trov::http::Request& req, uint64_t limit, std::string& body);

trov::http::Response rejection_response(const DecodeRejection& r);

}  // namespace trov::server::http
