/*
 * Fills the API root's answer, in the order ServerInfo declares its members.
 */
#include "api/server_root.h"

#include "core/build_info.h"

namespace trov::api {

ServerInfo this_server_info() { return ServerInfo{"trov serve", build::version, "v1", kObjectEncoding}; }

}  // namespace trov::api
