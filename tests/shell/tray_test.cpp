/*
 * Builds a tray icon with a two-item menu on the main thread, then checks it both through the fake
 * backend and through the app's lookup by id. Events injected at the backend reach the icon's
 * handlers, which write to a log read after a sync. A failure injected at any one of the three
 * creation steps comes back unchanged from build_tray, and no tray is left registered.
 */
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace shell;
using shelltest::Harness;

// Creates the items, then the menu, then the icon, and returns the first error unchanged; both
// handlers append to *log, so the log must outlive the icon.
Result<TrayIcon> build_tray(const App& app, std::vector<std::string>* log) {
  std::vector<MenuItem> items;
  for (auto [id, text] : {std::pair{"show", "Show"}, {"quit", "Quit"}}) {
    auto item = MenuItem::create(app, id, text, true);
    if (!item) return std::unexpected(item.error());
    items.push_back(*item);
  }
  auto menu = Menu::create(app, items);
  if (!menu) return std::unexpected(menu.error());
  return TrayIconBuilder("main")
      .icon(Image{std::vector<std::uint8_t>(16, 255), 2, 2})
      .menu(*menu)
      .on_menu_event([log](const App&, const MenuEvent& e) { log->push_back("menu:" + e.id); })
      .on_tray_icon_event([log](const App&, const TrayIconEvent& e) {
        // Each entry is "icon:" followed by kind, button and state as enum numbers, so a released
        // left-button click reads "icon:0:0:0" below.
        log->push_back("icon:" + std::to_string(static_cast<int>(e.kind)) + ":" +
                       std::to_string(static_cast<int>(e.button)) + ":" + std::to_string(static_cast<int>(e.state)));
      })
      .build(app);
}

TEST(Tray, BuiltWithMenuFoundByIdAndEventsReachHandlersOnTheMainThread) {
  Harness h;
  std::vector<std::string> log;  // written on the main thread only
  h.start(Builder{}, shelltest::two_windows());
  h.on_main([&] { ASSERT_TRUE(build_tray(*h.app, &log)); });

  auto tray = h.backend->tray("main");
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->spec.menu.size(), 2u);
  EXPECT_EQ(tray->spec.menu[1].text, "Quit");
  EXPECT_FALSE(tray->tooltip);

  auto icon = h.app->tray_by_id("main");
  ASSERT_TRUE(icon);
  ASSERT_TRUE(icon->set_tooltip("Focus: 12:00"));
  EXPECT_EQ(h.backend->tray("main")->tooltip, "Focus: 12:00");
  // Lookup by an id that was never built finds nothing rather than another tray.
  EXPECT_FALSE(h.app->tray_by_id("other"));

  h.backend->tray_icon_event({TrayIconEvent::Kind::Click, "main", MouseButton::Left, ButtonState::Up});
  h.backend->tray_icon_event({TrayIconEvent::Kind::Enter, "main", MouseButton::Left, ButtonState::Up});
  h.backend->menu_event("main", "quit");
  // Names no built tray, so it must add nothing to the log.
  h.backend->menu_event("nosuch", "quit");
  // Lets the main thread deliver the queued events before the log is read.
  h.sync();
  EXPECT_EQ(log, (std::vector<std::string>{"icon:0:0:0", "icon:2:0:0", "menu:quit"}));
}

TEST(Tray, EachConstructionStepCanFail) {
  // A fresh harness per step, so exactly one step fails in each round.
  for (const char* op : {"menu_item:create", "menu:create", "tray:create"}) {
    Harness h;
    std::vector<std::string> log;
    h.start(Builder{}, shelltest::two_windows());
    h.hooks().fail(op, std::string(op) + " refused");
    // Starts as an error, so a lambda that never ran would still fail on its message.
    Result<TrayIcon> r = error("not run");
    h.on_main([&] { r = build_tray(*h.app, &log); });
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), std::string(op) + " refused");
    EXPECT_FALSE(h.app->tray_by_id("main"));
  }
}

}  // namespace
