#pragma once

// libcurl's parser of URLs, for the few files that read URLs with it (it
// brings in <curl/curl.h>: keep it out of widely included headers).

#include <curl/curl.h>

#include <optional>
#include <string>

namespace trov::http {

struct CurlUrl {
  CURLU* h = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(h); }

  // Sets the URL, or resolves a relative one against the URL already set.
  CURLUcode set(const std::string& url, unsigned int flags = CURLU_NON_SUPPORT_SCHEME) {
    return curl_url_set(h, CURLUPART_URL, url.c_str(), flags);
  }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

}  // namespace trov::http
