#pragma once
// The built-in "app" facility: name, version, identifier, toolkit_version.
#include "shell/app.hpp"

namespace shell::facilities {

Facility app_facility();

}  // namespace shell::facilities
