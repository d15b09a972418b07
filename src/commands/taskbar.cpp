#include "commands/taskbar.hpp"

#include <algorithm>
#include <system_error>

#include "config/app_labels.hpp"
#include "util/diag.hpp"

namespace app_lib::commands {

namespace {

void show_badge(const shell::App& app, std::uint32_t count, platform::TaskbarApi& taskbar,
                const ResourceDirFn& resource_dir, const PrintFn& print) {
  const auto window = app.get_window(config::kMainWindow);
  if (!window) return;
  if (!taskbar.create_taskbar_list()) return;
  (void)taskbar.init_taskbar_list();

  std::optional<platform::BadgeIcon> icon;
  if (count == 0) {
    print("Taskbar Badge cleared");
  } else {
    print("Taskbar Badge requested with count " + std::to_string(count));
    const auto resources = resource_dir();
    if (!resources) {
      print("[Vorna] resource_dir() failed, cannot load badge icon: " + resources.error());
      taskbar.release_taskbar_list();
      return;  // the overlay stays as it was
    }
    const auto path = badge_icon_path(*resources, count);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing or unreadable icon removes the overlay, silently.
    if (!ec && std::filesystem::exists(status)) {
      if (auto loaded = taskbar.load_icon(path)) {
        icon = std::move(*loaded);
        icon->count = std::min(count, kMaxBadgeCount);
      }
    }
  }

  if (auto set = taskbar.set_overlay_icon(window->label(), icon ? &*icon : nullptr); !set)
    print("SetOverlayIcon failed: " + set.error());
  if (icon) taskbar.destroy_icon(*icon);
  taskbar.release_taskbar_list();
}

}  // namespace

std::filesystem::path badge_icon_path(const std::filesystem::path& resources, std::uint32_t count) {
  return resources / "icons" / "badges" / ("badge_" + std::to_string(std::min(count, kMaxBadgeCount)) + ".ico");
}

void set_taskbar_badge(const shell::App& app, std::uint32_t count, platform::TaskbarApi& taskbar,
                       const ResourceDirFn& resource_dir, const PrintFn& print) {
  const bool initialized = taskbar.com_initialize();
  show_badge(app, count, taskbar, resource_dir, print);
  if (initialized) taskbar.com_uninitialize();
}

void set_taskbar_badge(const shell::App& app, std::uint32_t count) {
  platform::LinuxTaskbar taskbar([&app](const std::string& label, std::optional<std::uint32_t> n) -> platform::Step {
    const auto window = app.get_window(label);
    if (!window) return std::unexpected("window " + label + " not found");
    return window->set_badge_count(n);
  });
  set_taskbar_badge(app, count, taskbar, platform::resource_dir, [](std::string_view line) { util::print_line(line); });
}

shell::ProgressState progress_state_from_name(std::string_view state) {
  if (state == "normal") return shell::ProgressState::Normal;
  if (state == "indeterminate") return shell::ProgressState::Indeterminate;
  if (state == "paused") return shell::ProgressState::Paused;
  if (state == "error") return shell::ProgressState::Error;
  return shell::ProgressState::None;
}

void set_taskbar_progress(const shell::App& app, std::uint64_t progress, const std::string& state) {
  const auto window = app.get_window(config::kMainWindow);
  if (!window) return;
  constexpr std::uint64_t kFull = 100;
  (void)window->set_progress_bar(progress_state_from_name(state), std::min(progress, kFull));
}

}  // namespace app_lib::commands
