#pragma once
#include "shell/app.hpp"

namespace app_lib {

// Builds the menu and the notification-area icon "main"; the first failing step's error is returned.
shell::Result<> build_tray(const shell::App& app);

void on_tray_icon_event(const shell::App& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(const shell::App& app, const shell::MenuEvent& event);

// Show, unminimise and focus "main", each step tried even when an earlier one fails.
void bring_main_forward(const shell::App& app);

}  // namespace app_lib
