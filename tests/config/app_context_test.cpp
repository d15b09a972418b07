#include "config/app_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/core_commands.hpp"
#include "shell/harness.hpp"

namespace {

using namespace app_lib::config;

const AppContext& context() {
  static const AppContext c = generate_context(embedded_asset_table());
  return c;
}

const WindowSpec& window(const std::string& label) {
  for (const auto& w : context().config.windows)
    if (w.label == label) return w;
  throw std::runtime_error("no window " + label);
}

TEST(AppContext, WindowsInOrderWithTheirSettings) {
  ASSERT_EQ(context().config.windows.size(), 2u);
  EXPECT_EQ(context().config.windows[0].label, "main");
  EXPECT_EQ(context().config.windows[1].label, "quick-dump");

  struct Row {
    std::string label, title, url;
    double width, height;
    bool dragDropEnabled, center, resizable, transparent, maximized, visible, decorations, alwaysOnTop, skipTaskbar,
        shadow;
  } rows[] = {
      {"main", "Vorna App", "/app", 1200, 800, false, false, true, true, true, true, false, false, false, true},
      {"quick-dump", "Vorna Quick Dump", "/app/quick-dump", 640, 260, false, true, false, true, false, false, false,
       true, true, false},
  };
  for (const auto& r : rows) {
    const WindowSpec& w = window(r.label);
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.url, r.url);
    EXPECT_EQ(w.width, r.width);
    EXPECT_EQ(w.height, r.height);
    EXPECT_EQ(w.dragDropEnabled, r.dragDropEnabled);
    EXPECT_EQ(w.center, r.center);
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.transparent, r.transparent);
    EXPECT_EQ(w.maximized, r.maximized);
    EXPECT_EQ(w.visible, r.visible);
    EXPECT_EQ(w.decorations, r.decorations);
    EXPECT_EQ(w.alwaysOnTop, r.alwaysOnTop);
    EXPECT_EQ(w.skipTaskbar, r.skipTaskbar);
    EXPECT_EQ(w.shadow, r.shadow);

    // Everything else is the default: put the table's settings back and nothing may differ.
    WindowSpec rest = w;
    WindowSpec defaults;
    defaults.label = rest.label;
    rest.title = defaults.title;
    rest.url = defaults.url;
    rest.width = defaults.width;
    rest.height = defaults.height;
    rest.dragDropEnabled = defaults.dragDropEnabled;
    rest.center = defaults.center;
    rest.resizable = defaults.resizable;
    rest.transparent = defaults.transparent;
    rest.maximized = defaults.maximized;
    rest.visible = defaults.visible;
    rest.decorations = defaults.decorations;
    rest.alwaysOnTop = defaults.alwaysOnTop;
    rest.skipTaskbar = defaults.skipTaskbar;
    rest.shadow = defaults.shadow;
    EXPECT_TRUE(rest == defaults);
    EXPECT_TRUE(w.create && w.focusable && w.allowLinkPreview && w.generalAutofillEnabled);
    EXPECT_FALSE(w.devtools.has_value());
  }
}

TEST(AppContext, IdentityPackageAndSettings) {
  const AppConfiguration& c = context().config;
  EXPECT_EQ(c.product_name, "Vorna App");
  EXPECT_EQ(c.version, "7.8.0");
  EXPECT_EQ(c.identifier, "com.vorna.app");
  EXPECT_FALSE(c.executable_name);
  EXPECT_FALSE(c.tray);
  EXPECT_FALSE(c.global_api_object);
  EXPECT_EQ(c.other_platform_switches, (std::array<bool, 2>{false, false}));

  EXPECT_EQ(c.security.csp, content_security_policy());
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.asset_csp_modification_disabled);
  EXPECT_FALSE(c.security.asset_protocol.enabled);
  EXPECT_TRUE(c.security.asset_protocol.scope.empty());
  EXPECT_FALSE(c.security.isolation_pattern);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.headers);

  EXPECT_EQ(c.build.dev_url.text(), "http://localhost:3000/");
  EXPECT_EQ(c.build.dev_url.port, 3000);
  EXPECT_EQ(c.build.frontend_dist, std::filesystem::path("../dist"));
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));

  const PackageRecord& p = context().package;
  EXPECT_EQ(p.name, "Vorna App");
  EXPECT_EQ(p.version, (SemanticVersion{7, 8, 0, "", ""}));
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.package_name, "vorna");
  EXPECT_THAT(p.description, testing::HasSubstr("Vorna"));
}

TEST(AppContext, PluginSettingsForDeepLinkAndUpdaterInOrder) {
  std::string expected = R"({"deep-link":{"desktop":{"schemes":["vorna"]}},"updater":{"endpoints":["https://)" +
                         std::string(update_host()) +
                         R"(/?target={{target}}&version={{current_version}}"],"pubkey":")" +
                         std::string(updater_pubkey()) + R"("}})";
  EXPECT_EQ(context().config.plugins.dump(), expected);
}

TEST(AppContext, IconsAssetsAndAuthority) {
  const AppContext& c = context();
  ASSERT_TRUE(c.default_window_icon);
  EXPECT_EQ(c.default_window_icon->width, 32u);
  EXPECT_EQ(c.default_window_icon->height, 32u);
  ASSERT_EQ(c.default_window_icon->rgba.size(), 4096u);
  auto pixel = [&](int x, int y) {
    const auto* p = &c.default_window_icon->rgba[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(16, 16)[3], 255);  // the disc is opaque inside
  EXPECT_EQ(pixel(0, 0)[3], 0);      // and the corners are clear
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_FALSE(c.global_api_scripts);

  ASSERT_TRUE(c.assets);
  EXPECT_EQ(c.assets->iter().size(), embedded_asset_table().files.size());
  EXPECT_EQ(c.assets->iter().data(), embedded_asset_table().files.data());  // the description, not a copy
  EXPECT_TRUE(c.assets->get("/index.html"));
  EXPECT_FALSE(c.assets->get("/app"));

  EXPECT_EQ(c.authority.allowed().size(), 131u);
  EXPECT_TRUE(c.authority.find_matching_grants("plugin:app|version", "quick-dump", "quick-dump", LocalCaller{}));
  EXPECT_FALSE(c.authority.find_matching_grants("plugin:app|version", "settings", "settings", LocalCaller{}));
}

TEST(AppContext, EachParseThatFailsStopsWithTheUnwrapMessage) {
  const std::string prefix = "called `Result::unwrap()` on an `Err` value: ";
  struct Case {
    ContextOptions options;
    std::string error;
  } cases[] = {
      {{.dev_url = "localhost:3000"}, prefix + "unsupported scheme localhost"},
      {{.version = "7.8"}, prefix + "unexpected end of input while parsing patch version number"},
      {{.grant_window_patterns = {"main", "[quick"}}, prefix},
  };
  for (const auto& c : cases) {
    try {
      generate_context(AssetTable{}, c.options);
      ADD_FAILURE() << "no failure for " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), testing::StartsWith(c.error));
    }
  }
}

TEST(AppContext, CreationFailureIsOneStderrLineAndExitCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ContextOptions bad_pattern;
  bad_pattern.grant_window_patterns = {"main", "quick-[dump"};
  EXPECT_EXIT(create_context_or_exit(AssetTable{}, bad_pattern), testing::ExitedWithCode(101),
              testing::MatchesRegex("failed to create the application context: called `Result::unwrap\\(\\)` on an "
                                    "`Err` value: [^\n]*quick-\\[dump[^\n]*\n"));
  ContextOptions bad_version;
  bad_version.version = "7.8.0-";
  EXPECT_EXIT(create_context_or_exit(AssetTable{}, bad_version), testing::ExitedWithCode(101),
              testing::MatchesRegex("failed to create the application context: [^\n]*empty identifier in "
                                    "pre-release\n"));
}

TEST(AppContext, CreatedOnTheContextThread) {
  AppContext c = create_context_or_exit(embedded_asset_table());
  EXPECT_EQ(c.config.identifier, "com.vorna.app");
  EXPECT_EQ(c.config.windows.size(), 2u);
}

// The shell built from this context: the windows it creates and the app and window commands the front end
// calls, admitted by the grants.
TEST(AppContext, ShellBuiltFromTheContext) {
  shell::Context sc = into_shell_context(generate_context(embedded_asset_table()));
  ASSERT_EQ(sc.windows.size(), 2u);
  EXPECT_EQ(sc.product_name, "Vorna App");
  EXPECT_EQ(sc.version, "7.8.0");
  EXPECT_EQ(sc.plugins.dump(), context().config.plugins.dump());
  auto start_page = sc.assets->serve("/app");
  EXPECT_EQ(start_page.status, 200);
  EXPECT_EQ(start_page.key, "/index.html");
  EXPECT_TRUE(start_page.csp);
  const auto& q = sc.windows[1];
  EXPECT_EQ(q.label, "quick-dump");
  EXPECT_TRUE(q.center && q.always_on_top && q.skip_taskbar && q.transparent);
  EXPECT_FALSE(q.visible || q.resizable || q.shadow || q.decorations || q.drag_drop_enabled);

  shelltest::Harness h;
  h.start(shell::Builder(), std::move(sc));
  auto main = h.backend->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->spec.width, 1200);
  EXPECT_TRUE(main->spec.maximized);
  EXPECT_FALSE(h.backend->window("quick-dump")->visible);
  EXPECT_TRUE(h.app->default_window_icon());

  auto call = [&](std::string name, std::string label, bool local = true) {
    shell::Invoke i;
    i.name = std::move(name);
    i.window_label = std::move(label);
    i.local_origin = local;
    auto f = h.backend->invoke(std::move(i));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no reply");
    return f.get();
  };
  struct Case {
    std::string name, label;
    bool local, ok;
    shell::Json value;
  } cases[] = {
      {"plugin:app|name", "main", true, true, "Vorna App"},
      {"plugin:app|version", "quick-dump", true, true, "7.8.0"},
      {"plugin:app|identifier", "main", true, true, "com.vorna.app"},
      {"plugin:app|toolkit_version", "main", true, true, std::string(shell::kToolkitVersion)},
      {"plugin:window|show", "quick-dump", true, true, nullptr},
      {"plugin:window|is_visible", "quick-dump", true, true, true},
      {"plugin:app|name", "settings", true, false, "Command plugin:app|name not allowed by ACL"},
      {"plugin:app|name", "main", false, false, "Command plugin:app|name not allowed by ACL"},
      {"plugin:app|app_show", "main", true, false, "Command plugin:app|app_show not allowed by ACL"},
      {"plugin:app|bundle_type", "main", true, true, nullptr},
      {"plugin:deep-link|get_current", "main", true, false,
       "Command plugin:deep-link|get_current is not available on this platform"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.label, c.local);
    EXPECT_EQ(r.ok, c.ok) << c.name << " from " << c.label;
    EXPECT_EQ(r.value, c.value) << c.name << " from " << c.label;
  }
}

}  // namespace
