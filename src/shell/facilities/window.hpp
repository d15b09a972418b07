#pragma once
// The built-in "window" facility: the window's state, place and size, its monitors and the pointer, and the
// operations the windows are granted (docs/facility_commands.md). The target is the "label" argument, else
// the calling window.
#include <cstddef>
#include <string_view>

#include "shell/app.hpp"

namespace shell::facilities {

// Longer labels name no window; refusing them keeps a huge label out of the error text.
inline constexpr std::size_t kMaxLabelBytes = 1024;

Facility window_facility();

// The replies' shapes, shared with the webview facility.
Json position_json(const PhysicalPosition& p);
Json size_json(const PhysicalSize& s);
Json monitor_json(const MonitorInfo& m);
// The window named by the call's "label", else the calling window; "window <label> not found" otherwise.
Result<Window> target_window(std::string_view command, const Invoke& call, const App& app);

}  // namespace shell::facilities
