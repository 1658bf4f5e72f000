#include "cli/command_error.h"

#include <fmt/format.h>

namespace trov::cli {

std::string CommandError::display() const {
  std::string out;
  for (const auto& c : chain_) {
    out += c;
    out += ": ";
  }
  out += user_ ? user_->message : message_;
  return out;
}

CommandError not_available(std::string_view command) {
  return UserError::make(fmt::format("`trov {}` is not available in this build yet", command));
}

}  // namespace trov::cli
