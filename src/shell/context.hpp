#pragma once
// What the shell consumes from the program: its identity and windows, how to serve its assets, and who may
// call what. The program's configuration implements these.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"
#include "shell/types.hpp"

namespace shell {

struct ServedAsset {
  int status = 404;
  std::string key;  // the table key actually served
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // the Content-Security-Policy header, for pages
};

class AssetServer {
 public:
  virtual ~AssetServer() = default;
  virtual ServedAsset serve(std::string_view request_path) const = 0;
};

class CallAdmission {
 public:
  virtual ~CallAdmission() = default;
  // Whether a built-in ("plugin:") command may run for this call.
  virtual bool allows_builtin(const Invoke& call) const = 0;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  OrderedJson plugins = OrderedJson::object();  // facility name -> settings
  std::optional<Image> default_window_icon;
  std::shared_ptr<const AssetServer> assets;
  std::shared_ptr<const CallAdmission> admission;
  // The origin a desktop webview serves `assets` on: "<webview_scheme>://<webview_host>/<route>". Pages from
  // anywhere else are remote callers.
  std::string webview_scheme;
  std::string webview_host;
};

// The desktop entry that names the program to a Linux desktop ("<identifier>.desktop"): docks tie its
// windows, its count and progress and its jump-list action to it.
inline std::string desktop_entry_name(std::string_view identifier) { return std::string(identifier) + ".desktop"; }
// The class of the desktop backend's windows (both parts of WM_CLASS), which the entry's StartupWMClass names.
inline std::string window_class(std::string_view identifier) { return std::string(identifier); }

}  // namespace shell
