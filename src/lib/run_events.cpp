#include "lib/run_events.hpp"

#include "config/app_labels.hpp"
#include "lib/start_args.hpp"
#include "lib/tray.hpp"
#include "platform/process_runner.hpp"
#include "proxy/blocker.hpp"
#include "util/console_text.hpp"
#include "util/diag.hpp"

namespace app_lib {

void on_run_event(const shell::App& app, const shell::RunEvent& event) {
  // Runs and is waited for inside the exit request, before anything that ends the process's children.
  if (std::holds_alternative<shell::ExitRequestedEvent>(event)) {
    proxy::switch_off_at_exit();
    return;
  }
  // The final exit comes after the exit request's steps, which wait for the tools they start; whatever is
  // still running then (a folder dialog, a launcher) must not outlive us.
  if (std::holds_alternative<shell::ExitEvent>(event)) {
    platform::child_processes().end_all();
    return;
  }
  const auto* w = std::get_if<shell::WindowRunEvent>(&event);
  if (!w || w->kind != shell::WindowEventKind::CloseRequested) return;
  if (w->label != config::kMainWindow && w->label != config::kQuickDumpWindow) return;
  auto window = app.get_window(w->label);
  if (!window) return;
  (void)window->hide();
  if (w->api) w->api->prevent();
}

void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  util::print_line("A new app instance was started, forwarding args: " + format_args_list(args) +
                   " (cwd: " + util::escape_debug(cwd) + ")");
  if (auto action = find_jump_action(args)) {
    (void)app.emit("jump-list-action", shell::Json(std::string(jump_payload(*action))));
    return;
  }
  for (const auto& url : second_start_urls(args)) (void)app.emit("deep-link-url", shell::Json(url));
  bring_main_forward(app);
}

}  // namespace app_lib
