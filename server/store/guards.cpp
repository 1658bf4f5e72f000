/*
 * Refuses callers that have no user: a user_id of 0 gets the 401.
 */
#include "server/store/guards.h"

namespace trov::api {

db::ApiResult<void> require_signed_in(const db::Caller& caller) {
  if (caller.user_id != 0) return {};
  return std::unexpected(db::refusal(401, "unauthorized", "this needs a signed-in user", "run `trov login <url>`"));
}

}  // namespace trov::api
