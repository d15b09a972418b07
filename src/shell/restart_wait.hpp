#pragma once
// A restarted copy starts once the copy it replaces is gone. This runs in the executable before single
// instance is settled, so it needs libc alone.

namespace shell {

// The environment variable that hands a restarted copy the handle on the copy it replaces, and the
// descriptor that handle sits at (a pidfd, or a pipe where pidfds are missing).
inline constexpr const char* kRestartWaitVariable = "VORNA_RESTART_WAIT_FD";
inline constexpr int kRestartWaitFd = 3;

// Called first thing by a program that may have been restarted: when the environment names a predecessor,
// waits (at most 30 s) until that process has ended, so its single-instance place is free, and forgets the
// variable so that children do not see it.
void wait_for_restarted_predecessor();

}  // namespace shell
