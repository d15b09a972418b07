#pragma once
// The built-in "window" facility: show, hide, close, minimize, unminimize, toggle_maximize, set_focus, start_dragging, is_visible,
// is_minimized; the target is the "label" argument, else the calling window.
#include "shell/app.hpp"

namespace shell::facilities {

Facility window_facility();

}  // namespace shell::facilities
