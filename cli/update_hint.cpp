/*
 * Passes notices to and from the client library's store and writes the pending one to standard
 * error, after an empty line and with a full stop added.
 */
#include "cli/update_hint.h"

#include <cstdio>
#include "lib/update_hint.h"

namespace trov::cli::update_hint {

void offer(std::string_view value) { client::offer_update_hint(value); }

std::optional<std::string> take() { return client::take_update_hint(); }

std::string render(const parser::Env& env, const std::optional<std::string>& notice) {
  if (!notice) return {};
  if (auto it = env.find("TROV_NO_UPDATE_HINT"); it != env.end() && !it->second.empty()) return {};
  return "\n" + *notice + ".\n";
}

void print(const parser::Env& env) {
  // take empties the store before render looks at the environment, so a suppressed notice is used
  // up too.
  std::string text = render(env, take());
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace trov::cli::update_hint
