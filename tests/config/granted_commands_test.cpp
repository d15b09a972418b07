// Every built-in command the grants give "main", called once from "main" with valid arguments on the
// headless backend, the program's own context and grants: none may answer "not available on this platform".
// The table is driven by the grants: a granted key of a facility below without a row fails, and so does a
// row whose key is not granted. The object facilities' calls are in tests/shell/objects_cases.hpp, the
// plug-ins' in their own tests; ProgramTest.NoGrantedCommandOfMainIsUnavailableHere asks all 131 of the program.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "config/app_context.hpp"
#include "config/command_grants.hpp"
#include "shell/core_commands.hpp"
#include "shell/facilities/args.hpp"
#include "shell/harness.hpp"

namespace {

using namespace app_lib::config;
using shell::Json;

// The facilities whose every granted key has a row below.
const std::set<std::string> kCovered = {"app", "event", "path", "webview", "window"};

enum class Expect {
  Ok,             // answered with a value (and, when `value` is set, that value)
  OtherPlatform,  // "Command <key> is only available on <platform>"
  Refused,        // a clear error of its own, given in `value`
};

struct Row {
  Json args = Json::object();
  Expect expect = Expect::Ok;
  std::optional<Json> value;
  std::string platform;  // for OtherPlatform
};

Row ok(Json args = nullptr, std::optional<Json> value = std::nullopt) {
  return Row{args.is_null() ? Json::object() : std::move(args), Expect::Ok, std::move(value), ""};
}
Row other_platform(std::string platform) {
  return Row{Json::object(), Expect::OtherPlatform, std::nullopt, std::move(platform)};
}
[[maybe_unused]] Row refused(Json args, std::string text) {
  return Row{args.is_null() ? Json::object() : std::move(args), Expect::Refused, Json(std::move(text)), ""};
}

// One row per granted key, in key order. Commands act on the calling window "main" unless a label says
// otherwise; "close" closes "quick-dump", so that "main" stays for the rows after it.
const std::map<std::string, Row>& rows() {
  static const std::map<std::string, Row> table = {
      {"plugin:app|bundle_type", ok({}, Json(nullptr))},
      {"plugin:app|identifier", ok({}, Json("com.vorna.app"))},
      {"plugin:app|name", ok({}, Json("Vorna App"))},
      {"plugin:app|register_listener", ok({{"event", "app-event"}})},
      {"plugin:app|remove_listener", ok({{"event", "app-event"}, {"id", 1u}}, Json(nullptr))},
      {"plugin:app|supports_multiple_windows", ok({}, Json(true))},
      {"plugin:app|toolkit_version", ok({}, Json(std::string(shell::kToolkitVersion)))},
      {"plugin:app|version", ok({}, Json("7.8.0"))},
      {"plugin:event|emit", ok({{"event", "front-end-test"}, {"payload", "hello"}}, Json(nullptr))},
      {"plugin:event|emit_to", ok({{"target", "main"}, {"event", "front-end-test"}}, Json(nullptr))},
      {"plugin:event|listen", ok({{"event", "tray-event"}, {"handler", 1}})},
      {"plugin:event|unlisten", ok({{"event", "tray-event"}, {"eventId", 1u}}, Json(nullptr))},
      {"plugin:path|basename", ok({{"path", "/notes/today.md"}}, Json("today.md"))},
      {"plugin:path|dirname", ok({{"path", "/notes/today.md"}}, Json("/notes"))},
      {"plugin:path|extname", ok({{"path", "/notes/today.md"}}, Json("md"))},
      {"plugin:path|is_absolute", ok({{"path", "/notes"}}, Json(true))},
      {"plugin:path|join", ok({{"paths", {"/notes", "2026", "today.md"}}}, Json("/notes/2026/today.md"))},
      {"plugin:path|normalize", ok({{"path", "/notes/./old/../today.md"}}, Json("/notes/today.md"))},
      {"plugin:path|resolve", ok({{"paths", {"/notes", "today.md"}}}, Json("/notes/today.md"))},
      {"plugin:path|resolve_directory", ok({{"directory", "appData"}, {"path", "notes"}})},
      {"plugin:webview|get_all_webviews", ok()},
      // Developer tools are off in the program's windows; the toggle says so.
      {"plugin:webview|internal_toggle_devtools", ok(nullptr, Json(nullptr))},
      {"plugin:webview|webview_position", ok()},
      {"plugin:webview|webview_size", ok()},
      {"plugin:window|activity_name", other_platform("Android")},
      {"plugin:window|available_monitors", ok()},
      {"plugin:window|center", ok({{"label", "quick-dump"}}, Json(nullptr))},
      {"plugin:window|close", ok({{"label", "quick-dump"}}, Json(nullptr))},
      {"plugin:window|current_monitor", ok()},
      {"plugin:window|cursor_position", ok()},
      {"plugin:window|get_all_windows", ok()},
      {"plugin:window|hide", ok({}, Json(nullptr))},
      {"plugin:window|inner_position", ok()},
      {"plugin:window|inner_size", ok({}, Json{{"width", 1200}, {"height", 800}})},
      {"plugin:window|internal_toggle_maximize", ok({}, Json(nullptr))},
      {"plugin:window|is_always_on_top", ok({}, Json(false))},
      {"plugin:window|is_closable", ok({}, Json(true))},
      {"plugin:window|is_decorated", ok({}, Json(false))},
      {"plugin:window|is_enabled", ok({}, Json(true))},
      {"plugin:window|is_focused", ok()},
      {"plugin:window|is_fullscreen", ok({}, Json(false))},
      {"plugin:window|is_maximizable", ok({}, Json(true))},
      {"plugin:window|is_maximized", ok()},
      {"plugin:window|is_minimizable", ok({}, Json(true))},
      {"plugin:window|is_minimized", ok()},
      {"plugin:window|is_resizable", ok({}, Json(true))},
      {"plugin:window|is_visible", ok()},
      {"plugin:window|minimize", ok({}, Json(nullptr))},
      {"plugin:window|monitor_from_point", ok({{"x", 10}, {"y", 10}})},
      {"plugin:window|outer_position", ok()},
      {"plugin:window|outer_size", ok()},
      {"plugin:window|primary_monitor", ok()},
      {"plugin:window|scale_factor", ok({}, Json(1.0))},
      {"plugin:window|scene_identifier", other_platform("iOS")},
      {"plugin:window|set_focus", ok({}, Json(nullptr))},
      {"plugin:window|show", ok({}, Json(nullptr))},
      {"plugin:window|start_dragging", ok({}, Json(nullptr))},
      {"plugin:window|theme", ok({}, Json("light"))},
      {"plugin:window|title", ok({}, Json("Vorna App"))},
      {"plugin:window|toggle_maximize", ok({}, Json(nullptr))},
      {"plugin:window|unminimize", ok({}, Json(nullptr))},
  };
  return table;
}

std::string facility_of(const std::string& key) {
  const auto colon = key.find(':'), bar = key.find('|');
  return key.substr(colon + 1, bar - colon - 1);
}

TEST(GrantedCommands, EveryGrantedKeyOfTheCoveredFacilitiesRunsFromMain) {
  AppContext context = generate_context(embedded_asset_table());
  std::vector<std::string> granted, left_out;
  for (const auto& [key, grants] : context.authority.allowed()) {
    if (!context.authority.find_matching_grants(key, "main", "main", LocalCaller{})) continue;
    (kCovered.contains(facility_of(key)) ? granted : left_out).push_back(key);
  }
  for (const auto& key : granted) EXPECT_TRUE(rows().contains(key)) << key << " is granted but has no row";
  for (const auto& [key, row] : rows())
    EXPECT_TRUE(std::find(granted.begin(), granted.end(), key) != granted.end()) << key << " has a row but no grant";
  EXPECT_EQ(granted.size() + left_out.size(), 131u);

  shelltest::Harness h;
  h.start(shell::Builder(), into_shell_context(std::move(context)));
  const std::string not_available = "is not available on this platform";
  for (const auto& key : granted) {
    auto row = rows().find(key);
    if (row == rows().end()) continue;
    SCOPED_TRACE(key + " " + row->second.args.dump());
    shell::Invoke call;
    call.name = key;
    call.body = row->second.args;
    call.window_label = "main";
    const shell::Reply reply = h.invoke(std::move(call));
    const std::string text = reply.ok ? "" : reply.value.get<std::string>();
    EXPECT_EQ(text.find(not_available), std::string::npos) << text;
    switch (row->second.expect) {
      case Expect::Ok:
        EXPECT_TRUE(reply.ok) << reply.value;
        if (row->second.value) {
          EXPECT_EQ(reply.value, *row->second.value);
        }
        break;
      case Expect::OtherPlatform:
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(text, shell::facilities::other_platform_message(key, row->second.platform));
        break;
      case Expect::Refused:
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, *row->second.value);
        break;
    }
  }
  // The rest belong to the object facilities and the plug-ins, called by their own tests.
  for (const auto& key : left_out) EXPECT_FALSE(kCovered.contains(facility_of(key))) << key;
}

}  // namespace
