#pragma once
// The "process" facility: "exit" asks the application to end with a code; "restart" ends it the same way (the
// exit request and the final exit run as for any exit) and then starts a new copy with the same arguments,
// which waits until this copy is gone before it starts for real (shell/restart_wait.hpp).
#include <string_view>

#include "shell/app.hpp"

namespace shell::facilities {

inline constexpr std::string_view kProcessFacility = "process";

Facility process_facility();

}  // namespace shell::facilities
