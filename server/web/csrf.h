#pragma once

// Whether a posted form carries the anti-forgery token of the session that
// sends it. Every form on a signed-in page carries the session's token in
// its `csrf` field; a handler reads the whole form, then calls this once
// before it acts on any of it.

#include <expected>
#include <string_view>

#include "server/web/web_error.h"

namespace trov::web {

// `session_token` is the csrf text of the request's web session;
// `submitted` the bytes of the form's `csrf` field as received (empty when
// the form has none). Bytes are compared exactly, in time that depends only
// on the lengths. A mismatch of any kind is the same 403, which says nothing
// of where the two differ.
std::expected<void, WebError> check_csrf(std::string_view session_token, std::string_view submitted);

}  // namespace trov::web
