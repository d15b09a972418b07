#pragma once
// The built-in "event" facility: listen, unlisten, emit, emit_to: page listeners get ids; events reach every page.
#include "shell/app.hpp"

namespace shell::facilities {

Facility event_facility();

}  // namespace shell::facilities
