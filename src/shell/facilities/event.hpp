#pragma once
// The built-in "event" facility: listen, unlisten, emit, emit_to: page listeners get ids; events reach every page.
#include <cstddef>

#include "shell/app.hpp"

namespace shell::facilities {

// What the pages may hold at once, and the longest event name they may listen to.
inline constexpr std::size_t kMaxPageListeners = 4096;
inline constexpr std::size_t kMaxListenEventBytes = 1024;

Facility event_facility();

}  // namespace shell::facilities
