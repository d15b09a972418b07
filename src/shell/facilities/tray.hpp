#pragma once
// The built-in "tray" facility: tray icons that pages make, each its own icon on the desktop beside the
// program's "main", which no page can get, change or remove. Clicks reach the page that made the icon as
// "tray-icon-event", its menu's items as "menu-event" (docs/facility_commands.md).
#include <memory>

#include "shell/facilities/resources.hpp"

namespace shell::facilities {

Facility tray_facility(std::shared_ptr<ObjectsState> state);

}  // namespace shell::facilities
