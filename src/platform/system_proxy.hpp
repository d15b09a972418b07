#pragma once
// The current user's system proxy setting, switched by the site blocker. Three backends, one chosen at start:
// the registry through `reg` (with `ipconfig /flushdns`), GNOME's org.gnome.system.proxy through `gsettings`
// (with `resolvectl flush-caches`), and none. Every tool runs through the process runner from an argv vector,
// with a time-out and capped output, and is waited for.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process_runner.hpp"

namespace platform {

class SystemProxySwitch {
 public:
  virtual ~SystemProxySwitch();
  virtual std::string_view name() const = 0;
  // Points the user's proxy at host:port with the local exceptions, then flushes the DNS cache. The error
  // names the write that failed; a failed flush is not an error.
  virtual std::expected<void, std::string> switch_on(std::string_view host, std::uint16_t port) = 0;
  // The fixed reset: proxy off, server empty, exceptions back to their default, DNS cache flushed. Returns
  // one text per step that failed.
  virtual std::vector<std::string> reset() = 0;
  // The server value now set, as "host:port" (empty when none is set); the error when it cannot be read.
  virtual std::expected<std::string, std::string> server() = 0;
  // Proxy off, server value and exceptions left as they are.
  virtual std::expected<void, std::string> switch_off() = 0;
};

inline constexpr std::chrono::milliseconds kProxyToolTimeout{10'000};
inline constexpr std::size_t kProxyToolCaptureLimit = 64 * 1024;

// "HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
extern const std::string_view kInternetSettingsKey;
// The exceptions written while the proxy is on: "localhost;127.0.0.1;<-loopback>;<local>"
extern const std::string_view kRegProxyOverride;

struct RegProxySettings {
  std::string reg = "reg";
  std::string ipconfig = "ipconfig";
  std::chrono::milliseconds timeout = kProxyToolTimeout;
};

class RegProxySwitch final : public SystemProxySwitch {
 public:
  RegProxySwitch(std::shared_ptr<ProcessRunner> runner, RegProxySettings settings = {})
      : runner_(std::move(runner)), settings_(std::move(settings)) {}
  std::string_view name() const override { return "reg"; }
  std::expected<void, std::string> switch_on(std::string_view host, std::uint16_t port) override;
  std::vector<std::string> reset() override;
  std::expected<std::string, std::string> server() override;
  std::expected<void, std::string> switch_off() override;

 private:
  std::expected<void, std::string> step(std::string program, std::vector<std::string> args,
                                        bool missing_is_fine = false);
  std::shared_ptr<ProcessRunner> runner_;
  RegProxySettings settings_;
};

// The ProxyServer value in the output of `reg query <key> /v ProxyServer`: the text after the value's
// name and its REG_SZ type on the line that names it. nullopt when no such line is there.
std::optional<std::string> parse_reg_query_value(std::string_view output, std::string_view value_name);

struct GnomeProxySettings {
  std::string gsettings = "gsettings";
  std::string resolvectl = "resolvectl";  // skipped when it cannot be started
  std::chrono::milliseconds timeout = kProxyToolTimeout;
  // For the tools' environment (a private session bus and settings folder in tests).
  std::vector<std::pair<std::string, std::string>> env{};
};

// The ignore-hosts list written while the proxy is on (the schema's default loopback names).
extern const std::string_view kGnomeIgnoreHosts;

class GnomeProxySwitch final : public SystemProxySwitch {
 public:
  GnomeProxySwitch(std::shared_ptr<ProcessRunner> runner, GnomeProxySettings settings = {})
      : runner_(std::move(runner)), settings_(std::move(settings)) {}
  std::string_view name() const override { return "gnome"; }
  std::expected<void, std::string> switch_on(std::string_view host, std::uint16_t port) override;
  std::vector<std::string> reset() override;
  std::expected<std::string, std::string> server() override;
  std::expected<void, std::string> switch_off() override;

  // True when gsettings runs and knows org.gnome.system.proxy.
  bool available();

 private:
  std::expected<ProcessResult, std::string> gsettings(std::vector<std::string> args, bool capture = false);
  std::expected<void, std::string> set(std::string schema, std::string key, std::string value);
  std::expected<std::string, std::string> get(std::string schema, std::string key);
  void flush_dns();
  std::shared_ptr<ProcessRunner> runner_;
  GnomeProxySettings settings_;
};

// A GVariant text as gsettings prints it: 'text' with \ and ' escaped, or a number.
std::string gvariant_string(std::string_view text);
// The text of a printed GVariant string ('...' or "..."); nullopt for anything else.
std::optional<std::string> parse_gvariant_string(std::string_view printed);

// The proxy still runs; nothing outside the program changes.
class NoProxySwitch final : public SystemProxySwitch {
 public:
  std::string_view name() const override { return "none"; }
  std::expected<void, std::string> switch_on(std::string_view, std::uint16_t) override { return {}; }
  std::vector<std::string> reset() override { return {}; }
  std::expected<std::string, std::string> server() override { return std::string(); }
  std::expected<void, std::string> switch_off() override { return {}; }
};

// The start-up choice, from the environment:
//   VORNA_SYSTEM_PROXY  "reg", "gnome" or "none"; unset or empty: gnome when gsettings knows the schema and
//                       a session bus is there (DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus), else
//                       none. Any other value: none.
//   VORNA_REG_TOOL, VORNA_IPCONFIG_TOOL, VORNA_GSETTINGS_TOOL, VORNA_RESOLVECTL_TOOL  tool paths or names.
struct SystemProxyChoice {
  std::unique_ptr<SystemProxySwitch> backend;
  std::string note;  // why this backend, when it was not asked for by name; else empty
};
SystemProxyChoice choose_system_proxy(std::shared_ptr<ProcessRunner> runner,
                                      const std::function<const char*(const char*)>& getenv);

// A tool's outcome as one text: "" when it exited 0, else "exited with code 1", "timed out", ...
std::string describe_tool_outcome(const std::expected<ProcessResult, std::string>& outcome);

}  // namespace platform
