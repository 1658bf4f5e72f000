#include "cli/update_hint.h"

#include <cstdio>
#include <mutex>

namespace trov::cli::update_hint {

namespace {
std::mutex g_mu;
bool g_offered = false;
std::optional<std::string> g_notice;
}  // namespace

void offer(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return;
  std::lock_guard lock(g_mu);
  if (g_offered) return;
  g_offered = true;
  g_notice = std::string(value);
}

std::optional<std::string> take() {
  std::lock_guard lock(g_mu);
  auto n = std::move(g_notice);
  g_notice.reset();
  if (n && n->empty()) return std::nullopt;
  return n;
}

std::string render(const parser::Env& env, const std::optional<std::string>& notice) {
  if (!notice) return {};
  if (auto it = env.find("TROV_NO_UPDATE_HINT"); it != env.end() && !it->second.empty()) return {};
  return "\n" + *notice + ".\n";
}

void print(const parser::Env& env) {
  std::string text = render(env, take());
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace trov::cli::update_hint
