#pragma once

// `trov serve`: the whole life of a server process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace trov::server {

struct ServeOptions {
  std::filesystem::path data;  // the data directory
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;  // certificate, key
  std::optional<std::string> blobs;
  std::optional<std::string> database;
  std::optional<std::string> metrics_token;
  uint64_t hosting_extra = 0;
  uint32_t rate_limit = 0;
  bool trust_proxy = false;
  std::string host = "127.0.0.1";  // an IP address
  uint16_t port = 7878;            // 0: any free port (the notice shows the one chosen)
};

// The data directory without --data or TROV_SERVER_DATA: the per-user local
// application-data folder joined with trov/server.
std::filesystem::path default_data_dir();

// The address as the notice shows it: an unspecified address as 127.0.0.1,
// an IPv6 one in brackets.
std::string shown_address(const std::string& host, uint16_t port);

// Serves until SIGINT or SIGTERM has drained the connections; prints
// "Server stopped." on standard error at the end.
std::expected<void, std::string> serve(const ServeOptions& options);

}  // namespace trov::server
