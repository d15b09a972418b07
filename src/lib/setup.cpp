#include "lib/setup.hpp"

#include <unistd.h>

#include <utility>

#include "lan_storage/peers/discovery.hpp"
#include "lan_storage/state.hpp"
#include "lib/event_emitter.hpp"
#include "lib/start_args.hpp"
#include "lib/tray.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/process_runner.hpp"
#include "platform/taskbar.hpp"
#include "platform/url_scheme.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "util/diag.hpp"
#include "util/executable.hpp"

namespace app_lib {

namespace {

// A timer on the shared runtime rather than a thread asleep: nothing is left to join at exit. The wait holds
// the app weakly: an app that has gone while it waited has no window to tell.
asio::awaitable<void> emit_later(shell::WeakApp app, std::chrono::nanoseconds delay, std::string event,
                                 std::string payload, SetupOptions options) {
  if (options.sleep) options.sleep(delay);
  else co_await runtime::sleep_for(std::chrono::duration_cast<runtime::Duration>(delay));
  if (auto live = app.upgrade()) (void)live->emit(event, shell::Json(std::move(payload)));
}

void start_emit_later(const shell::App& app, std::chrono::nanoseconds delay, std::string event, std::string payload,
                      const SetupOptions& options) {
  // Refused only once the runtime has shut down: the program is ending and no window would see the event.
  (void)runtime::shared().spawn(emit_later(app.downgrade(), delay, std::move(event), std::move(payload), options),
                                "setup emit");
}

void register_with_desktop(const shell::App& app, const std::vector<std::string>& schemes) {
  platform::PosixProcessRunner runner;
  const std::string& identifier = app.context().identifier;
  const auto applications = platform::user_applications_dir();
  platform::SchemeRegistration where;
  where.applications_dir = applications;
  where.desktop_file_name = shell::desktop_entry_name(identifier);
  where.former_file_name = identifier + "-handler.desktop";
  where.executable = util::executable_path().string();
  // A program path that Exec cannot hold as it is gets a plain one: a link in our own data folder.
  if (!applications.empty()) where.link_dir = applications.parent_path() / identifier / "bin";
  where.schemes = schemes;
  if (auto resources = platform::resource_dir()) where.icon = (*resources / kAppIconFile).string();
  where.startup_wm_class = shell::window_class(identifier);
  if (auto r = platform::program_desktop_entry().register_entry(runner, where); !r) throw std::runtime_error(r.error());
}

}  // namespace

void register_url_schemes_now(const shell::App& app, const SetupOptions& options) {
  const auto& settings = app.facility_settings("deep-link");
  if (!settings.is_object() || !settings.contains("desktop")) return;
  const auto& listed = settings["desktop"].value("schemes", shell::Json::array());
  if (!listed.is_array()) return;
  std::vector<std::string> schemes;
  for (const auto& s : listed) {
    if (!s.is_string()) break;  // the schemes before it are registered
    schemes.push_back(s.get<std::string>());
  }
  try {
    if (options.register_schemes) options.register_schemes(app, schemes);
    else register_with_desktop(app, schemes);
  } catch (const std::exception&) {
    // silently: the program works without the desktop knowing it
  }
}

void register_url_schemes(const shell::App& app, const SetupOptions& options) {
  // The registration waits for xdg-mime (a shell script, tens of milliseconds), which the main loop must not.
  // Refused only once the runtime has shut down, when the program is ending anyway.
  // The job holds the app weakly: an app that has gone before it runs has nothing to register.
  (void)runtime::shared().submit_blocking([weak = app.downgrade(), options] {
    if (auto live = weak.upgrade()) register_url_schemes_now(*live, options);
  });
}

shell::Result<> setup_hook(shell::App& app, const SetupOptions& options) {
  // Locker events raised before this point reach no window. A poisoned slot is left as it is.
  auto& locker = app.state<lan_storage::LanLockerState>();
  auto listener = make_lan_event_listener(app);
  if (auto slot = locker.eventListener->lock()) **slot = std::move(listener);
  (void)lan_storage::lan_init_discovery(locker);  // after the listener: the first peers reach the front end

  register_url_schemes(app, options);

  const std::vector<std::string>& args = app.args();
  bool jumped = false;
  if (auto action = find_jump_action(args)) {
    jumped = true;
    const char* url = *action == JumpAction::Play ? "vorna://play" : "vorna://pause";
    start_emit_later(app, kJumpEventDelay, "jump-list-action", url, options);
  }
  if (!jumped)
    for (auto& url : first_start_urls(args)) start_emit_later(app, kUrlEventDelay, "deep-link-url", url, options);

  if (auto r = build_tray(app); !r) return r;

  if (!app.get_window(kMainWindow)) util::fatal("the main window is missing after start-up");
  return {};
}

}  // namespace app_lib
