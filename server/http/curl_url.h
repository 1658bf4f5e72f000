#pragma once

// libcurl's parser of URLs, for the few files that read URLs with it (it
// brings in <curl/curl.h>: keep it out of widely included headers).

#include <optional>
#include <string>

#include "lib/libcurl.h"

namespace trov::http {

struct CurlUrl {
  // No handle when libcurl cannot be loaded: every set() then fails.
  CURLU* h = nullptr;
  CurlUrl() {
    if (transport::load_libcurl()) h = transport::libcurl().curl_url();
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() {
    if (h) transport::libcurl().curl_url_cleanup(h);
  }

  // Sets the URL, or resolves a relative one against the URL already set.
  CURLUcode set(const std::string& url, unsigned int flags = CURLU_NON_SUPPORT_SCHEME) {
    if (!h) return CURLUE_BAD_HANDLE;
    return transport::libcurl().curl_url_set(h, CURLUPART_URL, url.c_str(), flags);
  }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (!h || transport::libcurl().curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    transport::libcurl().curl_free(out);
    return text;
  }
  // What a failed set() means; when libcurl is missing, why it is.
  static std::string error_text(CURLUcode rc) {
    auto lib = transport::load_libcurl();
    return lib ? std::string((*lib)->curl_url_strerror(rc)) : lib.error();
  }
};

}  // namespace trov::http
