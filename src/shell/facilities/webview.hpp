#pragma once
// The built-in "webview" facility: internal_toggle_devtools, on the calling window's webview.
#include "shell/app.hpp"

namespace shell::facilities {

Facility webview_facility();

}  // namespace shell::facilities
