#pragma once
// The taskbar button of window "main": its overlay badge (a count 1..99) and its progress bar.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/taskbar.hpp"
#include "shell/app.hpp"

namespace app_lib::commands {

inline constexpr std::uint32_t kMaxBadgeCount = 99;

using ResourceDirFn = std::function<std::expected<std::filesystem::path, std::string>()>;
using PrintFn = std::function<void(std::string_view line)>;

// <resources>/icons/badges/badge_<min(count, 99)>.ico
std::filesystem::path badge_icon_path(const std::filesystem::path& resources, std::uint32_t count);

// Count 0 removes the badge. Never fails; its only output is the lines it prints.
void set_taskbar_badge(const shell::App& app, std::uint32_t count, platform::TaskbarApi& taskbar,
                       const ResourceDirFn& resource_dir, const PrintFn& print);
// The system's taskbar and resource folder, printing to standard output.
void set_taskbar_badge(const shell::App& app, std::uint32_t count);

// "normal", "indeterminate", "paused", "error"; any other text (case matters) is no progress.
shell::ProgressState progress_state_from_name(std::string_view state);

// Progress is a percentage; above 100 shows a full bar. Never fails.
void set_taskbar_progress(const shell::App& app, std::uint64_t progress, const std::string& state);

}  // namespace app_lib::commands
