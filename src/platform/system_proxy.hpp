#pragma once
// The current user's system proxy setting, switched by the site blocker. Three backends, one chosen at start:
// the registry through `reg` (with `ipconfig /flushdns`), GNOME's org.gnome.system.proxy through `gsettings`
// (with `resolvectl flush-caches`), and none. Every tool runs through the process runner from an argv vector,
// with a time-out and capped output, and is waited for.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process_runner.hpp"
#include "util/clock.hpp"

namespace platform {

class SystemProxySwitch {
 public:
  virtual ~SystemProxySwitch();
  virtual std::string_view name() const = 0;
  // Points the user's proxy at host:port with the local exceptions, then flushes the DNS cache. The error
  // names the write that failed or did not take; a failed flush is not an error.
  virtual std::expected<void, std::string> switch_on(std::string_view host, std::uint16_t port) = 0;
  // Proxy off, server empty, exceptions back to their default, DNS cache flushed. Where the backend can tell
  // what is whose (gnome), only what still points at host:port is changed. Returns one text per step that
  // failed.
  virtual std::vector<std::string> reset(std::string_view host, std::uint16_t port) = 0;
  // The server value now set, as "host:port" (empty when none is set); the error when it cannot be read.
  virtual std::expected<std::string, std::string> server() = 0;
  // The exit step: proxy off while it still points at host:port, everything else left as it is; nothing to do
  // is success. All its tools together take at most kExitStepBudget.
  virtual std::expected<void, std::string> switch_off(std::string_view host, std::uint16_t port) = 0;
};

// A tool that does not end within its limit is killed, and the service behind it (the settings service, the
// registry) is then taken as stuck: the operation that met it starts nothing more, and later tools get
// kStuckToolTimeout, until a write is seen to take. So a command that meets a stuck service holds the main
// thread for about one kProxyToolTimeout, and the exit step never for more than kExitStepBudget.
inline constexpr std::chrono::milliseconds kProxyToolTimeout{10'000};
inline constexpr std::chrono::milliseconds kStuckToolTimeout{1'000};
inline constexpr std::chrono::milliseconds kExitStepBudget{3'000};
inline constexpr std::size_t kProxyToolCaptureLimit = 64 * 1024;

// The tools of one backend under that rule.
class ProxyTools {
 public:
  // One operation's run of tools: the deadline they share, and whether one has timed out.
  struct Operation {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string gave_up;  // why the operation starts nothing more; empty while it goes on
  };
  ProxyTools(std::shared_ptr<ProcessRunner> runner, std::chrono::milliseconds limit, const util::Clock& clock)
      : runner_(std::move(runner)), limit_(limit), clock_(&clock) {}
  Operation operation() const { return {}; }
  Operation exit_operation() const { return {clock_->steady_now() + kExitStepBudget, {}}; }
  // Runs `spec` with the limit in force; an operation that has given up gets the reason as the error.
  std::expected<ProcessResult, std::string> run(ProcessSpec spec, Operation& op);
  void answered() { stuck_ = false; }  // a write took: the service is back
  bool stuck() const { return stuck_; }

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::chrono::milliseconds limit_;
  const util::Clock* clock_;
  bool stuck_ = false;
};

// "HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
extern const std::string_view kInternetSettingsKey;
// The exceptions written while the proxy is on: "localhost;127.0.0.1;<-loopback>;<local>"
extern const std::string_view kRegProxyOverride;

struct RegProxySettings {
  std::string reg = "reg";
  std::string ipconfig = "ipconfig";
  std::chrono::milliseconds timeout = kProxyToolTimeout;
  const util::Clock* clock = &util::system_clock();
};

class RegProxySwitch final : public SystemProxySwitch {
 public:
  RegProxySwitch(std::shared_ptr<ProcessRunner> runner, RegProxySettings settings = {})
      : settings_(std::move(settings)), tools_(std::move(runner), settings_.timeout, *settings_.clock) {}
  std::string_view name() const override { return "reg"; }
  std::expected<void, std::string> switch_on(std::string_view host, std::uint16_t port) override;
  // The fixed steps, whatever the values hold.
  std::vector<std::string> reset(std::string_view host, std::uint16_t port) override;
  std::expected<std::string, std::string> server() override;
  // ProxyEnable 0 when ProxyServer is host:port.
  std::expected<void, std::string> switch_off(std::string_view host, std::uint16_t port) override;
  bool stuck() const { return tools_.stuck(); }

 private:
  std::expected<void, std::string> step(ProxyTools::Operation& op, std::string program, std::vector<std::string> args,
                                        bool missing_is_fine = false);
  std::expected<std::string, std::string> query(ProxyTools::Operation& op);
  RegProxySettings settings_;
  ProxyTools tools_;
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
  const util::Clock* clock = &util::system_clock();
};

// What `gsettings list-recursively org.gnome.system.proxy` printed, "<schema> <key>" to the printed value, for
// the keys the switch uses (mode, ignore-hosts, the http and https hosts and ports).
using GnomeProxyValues = std::map<std::string, std::string, std::less<>>;
GnomeProxyValues parse_gsettings_listing(std::string_view out);
// Whether a value gsettings printed is the one written (GVariant text; a type word before a number is no
// difference).
bool same_gvariant(std::string_view written, std::string_view printed);

// The ignore-hosts list written while the proxy is on (the schema's default loopback names).
extern const std::string_view kGnomeIgnoreHosts;

// Writes are read back: gsettings on the dconf backend warns and exits 0 when the settings service cannot be
// reached, and only the stored value tells whether a write took. The mode counts as ours only while it is
// 'manual' with our server; a reset and the exit step leave the user's mode (Automatic with its URL, say),
// server and exceptions alone.
class GnomeProxySwitch final : public SystemProxySwitch {
 public:
  GnomeProxySwitch(std::shared_ptr<ProcessRunner> runner, GnomeProxySettings settings = {})
      : settings_(std::move(settings)), tools_(std::move(runner), settings_.timeout, *settings_.clock) {}
  std::string_view name() const override { return "gnome"; }
  std::expected<void, std::string> switch_on(std::string_view host, std::uint16_t port) override;
  std::vector<std::string> reset(std::string_view host, std::uint16_t port) override;
  std::expected<std::string, std::string> server() override;
  std::expected<void, std::string> switch_off(std::string_view host, std::uint16_t port) override;
  bool stuck() const { return tools_.stuck(); }

  // True when gsettings runs and knows org.gnome.system.proxy.
  bool available();

 private:
  struct Write {
    std::string schema, key, value;  // value empty: `gsettings reset`
  };
  ProcessSpec spec(std::vector<std::string> args, bool capture) const;
  std::expected<GnomeProxyValues, std::string> read(ProxyTools::Operation& op);
  // Runs the writes in order, stopping at the first that fails, then reads them back. One text per write that
  // failed or did not take.
  std::vector<std::string> write(ProxyTools::Operation& op, const std::vector<Write>& writes);
  void flush_dns(ProxyTools::Operation& op);
  GnomeProxySettings settings_;
  ProxyTools tools_;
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
  std::vector<std::string> reset(std::string_view, std::uint16_t) override { return {}; }
  std::expected<std::string, std::string> server() override { return std::string(); }
  std::expected<void, std::string> switch_off(std::string_view, std::uint16_t) override { return {}; }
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
