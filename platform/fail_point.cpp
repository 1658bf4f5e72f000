/*
 * Numbers the process's file-system changes with one shared atomic counter and, in builds with
 * TROV_FAIL_POINTS, kills the process or returns ENOSPC once the number reaches a threshold. Other
 * builds get stubs that report success.
 */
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
// -1 stands for not read yet: the next write_step() then takes the threshold from the environment,
// where a missing or malformed number gives 0, which turns the point off.
std::atomic<long> g_kill_at{-1};
std::atomic<long> g_nospace_at{-1};

}  // namespace

void set_fail_points(long kill_at, long nospace_at) {
  g_steps = 0;
  g_kill_at = kill_at;
  g_nospace_at = nospace_at;
}

bool fail_points_compiled() { return true; }

std::error_code write_step() {
  if (g_kill_at < 0) g_kill_at = env_number("TROV_FAIL_KILL_AT");
  if (g_nospace_at < 0) g_nospace_at = env_number("TROV_FAIL_NOSPACE_AT");
  const long kill_at = g_kill_at, nospace_at = g_nospace_at;
  long step = ++g_steps;
  if (kill_at && step >= kill_at) ::kill(::getpid(), SIGKILL);
  if (nospace_at && step >= nospace_at) return std::error_code(ENOSPC, std::generic_category());
  return {};
}

#else

bool fail_points_compiled() { return false; }
void set_fail_points(long, long) {}
std::error_code write_step() { return {}; }

#endif

}  // namespace trov::platform
