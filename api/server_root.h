#pragma once

// The answer of GET /api/v1: what kind of server this is.

#include "api/server_info.h"

namespace trov::api {

// The object encoding the server stores and expects.
inline constexpr uint32_t kObjectEncoding = 2;

// "trov serve", this build's version, "v1" and the object encoding.
ServerInfo this_server_info();

}  // namespace trov::api
