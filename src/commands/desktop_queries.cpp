#include "commands/desktop_queries.hpp"

#include "config/app_labels.hpp"
#include "util/utf8.hpp"

namespace app_lib::commands {

nlohmann::ordered_json to_json(const ActiveWindow& window) {
  nlohmann::ordered_json out;
  out["title"] = window.title;
  out["process_name"] = window.process_name;
  return out;
}

std::optional<ActiveWindow> get_active_window(platform::DesktopQueries& queries) {
  const auto foreground = queries.foreground_window();
  if (!foreground) return std::nullopt;
  ActiveWindow window{platform::cut_window_title(foreground->title), {}};
  if (foreground->pid == 0) return window;
  if (const auto image = queries.process_image_path(foreground->pid))
    window.process_name = platform::image_file_name(util::from_utf8_lossy(*image));
  return window;
}

std::optional<ActiveWindow> get_active_window() { return get_active_window(platform::system_desktop_queries()); }

std::uint64_t get_idle_time(platform::DesktopQueries& queries) {
  const auto sample = queries.idle_sample();
  return sample ? platform::idle_seconds(*sample) : 0;
}

std::uint64_t get_idle_time() { return get_idle_time(platform::system_desktop_queries()); }

std::expected<void, std::string> open_external_url(platform::UrlLauncher& launcher, const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected(std::string(kInvalidUrlProtocol));
  if (auto opened = launcher.open(url); !opened)
    return std::unexpected("Failed to open browser via ShellExecute (code " + std::to_string(opened.error()) + ")");
  return {};
}

std::expected<void, std::string> open_external_url(const std::string& url) {
  return open_external_url(platform::system_url_launcher(), url);
}

void set_tray_tooltip(const shell::App& app, const std::string& tooltip) {
  if (const auto tray = app.tray_by_id(config::kMainTray)) (void)tray->set_tooltip(tooltip);
}

}  // namespace app_lib::commands
