/*
 * Builds the notification-area icon and its menu, and routes their events. A left click toggles
 * the main window. The menu quits, shows the window, or forwards the timer ids to the front end as
 * "tray-event". bring_main_forward is also the path a second start uses.
 */
#include "lib/tray.hpp"

#include "config/app_labels.hpp"
#include "util/diag.hpp"

namespace app_lib {

void bring_main_forward(const shell::App& app) { shell::bring_forward(app, config::kMainWindow); }

shell::Result<> build_tray(const shell::App& app) {
  struct Item {
    const char* id;
    const char* text;
  };
  // Created in this order; shown as show, toggle_timer, skip_timer, quit.
  const Item created[] = {{"quit", "Quit"},
                          {"show", "Show Vorna"},
                          {"toggle_timer", "Start / Pause Timer"},
                          {"skip_timer", "Skip Session"}};
  std::vector<shell::MenuItem> items;
  for (const auto& i : created) {
    auto item = shell::MenuItem::create(app, i.id, i.text, true);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  // The indexes pick from the creation order, so quit, made first, is shown last.
  auto menu = shell::Menu::create(app, {items[1], items[2], items[3], items[0]});
  if (!menu) return std::unexpected(menu.error());

  const auto& icon = app.default_window_icon();
  // A missing icon ends the program here, instead of returning an error result like the other
  // steps.
  if (!icon) util::fatal("the application has no default window icon for the tray");
  auto tray = shell::TrayIconBuilder(std::string(config::kMainTray))
                  .icon(*icon)
                  .menu(*menu)
                  .on_menu_event(on_tray_menu_event)
                  .on_tray_icon_event(on_tray_icon_event)
                  .build(app);
  if (!tray) return std::unexpected(tray.error());
  return {};
}

void on_tray_icon_event(const shell::App& app, const shell::TrayIconEvent& event) {
  // Only the release of a left click acts, so one click toggles the window once.
  if (event.kind != shell::TrayIconEvent::Kind::Click || event.button != shell::MouseButton::Left ||
      event.state != shell::ButtonState::Up)
    return;
  auto main = app.get_window(config::kMainWindow);
  if (!main) return;
  // A state that cannot be read counts as hidden and not minimised. A visible but minimised window
  // is therefore brought forward, not hidden.
  const bool visible = main->is_visible().value_or(false);
  const bool minimized = main->is_minimized().value_or(false);
  if (visible && !minimized) {
    (void)main->hide();
  } else {
    bring_main_forward(app);
  }
}

// The timer ids are forwarded with the id itself as the payload; any other id is ignored.
void on_tray_menu_event(const shell::App& app, const shell::MenuEvent& event) {
  if (event.id == "quit") {
    app.exit(0);
  } else if (event.id == "show") {
    bring_main_forward(app);
  } else if (event.id == "toggle_timer" || event.id == "skip_timer") {
    (void)app.emit("tray-event", shell::Json(event.id));
  }
}

}  // namespace app_lib
