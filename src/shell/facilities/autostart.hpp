#pragma once
// The "autostart" facility: the XDG autostart entry $XDG_CONFIG_HOME/autostart/<identifier>.desktop, which
// starts this executable at login with no arguments. "enable" writes it atomically, "disable" removes it,
// "is_enabled" says whether it is there and not hidden.
#include <filesystem>
#include <string_view>

#include "shell/app.hpp"

namespace shell::facilities {

inline constexpr std::string_view kAutostartFacility = "autostart";

struct AutostartOptions {
  std::filesystem::path executable;   // empty: this process's own (util::executable_path())
  std::filesystem::path config_home;  // empty: $XDG_CONFIG_HOME, else $HOME/.config
};

// The Exec value that runs `program` with no arguments: the path in double quotes with the Desktop Entry
// escapes, then the string escapes, so every launcher reads back the same path. Refuses a path a desktop
// entry cannot hold (not UTF-8, control characters).
Result<std::string> desktop_exec_value(std::string_view program);

Facility autostart_facility(AutostartOptions options = {});

}  // namespace shell::facilities
