#pragma once

// The error value of the web handlers: what the error page shows, with an
// optional hint and action link. Unlike the API's error it has no code and
// no detail.

#include <cstdint>
#include <optional>
#include <string>

namespace trov::web {

struct ActionLink {
  std::string label;
  std::string target;
  bool operator==(const ActionLink&) const = default;
};

struct WebError {
  std::string message;
  std::optional<std::string> hint;
  std::optional<ActionLink> action;
  uint16_t status = 500;
  bool operator==(const WebError&) const = default;
};

}  // namespace trov::web
