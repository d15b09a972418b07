#pragma once
// Which backend a run uses. VORNA_BACKEND=gtk or =headless forces one; otherwise the desktop when a display
// can be opened, else headless. A run driven through the headless control channel (VORNA_HEADLESS_CONTROL)
// is headless unless the desktop is forced.
#include <memory>
#include <optional>
#include <string>

#include "shell/backend.hpp"

namespace app_lib {

enum class BackendChoice { Headless, Desktop, DesktopIfDisplay };

// From the two settings (null when unset); an error names a VORNA_BACKEND value that is neither.
shell::Result<BackendChoice> decide_backend(const char* backend_setting, const char* control_setting);

// Makes the backend for this run (main thread): the headless one with its control channel when asked for,
// else the desktop. Fatal when the desktop is forced and cannot be had.
std::shared_ptr<shell::Backend> choose_backend();

}  // namespace app_lib
