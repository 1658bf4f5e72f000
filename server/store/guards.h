#pragma once

// Guards in front of work that acts for a user.

#include "server/db/caller.h"
#include "server/db/errors.h"

namespace trov::api {

// The caller of a request without a token.
inline db::Caller anonymous_caller() { return db::anonymous_caller(); }

// Passes a caller with a user (whatever its token's scope); otherwise 401
// "unauthorized" "this needs a signed-in user", hint "run `trov login <url>`".
db::ApiResult<void> require_signed_in(const db::Caller& caller);

}  // namespace trov::api
