#pragma once

// libcurl, opened when the first HTTP client or URL parser is made (see
// platform/shared_library.h), and the table of the functions the client
// transport and the server's outgoing requests call. It brings in
// <curl/curl.h>: keep it out of widely included headers.

#include <curl/curl.h>

#include <expected>
#include <string>

#include "platform/shared_library.h"

namespace trov::transport {

#define TROV_LIBCURL_FUNCTIONS(X)                                                                              \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_setopt)           \
  X(curl_easy_getinfo) X(curl_easy_perform) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) \
  X(curl_free) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set) X(curl_url_strerror)

struct LibCurl {
  TROV_LIBCURL_FUNCTIONS(TROV_SHARED_FUNCTION)
};

inline constexpr const char* kLibCurlName = "libcurl.so.4";

// Opens the library `soname` and finds every function of the table.
std::expected<LibCurl, std::string> open_libcurl(const std::string& soname);

// libcurl.so.4, opened once for the process; every later call gives the
// first answer ("libcurl.so.4 could not be loaded: ...").
std::expected<const LibCurl*, std::string> load_libcurl();

// The table, once load_libcurl() has succeeded: every handle exists only
// after that.
const LibCurl& libcurl();

}  // namespace trov::transport
