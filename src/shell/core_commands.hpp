#pragma once
// The framework's own facilities, answered by the shell itself: "event", "window", "app", "webview", "path".
// Builder::build adds them behind the program's facilities, so App::facility_names() lists only the program's.
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell {

// What "plugin:app|toolkit_version" reports: the version of this shell framework.
inline constexpr std::string_view kToolkitVersion = "1.0.0";

// The answer to an admitted built-in command that no facility carries out here.
std::string not_available_message(std::string_view command);

// The facilities under shell/facilities/, one file each. Every call builds fresh facilities with their own
// state (the event facility's listener table).
std::vector<Facility> core_facilities();

}  // namespace shell
