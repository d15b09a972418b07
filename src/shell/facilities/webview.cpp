/*
 * Handles the webview facility's one command, toggling developer tools on the calling window. The
 * window comes from the call's own label, not from an argument.
 */
#include "shell/facilities/webview.hpp"

#include "shell/facilities/args.hpp"

namespace shell::facilities {

Facility webview_facility() {
  return Facility{"webview", {}, [](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
                    // Returning false leaves other commands to other facilities. True means the
                    // call has been answered, even when the window is missing.
                    if (command != "internal_toggle_devtools") return false;
                    auto window = app.get_window(call.window_label);
                    if (!window) {
                      r.reject("window " + call.window_label + " not found");
                      return true;
                    }
                    auto done = window->toggle_devtools();
                    answer(r, done ? Result<Json>(Json(nullptr)) : Result<Json>(std::unexpected(done.error())));
                    return true;
                  }};
}

}  // namespace shell::facilities
