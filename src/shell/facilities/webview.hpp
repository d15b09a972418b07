#pragma once
// The built-in "webview" facility: the webviews (one per window, under the window's label), the place and
// size of one inside its window, and its developer tools (docs/facility_commands.md).
#include "shell/app.hpp"

namespace shell::facilities {

Facility webview_facility();

}  // namespace shell::facilities
