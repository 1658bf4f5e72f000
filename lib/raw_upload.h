#pragma once

// Requests with raw bodies and JSON answers: an image, one part of a git
// bundle, and a whole project export file for import (streamed from disk on
// a second thread while the calling thread reports progress).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "lib/http_client.h"

namespace trov::client {

// POST with the bytes and the given content type.
Result<transport::Response> post_bytes_raw(HttpClient& c, std::string_view path, std::string_view content_type,
                                      BytesView bytes);
// PUT with the bytes as application/octet-stream.
Result<transport::Response> put_bytes_raw(HttpClient& c, std::string_view path, BytesView bytes);

// (bytes sent so far, total), called on the calling thread only.
using UploadProgress = std::function<void(uint64_t sent, uint64_t total)>;
inline constexpr std::chrono::seconds kUploadFileTimeout{86400};

// POST of a file's bytes as application/zstd with its length, streamed from
// disk; progress at most every 100 ms. Io when the file cannot be opened.
Result<transport::Response> upload_file_raw(HttpClient& c, std::string_view path, const std::filesystem::path& file,
                                       const UploadProgress& progress);

template <class T>
Result<T> post_bytes(HttpClient& c, std::string_view path, std::string_view content_type, BytesView bytes) {
  transport::Response r = TROV_TRY(post_bytes_raw(c, path, content_type, bytes));
  return decode_body<T>(r.body);
}
template <class T>
Result<T> put_bytes(HttpClient& c, std::string_view path, BytesView bytes) {
  transport::Response r = TROV_TRY(put_bytes_raw(c, path, bytes));
  return decode_body<T>(r.body);
}
template <class T>
Result<T> upload_file(HttpClient& c, std::string_view path, const std::filesystem::path& file,
                      const UploadProgress& progress) {
  transport::Response r = TROV_TRY(upload_file_raw(c, path, file, progress));
  return decode_body<T>(r.body);
}

}  // namespace trov::client
