#pragma once
// The "process" facility: "exit" asks the application to end with a code; "restart" ends it the same way (the
// exit request and the final exit run as for any exit) and then starts a new copy with the same arguments,
// which waits until this copy is gone before it starts for real.
#include <string_view>

#include "shell/app.hpp"

namespace shell::facilities {

inline constexpr std::string_view kProcessFacility = "process";

// The environment variable that hands a restarted copy the pidfd of the copy it replaces.
inline constexpr const char* kRestartWaitVariable = "VORNA_RESTART_WAIT_FD";

Facility process_facility();

// Called first thing by a program that may have been restarted: when the environment names a predecessor,
// waits (at most 30 s) until that process has ended, so its single-instance place is free, and forgets the
// variable so that children do not see it.
void wait_for_restarted_predecessor();

}  // namespace shell::facilities
