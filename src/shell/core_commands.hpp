#pragma once
// The framework's own facilities, answered by the shell itself: "event", "window" and "app". Builder::build
// adds them behind the program's facilities, so App::facility_names() lists only the program's.
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell {

// What "plugin:app|toolkit_version" reports: the version of this shell framework.
inline constexpr std::string_view kToolkitVersion = "1.0.0";

// The answer to an admitted built-in command that no facility carries out here.
std::string not_available_message(std::string_view command);

// event: listen, unlisten, emit, emit_to. window: show, hide, close, minimize, unminimize, toggle_maximize,
// set_focus, start_dragging, is_visible, is_minimized (the target is the "label" argument, else the calling
// window). app: name, version, identifier, toolkit_version. Every call builds fresh facilities with their
// own listener table.
std::vector<Facility> core_facilities();

}  // namespace shell
