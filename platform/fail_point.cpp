#include "platform/fail_point.h"

#ifdef TROV_FAIL_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#endif

namespace trov::platform {

#ifdef TROV_FAIL_POINTS

namespace {

long env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n > 0 ? n : 0;
}

std::atomic<long> g_steps{0};

}  // namespace

bool fail_points_compiled() { return true; }

std::error_code write_step() {
  static const long kill_at = env_number("TROV_FAIL_KILL_AT");
  static const long nospace_at = env_number("TROV_FAIL_NOSPACE_AT");
  long step = ++g_steps;
  if (kill_at && step >= kill_at) ::kill(::getpid(), SIGKILL);
  if (nospace_at && step >= nospace_at) return std::error_code(ENOSPC, std::generic_category());
  return {};
}

#else

bool fail_points_compiled() { return false; }
std::error_code write_step() { return {}; }

#endif

}  // namespace trov::platform
