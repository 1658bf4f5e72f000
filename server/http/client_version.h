#pragma once

// The version of a command-line client, and the update offer for clients
// older than this server.

#include <optional>
#include <string>

#include "server/http/message.h"

namespace trov::client_version {

struct UpdateOffer {
  std::string version;
  std::string hint;
};

// From `trov-version`, else from a "trov/<version>" user agent.
std::optional<std::string> from_request(const http::Headers& headers);
// An offer when the client is older than the server's own version.
std::optional<UpdateOffer> minimum(std::string_view client);
// Adds `trov-update-version` and `trov-update-hint` to the response for an old client.
void add_update_headers(const std::optional<std::string>& client, http::Response& response);

}  // namespace trov::client_version
