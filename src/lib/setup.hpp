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
  std::function<void(std::chrono::nanoseconds)> sleep;                     // default: really sleep
  // Called on the registration's own thread with every scheme. Default: the program's desktop entry and
  // xdg-mime (platform::program_desktop_entry).
  std::function<void(const shell::App&, const std::vector<std::string>& schemes)> register_schemes;
};

// The program's icon for the desktop entry, in the resource folder.
inline constexpr std::string_view kAppIconFile = "icons/vorna.png";

inline constexpr auto kJumpEventDelay = std::chrono::seconds(2);
inline constexpr auto kUrlEventDelay = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

// Runs once when the loop is ready and the windows exist. The error of the tray construction is returned.
shell::Result<> setup_hook(shell::App& app, const SetupOptions& options = {});

// Bodies of the detached start-up emitter threads.
void emit_jump_play_later(shell::App app, const SetupOptions& options);
void emit_jump_pause_later(shell::App app, const SetupOptions& options);
void emit_deep_link_later(shell::App app, std::string url, const SetupOptions& options);

// Registers the program's desktop entry with every scheme of the deep-link facility's desktop settings (up
// to the first that is not a text). The work runs on a detached thread of its own; register_url_schemes_now
// is its body.
void register_url_schemes(const shell::App& app, const SetupOptions& options);
void register_url_schemes_now(const shell::App& app, const SetupOptions& options);

}  // namespace app_lib
