#include "server/api/error.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json_writer.h"
#include "server/http/log.h"

namespace trov::api {

ApiError ApiError::internal(std::string_view full_text, bool retryable) {
  if (retryable)
    log::debug("trov_server::error", fmt::format("retryable: {}", full_text));
  else
    log::error("trov_server::error", fmt::format("internal error: {}", full_text));
  return {500, "internal", fmt::format("internal error: {}", full_text)};
}

ApiError ApiError::from_join_error(std::string_view what) {
  return from_other_error(fmt::format("worker panicked: {}", what));
}

std::string ApiError::body() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(code_);
  w.key("message");
  w.string(message_);
  if (hint_) {
    w.key("hint");
    w.string(*hint_);
  }
  if (detail_) {
    w.key("detail");
    w.value(*detail_);
  }
  w.end_object();
  return out;
}

http::Response ApiError::into_response() const { return http::text_response(status_, body(), "application/json"); }

ApiError project_not_found_error(std::string_view project) {
  return ApiError::not_found(fmt::format("no project named {}", project))
      .with_hint("list your projects with `trov project list`");
}

}  // namespace trov::api
