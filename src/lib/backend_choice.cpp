#include "lib/backend_choice.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "shell/headless/headless_backend.hpp"
#include "util/diag.hpp"

#ifdef VORNA_HAVE_DESKTOP
#include "shell/gtk/gtk_backend.hpp"
#endif

namespace app_lib {

shell::Result<BackendChoice> decide_backend(const char* backend_setting, const char* control_setting) {
  const std::string_view backend = backend_setting ? backend_setting : "";
  if (backend == "gtk") return BackendChoice::Desktop;
  if (backend == "headless") return BackendChoice::Headless;
  if (!backend.empty())
    return shell::error("VORNA_BACKEND must be gtk or headless, not \"" + std::string(backend) + "\"");
  if (control_setting && *control_setting) return BackendChoice::Headless;
  return BackendChoice::DesktopIfDisplay;
}

namespace {

std::shared_ptr<shell::Backend> headless_backend(const char* control) {
  // Nobody reads a recorded history in a run of the program.
  auto backend =
      std::make_shared<shell::headless::HeadlessBackend>(shell::headless::HeadlessOptions{.record_history = false});
  if (control && std::string_view(control) == "stdio") {
    backend->enable_trace(STDOUT_FILENO);
    backend->start_control(STDIN_FILENO);
  }
  return backend;
}

}  // namespace

std::shared_ptr<shell::Backend> choose_backend() {
  const char* control = std::getenv("VORNA_HEADLESS_CONTROL");
  auto choice = decide_backend(std::getenv("VORNA_BACKEND"), control);
  if (!choice) util::fatal(choice.error());
  if (*choice == BackendChoice::Headless) return headless_backend(control);
#ifdef VORNA_HAVE_DESKTOP
  auto desktop = shell::gtk::GtkBackend::open();
  if (desktop) {
    // The engine would end the process with SIGABRT at the first window, without a word of ours.
    if (auto shortage = shell::gtk::address_space_shortage()) util::fatal("cannot show windows: " + *shortage);
    if (control) util::eprint_line("VORNA_HEADLESS_CONTROL drives the headless backend only; ignored on the desktop");
    return *desktop;
  }
  if (*choice == BackendChoice::Desktop) util::fatal("VORNA_BACKEND=gtk, but " + desktop.error());
  util::eprint_line("running without windows (headless): " + desktop.error());
#else
  if (*choice == BackendChoice::Desktop) util::fatal("VORNA_BACKEND=gtk, but this build has no desktop backend");
#endif
  return headless_backend(control);
}

}  // namespace app_lib
