#include "config/app_context.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/app_labels.hpp"
#include "config/build_settings.hpp"
#include "config/command_grants.hpp"
#include "config/permission_catalog.hpp"
#include "config/window_icon.hpp"
#include "shell/context_thread.hpp"
#include "util/diag.hpp"

namespace app_lib::config {

namespace {

template <class T>
T unwrap(std::expected<T, std::string> result) {
  if (!result) throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " + result.error());
  return std::move(*result);
}

std::vector<WindowSpec> window_list() {
  WindowSpec main;
  main.label = kMainWindow;
  main.title = "Vorna App";
  main.url = "/app";
  main.width = 1200;
  main.height = 800;
  main.dragDropEnabled = false;
  main.center = false;
  main.resizable = true;
  main.transparent = true;
  main.maximized = true;
  main.visible = true;
  main.decorations = false;
  main.alwaysOnTop = false;
  main.skipTaskbar = false;
  main.shadow = true;

  WindowSpec quick;
  quick.label = kQuickDumpWindow;
  quick.title = "Vorna Quick Dump";
  quick.url = "/app/quick-dump";
  quick.width = 640;
  quick.height = 260;
  quick.dragDropEnabled = false;
  quick.center = true;
  quick.resizable = false;
  quick.transparent = true;
  quick.maximized = false;
  quick.visible = false;
  quick.decorations = false;
  quick.alwaysOnTop = true;
  quick.skipTaskbar = true;
  quick.shadow = false;

  std::vector<WindowSpec> windows;
  windows.push_back(std::move(main));
  windows.push_back(std::move(quick));
  return windows;
}

SecuritySettings security_settings() {
  SecuritySettings s;
  s.csp = std::string(content_security_policy());
  return s;
}

BuildSettings build_settings(const std::string& dev_url) {
  BuildSettings b;
  b.dev_url = unwrap(parse_url(dev_url));
  b.frontend_dist = std::filesystem::path("../dist");
  return b;
}

BundleSettings bundle_settings() {
  return BundleSettings{
      {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}};
}

PluginSettings plugin_settings() {
  PluginSettings p = PluginSettings::object();
  p["deep-link"] = {{"desktop", {{"schemes", {"vorna"}}}}};
  PluginSettings updater = PluginSettings::object();
  updater["endpoints"] = PluginSettings::array({update_endpoint()});
  updater["pubkey"] = std::string(updater_pubkey());
  p["updater"] = std::move(updater);
  return p;
}

// One line, whatever the error held.
std::string single_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

std::string_view updater_pubkey() { return build::kUpdaterPubkey; }
std::string_view update_host() { return build::kUpdateHost; }

std::string update_endpoint(std::string_view host) {
  return "https://" + std::string(host) + "/?target={{target}}&version={{current_version}}";
}

bool updater_install_allowed(std::string_view pubkey) { return !pubkey.empty(); }

shell::Image default_window_icon() {
  auto pixels = window_icon_rgba();
  return shell::Image{std::vector<std::uint8_t>(pixels.begin(), pixels.end()), 32, 32};
}

AppContext generate_context(AssetTable table, const ContextOptions& options) {
  // 1. Identity.
  std::optional<std::string> product_name = std::string(kProductName);
  std::optional<std::string> version = options.version;
  std::string identifier(kIdentifier);
  // 2-6.
  auto windows = window_list();
  auto security = security_settings();
  auto build = build_settings(options.dev_url);
  auto bundle = bundle_settings();
  auto plugins = plugin_settings();
  // 7.
  AppConfiguration config;
  config.product_name = std::move(product_name);
  config.version = std::move(version);
  config.identifier = std::move(identifier);
  config.windows = std::move(windows);
  config.security = std::move(security);
  config.build = std::move(build);
  config.bundle = std::move(bundle);
  config.plugins = std::move(plugins);
  // 8. Only the description of the table is copied; the streams stay where the build put them.
  std::unique_ptr<AssetProvider> assets = std::make_unique<EmbeddedAssets>(table);
  // 9.
  PackageRecord package{std::string(kProductName), unwrap(parse_semantic_version(options.version)), "you",
                        std::string(kPackageDescription), "vorna"};
  // 10-12.
  PermissionCatalog catalog = build_permission_catalog();
  CommandGrantTable grants = unwrap(build_command_grants(catalog, options.grant_window_patterns));
  CommandAuthority authority(std::move(catalog), std::move(grants));
  // 13.
  return AppContext{std::move(config), std::move(package), default_window_icon(), std::nullopt,
                    std::nullopt,      std::move(assets),  std::move(authority),  std::nullopt};
}

AppContext create_context_or_exit(AssetTable table, const ContextOptions& options) {
  auto made = shell::run_on_context_thread<AppContext>("gen-context",
                                                       [&table, &options] { return generate_context(table, options); });
  if (made) return std::move(*made);
  if (made.error().kind == shell::JoinFailure::NotStarted) util::fatal(single_line(made.error().message));
  util::fatal("failed to create the application context: " + single_line(made.error().message));
}

shell::WindowSpec to_shell_window(const WindowSpec& w) {
  shell::WindowSpec s;
  s.label = w.label;
  s.title = w.title;
  s.url = w.url;
  s.width = w.width;
  s.height = w.height;
  s.x = w.x;
  s.y = w.y;
  s.min_width = w.minWidth;
  s.min_height = w.minHeight;
  s.max_width = w.maxWidth;
  s.max_height = w.maxHeight;
  s.create = w.create;
  s.center = w.center;
  s.resizable = w.resizable;
  s.maximizable = w.maximizable;
  s.minimizable = w.minimizable;
  s.closable = w.closable;
  s.maximized = w.maximized;
  s.fullscreen = w.fullscreen;
  s.visible = w.visible;
  s.focus = w.focus;
  s.decorations = w.decorations;
  s.transparent = w.transparent;
  s.always_on_top = w.alwaysOnTop;
  s.always_on_bottom = w.alwaysOnBottom;
  s.skip_taskbar = w.skipTaskbar;
  s.shadow = w.shadow;
  s.drag_drop_enabled = w.dragDropEnabled;
  s.devtools = w.devtools.value_or(false);
  return s;
}

shell::Context into_shell_context(AppContext context) {
  shell::Context c;
  c.product_name = context.config.product_name.value_or(context.package.name);
  c.version = context.config.version.value_or(context.package.version.text());
  c.identifier = context.config.identifier;
  for (const auto& w : context.config.windows) c.windows.push_back(to_shell_window(w));
  c.plugins = std::move(context.config.plugins);
  c.default_window_icon = std::move(context.default_window_icon);
  c.assets = std::make_shared<ProviderAssetServer>(std::shared_ptr<const AssetProvider>(std::move(context.assets)));
  c.admission = std::make_shared<CommandAuthority>(std::move(context.authority));
  c.webview_scheme = std::string(build::kWebviewScheme);
  c.webview_host = std::string(build::kWebviewHost);
  return c;
}

}  // namespace app_lib::config
