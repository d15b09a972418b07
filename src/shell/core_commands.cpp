#include "shell/core_commands.hpp"

#include "shell/facilities/app.hpp"
#include "shell/facilities/event.hpp"
#include "shell/facilities/image.hpp"
#include "shell/facilities/menu.hpp"
#include "shell/facilities/path.hpp"
#include "shell/facilities/resources.hpp"
#include "shell/facilities/tray.hpp"
#include "shell/facilities/webview.hpp"
#include "shell/facilities/window.hpp"

namespace shell {

std::string not_available_message(std::string_view command) {
  return "Command " + std::string(command) + " is not available on this platform";
}

std::vector<Facility> core_facilities() {
  std::vector<Facility> out = {facilities::event_facility(), facilities::window_facility(), facilities::app_facility(),
                               facilities::webview_facility(), facilities::path_facility()};
  // The objects pages make share one resource table per application.
  auto objects = std::make_shared<facilities::ObjectsState>();
  out.push_back(facilities::image_facility(objects));
  out.push_back(facilities::menu_facility(objects));
  out.push_back(facilities::tray_facility(objects));
  out.push_back(facilities::resources_facility(objects));
  return out;
}

}  // namespace shell
