#include "lib/work/signing.h"

#include <fmt/format.h>

namespace trov::automation {

client::UserError unregistered_key_error(std::string_view fingerprint, std::string_view key_path) {
  return client::UserError::make(fmt::format("{} is not one of your signing keys", fingerprint),
                                 fmt::format("register it first: `trov key add {}.pub`", key_path));
}

}  // namespace trov::automation

namespace trov::project_move {

json::Result<ProjectMove> read_project_move(json::Value value) {
  auto r = json::from_str<ProjectMove>(json::to_string(value));
  if (!r) {
    // The value was not read from a document of its own: its place there
    // means nothing to the caller.
    auto e = std::move(r).error();
    e.clear_position();
    return std::unexpected(std::move(e));
  }
  return r;
}

}  // namespace trov::project_move
