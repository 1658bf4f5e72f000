/*
 * Keeps one notice per process: an atomic flag picks the winning offer and a mutex guards its
 * text. Taking the notice leaves the flag set.
 */
#include "lib/update_hint.h"

#include <atomic>
#include <mutex>

namespace trov::client {

namespace {
std::atomic<bool> g_offered{false};
std::mutex g_mu;
std::optional<std::string> g_notice;
}  // namespace

void offer_update_hint(std::string_view value) {
  if (g_offered.load(std::memory_order_relaxed)) return;
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return;
  // Of several threads racing here the exchange lets one through; the relaxed load above is just a
  // cheap exit.
  if (g_offered.exchange(true)) return;
  std::lock_guard lock(g_mu);
  g_notice = std::string(value);
}

bool update_hint_taken() { return g_offered.load(std::memory_order_relaxed); }

std::optional<std::string> take_update_hint() {
  std::lock_guard lock(g_mu);
  auto n = std::move(g_notice);
  g_notice.reset();
  if (n && n->empty()) return std::nullopt;
  return n;
}

}  // namespace trov::client
