#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace app_lib {

// What start-up work may be swapped in tests: the emitters' delay and the URL-scheme registration.
struct SetupOptions {
  // Stands in for the delayed events' timer. Called on a runtime worker, so it must return at once (a test's
  // recorder). Default: a timer of the shared runtime.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Called on a thread of the shared runtime's blocking pool with every scheme. Default: the program's desktop
  // entry and xdg-mime (platform::program_desktop_entry).
  std::function<void(const shell::App&, const std::vector<std::string>& schemes)> register_schemes;
};

// The program's icon for the desktop entry, in the resource folder.
inline constexpr std::string_view kAppIconFile = "icons/vorna.png";

inline constexpr auto kJumpEventDelay = std::chrono::seconds(2);
inline constexpr auto kUrlEventDelay = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

// Runs once when the loop is ready and the windows exist. The error of the tray construction is returned.
shell::Result<> setup_hook(shell::App& app, const SetupOptions& options = {});

// Registers the program's desktop entry with every scheme of the deep-link facility's desktop settings (up
// to the first that is not a text). The work runs on the shared runtime's blocking pool; register_url_schemes_now
// is the job.
void register_url_schemes(const shell::App& app, const SetupOptions& options);
void register_url_schemes_now(const shell::App& app, const SetupOptions& options);

}  // namespace app_lib
