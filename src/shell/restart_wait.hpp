#pragma once
// A restarted copy starts once the copy it replaces is gone. This runs in the executable before single
// instance is settled, so it needs libc and the clock alone.
#include <chrono>

#include "util/clock.hpp"

namespace shell {

// The environment variable that hands a restarted copy the handle on the copy it replaces, and the
// descriptor that handle sits at (a pidfd, or a pipe where pidfds are missing).
inline constexpr const char* kRestartWaitVariable = "VORNA_RESTART_WAIT_FD";
inline constexpr int kRestartWaitFd = 3;
inline constexpr std::chrono::milliseconds kPredecessorLimit{30'000};

// Called first thing by a program that may have been restarted: when the environment names a predecessor,
// waits (at most 30 s) until that process has ended, so its single-instance place is free, and forgets the
// variable so that children do not see it.
void wait_for_restarted_predecessor();

// Waits until `fd` (a pidfd or a pipe) says its process has ended, or `limit` has passed on `clock`.
void wait_for_predecessor(int fd, const util::Clock& clock = util::system_clock(),
                          std::chrono::milliseconds limit = kPredecessorLimit);

}  // namespace shell
