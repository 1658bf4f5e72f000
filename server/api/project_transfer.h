#pragma once

// The export download and the import upload of whole projects.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/error.h"
#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response get_export(RouteRequest& q);   // GET  /api/v1/projects/{project}/export
http::Response post_import(RouteRequest& q);  // POST /api/v1/import

// The `map` query text as old name -> new name; a later pair wins.
std::expected<std::map<std::string, std::string>, ApiError> parse_user_map(std::string_view text);

struct UploadLimits {
  std::optional<uint64_t> size;  // none: no size limit
  std::chrono::milliseconds stall{60000};
  std::chrono::milliseconds total{1800000};
};
// Writes the request body to the file as it arrives; the refusal of a body
// that stalls, runs too long, breaks off or grows past the size limit.
std::expected<void, ApiError> receive_upload(http::Request& request, const std::filesystem::path& file,
                                             const UploadLimits& limits);

}  // namespace trov::api
