#include "shell/core_commands.hpp"

#include "shell/facilities/app.hpp"
#include "shell/facilities/event.hpp"
#include "shell/facilities/webview.hpp"
#include "shell/facilities/window.hpp"

namespace shell {

std::string not_available_message(std::string_view command) {
  return "Command " + std::string(command) + " is not available on this platform";
}

std::vector<Facility> core_facilities() {
  return {facilities::event_facility(), facilities::window_facility(), facilities::app_facility(),
          facilities::webview_facility()};
}

}  // namespace shell
