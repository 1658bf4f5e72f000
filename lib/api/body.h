#pragma once

// A server's answer read as one of the client's records.

#include "api/read.h"
#include "core/json_record.h"
#include "lib/client.h"
#include "lib/error.h"

namespace trov::api {

template <class T>
client::Result<T> read_body(const client::Response& r) {
  auto v = r.bytes.empty() ? read_client_text<T>(json::to_string(r.body)) : read_client<T>(r.bytes);
  if (!v) return std::unexpected(client::Error(std::move(v).error()));
  return std::move(*v);
}

}  // namespace trov::api
