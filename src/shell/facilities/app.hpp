#pragma once
// The built-in "app" facility: name, version, identifier, toolkit_version, bundle_type,
// supports_multiple_windows, and the pages' application listeners (register_listener, remove_listener).
#include <cstddef>

#include "shell/app.hpp"

namespace shell::facilities {

// How many application listeners the pages may hold at once.
inline constexpr std::size_t kMaxAppListeners = 1024;
inline constexpr std::size_t kMaxEventNameBytes = 1024;

Facility app_facility();

}  // namespace shell::facilities
