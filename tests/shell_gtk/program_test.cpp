// The program's own parts (configuration, embedded front end, dispatcher, setup hook, tray, run events) on the
// desktop backend under Xvfb, driven through the pages as a user would and through the tray as a panel would.
// It also writes the screenshot of both windows (scripts/screenshot).
#include <cstdlib>
#include <filesystem>

#include "desktop.hpp"
#include "lib/run_events.hpp"
#include "program_parts.hpp"
#include "watcher.hpp"

namespace {

using desktoptest::console;
using desktoptest::DesktopTest;
using desktoptest::eventually;
using shell::Json;

// Counts the policy's refusals from the first moment of every page (a page script cannot do that itself).
constexpr const char* kViolationCounter = R"(
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));)";

std::filesystem::path screenshot_path() {
  if (const char* wanted = std::getenv("VORNA_SCREENSHOT"); wanted && *wanted) return wanted;
  return std::filesystem::path(VORNA_SCREENSHOT_DIR) / "vorna-desktop.png";
}

class ProgramOnDesktop : public DesktopTest {
 protected:
  shell::Builder program() { return desktoptest::program_builder(); }
  shell::Context context() { return desktoptest::program_context(); }
  bool visible(const std::string& label) {
    auto w = backend->window(label);
    return w && w->visible;
  }
};

TEST_F(ProgramOnDesktop, FrontEndRunsUnderItsPolicyAndTalksToTheShell) {
  desktoptest::Watcher watcher(desktoptest::desktop()->bus_address());
  backend->add_page_script(kViolationCounter);
  std::mutex mu;
  std::vector<std::string> run_events;
  auto on_run_event = [&](const shell::App& app, const shell::RunEvent& event) {
    app_lib::on_run_event(app, event);
    std::lock_guard lock(mu);
    if (const auto* w = std::get_if<shell::WindowRunEvent>(&event); w && w->kind == shell::WindowEventKind::CloseRequested)
      run_events.push_back("close " + w->label);
    if (const auto* e = std::get_if<shell::ExitRequestedEvent>(&event))
      run_events.push_back("exit " + (e->code ? std::to_string(*e->code) : std::string("-")));
  };
  const int code = run(
      program(), context(),
      [&](const shell::App&) {
        // The start page came from the table and its modules ran: the title bar asked the shell who it is.
        ASSERT_TRUE(page_until("main", "document.getElementById('app-info').textContent === 'Vorna App 7.8.0'"));
        auto main = backend->window("main");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->uri, "vorna-app://app.localhost/app");
        EXPECT_EQ(eval("main", "return document.documentElement.dataset.view;"), shell::Result<Json>(Json("main")));
        EXPECT_EQ(eval("main", "return window.__violations;"), shell::Result<Json>(Json::array()));
        // An inline script without the nonce: script-src carries nonces, so its 'unsafe-inline' counts for
        // nothing and an injected handler does not run.
        auto injected = eval("main", R"(
          const b = document.createElement("button");
          b.setAttribute("onclick", "window.injected = true");
          document.body.append(b);
          b.click();
          b.remove();
          await new Promise((r) => setTimeout(r, 0));
          return [window.injected === true, window.__violations];)");
        ASSERT_TRUE(injected) << injected.error();
        EXPECT_EQ(*injected, Json::parse(R"([false, ["script-src-attr"]])"));

        // The console: a program command, a granted built-in command and one the windows are not granted.
        EXPECT_EQ(eval("main", console("set_tray_tooltip", R"({"tooltip": "Deep work"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "null"])")));
        ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); }));
        EXPECT_EQ(watcher.tooltip(), "Deep work");
        EXPECT_EQ(eval("main", console("plugin:app|name", "{}")),
                  shell::Result<Json>(Json::parse(R"(["ok", "\"Vorna App\""])")));
        EXPECT_EQ(eval("main", console("plugin:window|title", "{}")),
                  shell::Result<Json>(Json::parse(R"(["ok", "\"Vorna App\""])")));
        EXPECT_EQ(eval("main", console("plugin:window|is_always_on_top", R"({"label": "quick-dump"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "true"])")));
        EXPECT_EQ(eval("main", console("plugin:path|basename", R"({"path": "/notes/today.md"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "\"today.md\""])")));
        EXPECT_EQ(eval("main", console("plugin:window|monitor_from_point", R"({"x": "left", "y": 0})")),
                  shell::Result<Json>(Json::parse(R"(["rejected", "invalid args `x` for command `monitor_from_point`: invalid type: expected a number"])")));
        EXPECT_EQ(eval("main", console("plugin:window|set_title", R"({"label": "main", "title": "x"})")),
                  shell::Result<Json>(Json::parse(R"(["rejected", "Command plugin:window|set_title not allowed by ACL"])")));
        EXPECT_EQ(eval("main", console("get_idle_time", "[")).value_or(Json())[0], Json("invalid")) << "bad JSON stays home";

        // The tray menu's timer item: an event the shell raises reaches the page's log, and the timer.
        ASSERT_TRUE(watcher.click("Start / Pause Timer"));
        ASSERT_TRUE(page_until("main", "document.querySelector('#event-log li[data-event=\"tray-event\"]')"));
        EXPECT_EQ(eval("main", "return document.querySelector('#event-log li[data-event=\"tray-event\"] .payload').textContent;"),
                  shell::Result<Json>(Json("\"toggle_timer\"")));
        EXPECT_TRUE(page_until("main", "document.getElementById('timer-state').textContent === 'Focusing'"));

        // A left click on the icon hides the visible main window and brings it back.
        ASSERT_TRUE(watcher.activate());
        ASSERT_TRUE(eventually([&] { return !visible("main"); }));
        ASSERT_TRUE(watcher.activate());
        ASSERT_TRUE(eventually([&] { return visible("main"); }));

        // Closing "main" (the window manager's button, then the page's own) only hides it.
        ASSERT_TRUE(backend->request_close("main"));
        ASSERT_TRUE(eventually([&] { return !visible("main"); }));
        EXPECT_TRUE(backend->window("main")) << "still there, only hidden";
        ASSERT_TRUE(watcher.click("Show Vorna"));
        ASSERT_TRUE(eventually([&] { return visible("main"); }));
        ASSERT_TRUE(eval("main", "document.getElementById('win-close').click();"));
        ASSERT_TRUE(eventually([&] { return !visible("main"); }));
        ASSERT_TRUE(watcher.click("Show Vorna"));
        ASSERT_TRUE(eventually([&] { return visible("main"); }));

        // Both windows on the screen, for the picture.
        EXPECT_EQ(eval("main", console("plugin:window|show", R"({"label": "quick-dump"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "null"])")));
        ASSERT_TRUE(eventually([&] { return visible("quick-dump"); }));
        ASSERT_TRUE(page_until("quick-dump", "document.documentElement.dataset.view === 'quick-dump' && "
                                             "getComputedStyle(document.getElementById('quick-pad')).display !== 'none'"));
        // Five kept notes, as many as the list shows: all of them in view, and room to write beside them.
        auto layout = eval("quick-dump", R"(
          const $ = (id) => document.getElementById(id);
          for (const note of ["Buy milk", "Email Sam about the report that is due on Friday afternoon", "Book the car",
                              "Water the plants", "Pay the electricity bill"]) {
            $("quick-pad").value = note;
            $("quick-save").click();
          }
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const items = [...document.querySelectorAll("#quick-list li")];
          const list = $("quick-list").getBoundingClientRect();
          return {
            items: items.length,
            inView: items.filter((li) => { const r = li.getBoundingClientRect();
                                           return r.top >= list.top && r.bottom <= list.bottom + 0.5 &&
                                                  r.bottom <= innerHeight; }).length,
            padHeight: Math.round($("quick-pad").getBoundingClientRect().height),
            saveInView: $("quick-save").getBoundingClientRect().bottom <= innerHeight,
            size: [innerWidth, innerHeight],
          };)");
        ASSERT_TRUE(layout) << layout.error();
        EXPECT_EQ((*layout)["size"], Json::parse("[640, 260]"));
        EXPECT_EQ((*layout)["items"], Json(5));
        EXPECT_EQ((*layout)["inView"], Json(5)) << layout->dump();
        EXPECT_GE((*layout)["padHeight"].get<int>(), 120) << layout->dump();
        EXPECT_EQ((*layout)["saveInView"], Json(true));
        ASSERT_TRUE(eval("quick-dump", "document.getElementById('quick-pad').value = 'Call the dentist';"));
        ASSERT_TRUE(eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"));
        const auto png = screenshot_path();
        std::filesystem::create_directories(png.parent_path());
        auto shot = backend->save_screenshot(png);
        ASSERT_EQ(shot.wait_for(desktoptest::kPageDeadline), std::future_status::ready);
        auto saved = shot.get();
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_GT(std::filesystem::file_size(png), 10'000u) << png;

        ASSERT_TRUE(watcher.click("Quit"));
        ASSERT_TRUE(eventually([&] { return !backend->running(); }));
      },
      on_run_event);
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(run_events, (std::vector<std::string>{"close main", "close main", "exit 0"}));
}

}  // namespace
