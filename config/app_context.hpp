#pragma once
// The application context: everything the shell is built with, fixed at build time and assembled once per
// run by generate_context on the context thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "config/command_authority.hpp"
#include "config/csp.hpp"
#include "config/url.hpp"
#include "shell/context.hpp"
#include "shell/tray.hpp"
#include "shell/types.hpp"
#include "util/semantic_version.hpp"

namespace app_lib::config {

using util::parse_semantic_version;
using util::SemanticVersion;

inline constexpr std::string_view kProductName = "Vorna App";
inline constexpr std::string_view kVersionText = "7.8.0";
inline constexpr std::string_view kIdentifier = "com.vorna.app";
inline constexpr std::string_view kDevUrl = "http://localhost:3000/";
inline constexpr std::string_view kPackageDescription =
    "Desktop shell of Vorna, a focus and productivity application: focus timer, tasks, notes and tools.";

enum class TitleBarStyle { Visible, Transparent, Overlay };

// One window. Settings keep the shell's names; a setting a window does not set has the shell's default.
struct WindowSpec {
  std::string label;
  std::string title = shell::WindowSpec().title;
  std::string url = shell::WindowSpec().url;  // a route of the application's own content, never an address
  double width = 800;
  double height = 600;
  bool dragDropEnabled = true;
  bool center = false;
  bool resizable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool alwaysOnTop = false;
  bool skipTaskbar = false;
  bool shadow = true;
  // Neither window changes these.
  bool create = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool allowLinkPreview = true;
  bool generalAutofillEnabled = true;
  bool fullscreen = false;
  bool alwaysOnBottom = false;
  bool visibleOnAllWorkspaces = false;
  bool contentProtected = false;
  bool hiddenTitle = false;
  bool acceptFirstMouse = false;
  bool incognito = false;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool useHttpsScheme = false;
  bool javascriptDisabled = false;
  std::optional<double> x, y;
  std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
  std::optional<bool> preventOverflow;
  std::optional<std::string> theme;
  TitleBarStyle titleBarStyle = TitleBarStyle::Visible;
  std::optional<std::vector<std::string>> windowEffects;
  std::optional<std::array<std::uint8_t, 4>> backgroundColor;  // RGBA
  std::optional<std::string> backgroundThrottling;
  std::optional<bool> devtools;
  std::optional<std::string> userAgent;
  std::optional<std::string> windowClassname;
  std::optional<std::string> parent;
  std::optional<std::string> proxyUrl;
  std::optional<std::filesystem::path> dataDirectory;
  std::optional<std::array<std::uint8_t, 16>> dataStoreIdentifier;
  std::optional<std::string> additionalBrowserArgs;

  bool operator==(const WindowSpec&) const = default;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;  // allowed local paths
};

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;  // absent: development builds use csp too
  bool freeze_prototype = false;
  bool asset_csp_modification_disabled = false;  // false: served pages get their nonces and script hashes
  AssetProtocol asset_protocol;
  std::optional<std::string> isolation_pattern;  // absent: pages call the command bridge directly
  std::vector<std::string> capabilities;         // none named: the grants are built in
  std::optional<std::map<std::string, std::string>> headers;
};

// No runner, no commands before development, build or packaging, no features, no extra watched folders.
struct BuildSettings {
  Url dev_url;                          // development builds only; a release serves the asset table
  std::filesystem::path frontend_dist;  // relative to the shell's source folder
};

// Read by the packaging step only.
struct BundleSettings {
  std::vector<std::string> icon;
};

// Facility name -> the settings handed to it when it is registered, in insertion order.
using PluginSettings = shell::OrderedJson;

struct AppConfiguration {
  std::optional<std::string> product_name;
  std::optional<std::string> executable_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  SecuritySettings security;
  std::optional<shell::TraySpec> tray;
  bool global_api_object = false;
  std::array<bool, 2> other_platform_switches{};  // they only concern other operating systems
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins = PluginSettings::object();
};

struct PackageRecord {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfiguration config;
  PackageRecord package;
  std::optional<shell::Image> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<shell::Image> tray_icon;
  std::unique_ptr<AssetProvider> assets;
  CommandAuthority authority;
  std::optional<std::vector<std::string>> global_api_scripts;
};

// Test hooks: the inputs generate_context would otherwise take from the build, so that each of its parses
// can be made to fail.
struct ContextOptions {
  std::string dev_url = std::string(kDevUrl);
  std::string version = std::string(kVersionText);
  std::vector<std::string> grant_window_patterns = kDefaultWindowPatterns;
};

// The updater's build settings (CMake cache VORNA_UPDATER_PUBKEY, VORNA_UPDATE_HOST).
std::string_view updater_pubkey();
std::string_view update_host();
// "https://<host>/?target={{target}}&version={{current_version}}"
std::string update_endpoint(std::string_view host = update_host());
// Whether a downloaded update may be installed at all: never without a key to verify its signature.
bool updater_install_allowed(std::string_view pubkey = updater_pubkey());

// The 32 x 32 RGBA image every window without an icon of its own gets.
shell::Image default_window_icon();

// Builds the whole context. A failed parse throws std::runtime_error("called `Result::unwrap()` on an `Err`
// value: " + the parser's error).
AppContext generate_context(AssetTable table, const ContextOptions& options = {});

// Runs generate_context on a thread of its own with an 8 MiB stack and joins it. On failure writes one line
// to standard error and ends the process with exit code 101.
AppContext create_context_or_exit(AssetTable table, const ContextOptions& options = {});

// What the shell's builder takes: identity, windows, plugin settings, default icon, assets and admission.
shell::Context into_shell_context(AppContext context);

shell::WindowSpec to_shell_window(const WindowSpec& window);

}  // namespace app_lib::config
