// The plug-in facilities on the desktop, driven from the page's console: a real notification daemon (dunst) on
// the test's session bus, and key grabs on the Xvfb root window fired with xdotool.
#include <cstdio>
#include <cstdlib>

#include "config/app_context.hpp"
#include "desktop.hpp"
#include "lib/dispatcher.hpp"
#include "shell/facilities/global_shortcut.hpp"
#include "shell/facilities/notification.hpp"
#include "support/child_process.hpp"
#include "x11_grab.hpp"

namespace {

using desktoptest::console;
using desktoptest::DesktopTest;
using desktoptest::eventually;
using shell::Json;

// The payloads of the page's logged events of that name, oldest first.
std::string logged(const std::string& event) {
  return "return [...document.querySelectorAll('#event-log li[data-event=\"" + event +
         "\"] .payload')].map((e) => JSON.parse(e.textContent)).reverse();";
}

std::string run_tool(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

class PluginsOnDesktop : public DesktopTest {
 protected:
  shell::Builder program() {
    shell::Builder builder;
    builder.args({"vorna"});
    builder.facility(shell::facilities::global_shortcut_facility());
    builder.facility(shell::facilities::notification_facility());
    builder.invoke_handler(app_lib::invoke_handler);
    return builder;
  }
  shell::Context context() {
    return app_lib::config::into_shell_context(app_lib::config::generate_context(app_lib::config::embedded_asset_table()));
  }
  bool page_ready() { return page_until("main", "document.getElementById('app-info').textContent === 'Vorna App 7.8.0'"); }
  Json page(const std::string& body) {
    auto r = eval("main", body);
    return r ? *r : Json("error: " + r.error());
  }
  bool service_answers() {
    return page(console("plugin:notification|is_permission_granted", "{}")) == Json::parse(R"(["ok", "true"])");
  }
};

TEST_F(PluginsOnDesktop, TheDaemonShowsTheNotificationAndItsCloseReachesThePage) {
  if (!have("dunst") || !have("dunstctl")) GTEST_SKIP() << "dunst is not installed";
  testsupport::ChildProcess dunst({"dunst"}, testsupport::environment_without({}));
  ASSERT_TRUE(dunst.started());
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    ASSERT_TRUE(eventually([&] { return service_answers(); })) << "dunst is on the bus";
    EXPECT_EQ(page(console("plugin:notification|request_permission", "{}")), Json::parse(R"(["ok", "\"granted\""])"));
    auto shown = page(console("plugin:notification|notify", R"({"title": "Focus done", "body": "Take a break"})"));
    ASSERT_EQ(shown[0], Json("ok")) << shown;
    const Json id = Json::parse(shown[1].get<std::string>());
    ASSERT_TRUE(eventually([&] { return run_tool("dunstctl count displayed") == "1\n"; }));
    ASSERT_EQ(std::system("dunstctl close"), 0);
    ASSERT_TRUE(eventually([&] { return page(logged("notification-closed")).size() == 1; }));
    EXPECT_EQ(desktoptest::unordered(page(logged("notification-closed"))[0]),
              desktoptest::unordered(Json{{"id", id}, {"reason", "dismissed"}}));
    // What the daemon got: the closed notification is in its history with its title and body.
    const Json history = Json::parse(run_tool("dunstctl history"), nullptr, false);
    ASSERT_FALSE(history.is_discarded());
    const Json& entry = history["data"][0][0];
    EXPECT_EQ(entry["summary"]["data"], Json("Focus done"));
    EXPECT_EQ(entry["body"]["data"], Json("Take a break"));
    EXPECT_EQ(entry["id"]["data"], id);
    EXPECT_EQ(page(console("plugin:notification|get_active", "{}")), Json::parse(R"(["ok", "[]"])"));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(PluginsOnDesktop, NoNotificationServiceIsAClearErrorAndTheProgramGoesOn) {
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    if (service_answers()) GTEST_SKIP() << "a notification service answers on this bus";
    auto r = page(console("plugin:notification|notify", R"({"title": "x"})"));
    EXPECT_EQ(r[0], Json("rejected")) << r;
    EXPECT_NE(r[1].get<std::string>().find("no notification service answers on the session bus"), std::string::npos) << r;
    EXPECT_EQ(page(console("plugin:notification|permission_state", "{}")), Json::parse(R"(["ok", "\"denied\""])"));
    EXPECT_EQ(page(console("plugin:app|name", "{}")), Json::parse(R"(["ok", "\"Vorna App\""])"));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(PluginsOnDesktop, XdotoolFiresARegisteredShortcutUntilItIsUnregistered) {
  if (!have("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  // Another client holds Alt+F2.
  desktoptest::OtherClientGrab other("F2");
  ASSERT_TRUE(other.held());
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    const std::string space = R"({"shortcut": "CommandOrControl+Shift+Space"})";
    EXPECT_EQ(page(console("plugin:global-shortcut|register", space)), Json::parse(R"(["ok", "null"])"));
    EXPECT_EQ(page(console("plugin:global-shortcut|is_registered", space)), Json::parse(R"(["ok", "true"])"));
    ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
    ASSERT_TRUE(eventually([&] { return page(logged("global-shortcut")).size() == 2; })) << page(logged("global-shortcut"));
    EXPECT_EQ(desktoptest::unordered(page(logged("global-shortcut"))),
              nlohmann::json::parse(R"([{"shortcut": "CommandOrControl+Shift+Space", "state": "Pressed"},
                                        {"shortcut": "CommandOrControl+Shift+Space", "state": "Released"}])"));

    EXPECT_EQ(page(console("plugin:global-shortcut|unregister", space)), Json::parse(R"(["ok", "null"])"));
    ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
    // A second shortcut's event marks the point by which the first one's would have come.
    EXPECT_EQ(page(console("plugin:global-shortcut|register", R"({"shortcut": "Alt+F1"})")), Json::parse(R"(["ok", "null"])"));
    ASSERT_EQ(std::system("xdotool key alt+F1"), 0);
    ASSERT_TRUE(eventually([&] { return page(logged("global-shortcut")).size() >= 4; }));
    const Json after = page(logged("global-shortcut"));
    ASSERT_EQ(after.size(), 4u) << after;
    EXPECT_EQ(after[2]["shortcut"], Json("Alt+F1"));

    auto held = page(console("plugin:global-shortcut|register", R"({"shortcut": "Alt+F2"})"));
    EXPECT_EQ(held, Json::parse(R"(["rejected", "cannot register shortcut \"Alt+F2\": another program already holds this key combination"])"));
    EXPECT_EQ(page(console("plugin:global-shortcut|unregister_all", "{}")), Json::parse(R"(["ok", "null"])"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
