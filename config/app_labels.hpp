#pragma once
// The program's window labels and the id of its own tray icon. The context makes the windows under these
// labels and the grants default to them; the commands, the tray, the run events and the sign-in listener find
// them by the same names. Header-only (vorna_app_labels), so a module needs nothing else of config for them.
#include <string_view>

namespace app_lib::config {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickDumpWindow = "quick-dump";
inline constexpr std::string_view kMainTray = "main";

}  // namespace app_lib::config
