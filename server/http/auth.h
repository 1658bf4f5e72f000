#pragma once

// Caller authentication: the token of a request (Bearer, or Basic with the
// token as the password) and its lookup.

#include <expected>
#include <optional>
#include <string>

#include "server/api/error.h"
#include "server/http/backend.h"
#include "server/db/caller.h"
#include "server/http/message.h"

namespace trov::api {

std::optional<std::string> bearer_token(const http::Headers& headers);
// No token: the anonymous caller, without database work. Else the lookup's
// caller or its refusal. Runs on the blocking pool.
std::expected<db::Caller, ApiError> authenticate_request(const http::Request& request, server::Backend& backend);
inline std::expected<db::Caller, ApiError> authenticate_git_request(const http::Request& request,
                                                                   server::Backend& backend) {
  return authenticate_request(request, backend);
}

}  // namespace trov::api
