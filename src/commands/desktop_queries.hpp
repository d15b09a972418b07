#pragma once
// Small desktop operations: the foreground window, the user's idle time, web links, the tray tooltip.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_queries.hpp"
#include "platform/url_launcher.hpp"
#include "shell/app.hpp"

namespace app_lib::commands {

struct ActiveWindow {
  std::string title;
  std::string process_name;
  bool operator==(const ActiveWindow&) const = default;
};

// {"title":...,"process_name":...}, in that order.
nlohmann::ordered_json to_json(const ActiveWindow& window);

// nullopt when no window has the focus. Never fails: what cannot be read is left empty.
std::optional<ActiveWindow> get_active_window(platform::DesktopQueries& queries);
std::optional<ActiveWindow> get_active_window();

// Whole seconds since the last input; 0 when that cannot be read.
std::uint64_t get_idle_time(platform::DesktopQueries& queries);
std::uint64_t get_idle_time();

inline constexpr std::string_view kInvalidUrlProtocol = "Invalid URL protocol: only http and https are allowed";

// http and https links only (the scheme as written, case-sensitive); others fail with kInvalidUrlProtocol
// and start nothing.
std::expected<void, std::string> open_external_url(platform::UrlLauncher& launcher, const std::string& url);
std::expected<void, std::string> open_external_url(const std::string& url);

// Silent when there is no tray icon "main" or it refuses the text.
void set_tray_tooltip(const shell::App& app, const std::string& tooltip);

}  // namespace app_lib::commands
