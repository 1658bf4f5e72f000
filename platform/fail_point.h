#pragma once

// Fail points for the crash tests: every change a command makes to the file
// system passes write_step() first. In builds made with the TROV_FAIL_POINTS
// CMake option (test and CI builds; never a release) two variables of the
// environment drive it:
//   TROV_FAIL_KILL_AT=N     the process kills itself (SIGKILL) at step N,
//                           so that exactly N-1 steps happened;
//   TROV_FAIL_NOSPACE_AT=N  step N and every later one fail with ENOSPC, as
//                           on a disk that has filled up.
// Other builds compile none of this: the variables mean nothing to them.

#include <system_error>

namespace trov::platform {

// True when this build honours the variables above.
bool fail_points_compiled();

// Sets both counts from here on, as the variables would (a forked test
// child); nothing in builds without fail points.
void set_fail_points(long kill_at, long nospace_at);

// Called before one change to the file system: an error to return instead
// of making it (none in builds without fail points).
std::error_code write_step();

}  // namespace trov::platform
