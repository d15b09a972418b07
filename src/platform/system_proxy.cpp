#include "platform/system_proxy.hpp"

#include <charconv>
#include <filesystem>

#include "util/ascii.hpp"

namespace platform {

SystemProxySwitch::~SystemProxySwitch() = default;

const std::string_view kInternetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string_view kRegProxyOverride = "localhost;127.0.0.1;<-loopback>;<local>";
const std::string_view kGnomeIgnoreHosts = "['localhost', '127.0.0.0/8', '::1']";

namespace {

constexpr std::size_t kErrorCapture = 4096;

std::string first_line(std::string_view text) {
  auto end = text.find_first_of("\r\n");
  text = text.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

ProcessSpec tool_spec(std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.err = OutputMode::Capture;
  spec.capture_limit = kErrorCapture;
  spec.timeout = timeout;
  return spec;
}

// "" when the tool ran and exited 0; else "<what>: <why>".
std::string failure_of(std::string_view what, const std::expected<ProcessResult, std::string>& outcome) {
  auto why = describe_tool_outcome(outcome);
  return why.empty() ? std::string() : std::string(what) + ": " + why;
}

}  // namespace

std::string describe_tool_outcome(const std::expected<ProcessResult, std::string>& outcome) {
  if (!outcome) return outcome.error();
  const ProcessResult& r = *outcome;
  std::string why;
  if (r.timed_out) why = "timed out";
  else if (r.term_signal) why = "ended by signal " + std::to_string(*r.term_signal);
  else if (r.exit_code && *r.exit_code != 0) why = "exited with code " + std::to_string(*r.exit_code);
  else if (!r.exit_code) why = "ended without an exit code";
  else return {};
  if (auto line = first_line(r.err); !line.empty()) why += " (" + line + ")";
  return why;
}

// ---- reg

std::optional<std::string> parse_reg_query_value(std::string_view output, std::string_view value_name) {
  // "    ProxyServer    REG_SZ    127.0.0.1:8899": name, type and data separated by runs of blanks; the data
  // is the rest of the line (it may hold blanks itself).
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    auto name_end = rest.find_first_of(" \t");
    if (name_end == std::string_view::npos || !util::ascii_iequals(rest.substr(0, name_end), value_name)) continue;
    rest.remove_prefix(name_end);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    auto type_end = rest.find_first_of(" \t");
    std::string_view type = rest.substr(0, type_end);
    if (type != "REG_SZ" && type != "REG_EXPAND_SZ") continue;
    if (type_end == std::string_view::npos) return std::string();
    rest.remove_prefix(type_end);
    // reg puts four blanks before the data; the data itself is taken as it stands.
    std::size_t blanks = 0;
    while (blanks < rest.size() && blanks < 4 && is_blank(rest[blanks])) ++blanks;
    return std::string(rest.substr(blanks));
  }
  return std::nullopt;
}

std::expected<void, std::string> RegProxySwitch::step(std::string program, std::vector<std::string> args,
                                                      bool missing_is_fine) {
  std::string what = program + " " + (args.empty() ? std::string() : args[0]);
  if (args.size() > 3) what += " " + args[3];  // the value name
  auto outcome = runner_->run(tool_spec(std::move(program), std::move(args), settings_.timeout));
  // `reg delete` of a value that is not there exits 1: the value is gone either way.
  if (missing_is_fine && outcome && !outcome->timed_out && outcome->exit_code) return {};
  if (auto failure = failure_of(what, outcome); !failure.empty()) return std::unexpected(failure);
  return {};
}

std::expected<void, std::string> RegProxySwitch::switch_on(std::string_view host, std::uint16_t port) {
  const std::string key(kInternetSettingsKey);
  const std::string server = std::string(host) + ":" + std::to_string(port);
  if (auto r = step(settings_.reg, {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}); !r) return r;
  if (auto r = step(settings_.reg, {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f"}); !r) return r;
  if (auto r = step(settings_.reg, {"add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d",
                                    std::string(kRegProxyOverride), "/f"});
      !r)
    return r;
  (void)step(settings_.ipconfig, {"/flushdns"});
  return {};
}

std::vector<std::string> RegProxySwitch::reset() {
  const std::string key(kInternetSettingsKey);
  std::vector<std::string> failed;
  auto note = [&failed](std::expected<void, std::string> r) {
    if (!r) failed.push_back(std::move(r.error()));
  };
  note(step(settings_.reg, {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}));
  note(step(settings_.reg, {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "", "/f"}));
  note(step(settings_.reg, {"delete", key, "/v", "ProxyOverride", "/f"}, true));
  (void)step(settings_.ipconfig, {"/flushdns"});
  return failed;
}

std::expected<std::string, std::string> RegProxySwitch::server() {
  auto spec = tool_spec(settings_.reg, {"query", std::string(kInternetSettingsKey), "/v", "ProxyServer"},
                        settings_.timeout);
  spec.out = OutputMode::Capture;
  spec.capture_limit = kProxyToolCaptureLimit;
  auto outcome = runner_->run(spec);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->timed_out) return std::unexpected("reg query ProxyServer: timed out");
  // A missing value makes reg fail; that is no server either.
  return parse_reg_query_value(outcome->out, "ProxyServer").value_or(std::string());
}

std::expected<void, std::string> RegProxySwitch::switch_off() {
  return step(settings_.reg,
              {"add", std::string(kInternetSettingsKey), "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
}

// ---- gsettings

std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::optional<std::string> parse_gvariant_string(std::string_view printed) {
  printed = trim_blanks(printed);
  if (printed.size() < 2) return std::nullopt;
  const char quote = printed.front();
  if ((quote != '\'' && quote != '"') || printed.back() != quote) return std::nullopt;
  printed = printed.substr(1, printed.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    char c = printed[i];
    if (c == '\\' && i + 1 < printed.size()) {
      c = printed[++i];
      if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
    }
    out += c;
  }
  return out;
}

std::expected<ProcessResult, std::string> GnomeProxySwitch::gsettings(std::vector<std::string> args, bool capture) {
  auto spec = tool_spec(settings_.gsettings, std::move(args), settings_.timeout);
  spec.env_overrides = settings_.env;
  if (capture) {
    spec.out = OutputMode::Capture;
    spec.capture_limit = kProxyToolCaptureLimit;
  }
  return runner_->run(spec);
}

std::expected<void, std::string> GnomeProxySwitch::set(std::string schema, std::string key, std::string value) {
  std::string what = "gsettings set " + schema + " " + key;
  auto outcome = gsettings({"set", std::move(schema), std::move(key), std::move(value)});
  if (auto failure = failure_of(what, outcome); !failure.empty()) return std::unexpected(failure);
  return {};
}

std::expected<std::string, std::string> GnomeProxySwitch::get(std::string schema, std::string key) {
  std::string what = "gsettings get " + schema + " " + key;
  auto outcome = gsettings({"get", std::move(schema), std::move(key)}, true);
  if (auto failure = failure_of(what, outcome); !failure.empty()) return std::unexpected(failure);
  return std::string(trim_blanks(first_line(outcome->out)));
}

void GnomeProxySwitch::flush_dns() {
  auto spec = tool_spec(settings_.resolvectl, {"flush-caches"}, settings_.timeout);
  spec.env_overrides = settings_.env;
  (void)runner_->run(spec);  // not there, or no resolver service: nothing to flush
}

bool GnomeProxySwitch::available() {
  auto outcome = gsettings({"list-keys", "org.gnome.system.proxy"}, true);
  return outcome && outcome->succeeded();
}

std::expected<void, std::string> GnomeProxySwitch::switch_on(std::string_view host, std::uint16_t port) {
  const std::string h = gvariant_string(host), p = std::to_string(port);
  // The mode goes last, so the proxy is never on with an old host.
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    if (auto r = set(schema, "host", h); !r) return r;
    if (auto r = set(schema, "port", p); !r) return r;
  }
  if (auto r = set("org.gnome.system.proxy", "ignore-hosts", std::string(kGnomeIgnoreHosts)); !r) return r;
  if (auto r = set("org.gnome.system.proxy", "mode", "'manual'"); !r) return r;
  flush_dns();
  return {};
}

std::vector<std::string> GnomeProxySwitch::reset() {
  std::vector<std::string> failed;
  auto note = [&failed](std::expected<void, std::string> r) {
    if (!r) failed.push_back(std::move(r.error()));
  };
  note(set("org.gnome.system.proxy", "mode", "'none'"));
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    note(set(schema, "host", "''"));
    note(set(schema, "port", "0"));
  }
  auto outcome = gsettings({"reset", "org.gnome.system.proxy", "ignore-hosts"});
  if (auto failure = failure_of("gsettings reset org.gnome.system.proxy ignore-hosts", outcome); !failure.empty())
    failed.push_back(std::move(failure));
  flush_dns();
  return failed;
}

std::expected<std::string, std::string> GnomeProxySwitch::server() {
  auto host = get("org.gnome.system.proxy.http", "host");
  if (!host) return std::unexpected(host.error());
  auto text = parse_gvariant_string(*host);
  if (!text) return std::unexpected("gsettings get org.gnome.system.proxy.http host: unexpected output " + *host);
  if (text->empty()) return std::string();
  auto port = get("org.gnome.system.proxy.http", "port");
  if (!port) return std::unexpected(port.error());
  // Integers may come with a type prefix ("uint32 8899") from older tools.
  std::string_view digits = *port;
  if (auto blank = digits.rfind(' '); blank != std::string_view::npos) digits.remove_prefix(blank + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected("gsettings get org.gnome.system.proxy.http port: unexpected output " + *port);
  return *text + ":" + std::to_string(value);
}

std::expected<void, std::string> GnomeProxySwitch::switch_off() {
  return set("org.gnome.system.proxy", "mode", "'none'");
}

// ---- choice

SystemProxyChoice choose_system_proxy(std::shared_ptr<ProcessRunner> runner,
                                      const std::function<const char*(const char*)>& getenv) {
  auto setting = [&getenv](const char* name, const char* fallback) {
    const char* v = getenv(name);
    return std::string(v && *v ? v : fallback);
  };
  const std::string asked = setting("VORNA_SYSTEM_PROXY", "");
  if (asked == "reg") {
    RegProxySettings s;
    s.reg = setting("VORNA_REG_TOOL", "reg");
    s.ipconfig = setting("VORNA_IPCONFIG_TOOL", "ipconfig");
    return {std::make_unique<RegProxySwitch>(std::move(runner), std::move(s)), {}};
  }
  if (asked == "none") return {std::make_unique<NoProxySwitch>(), {}};
  GnomeProxySettings g;
  g.gsettings = setting("VORNA_GSETTINGS_TOOL", "gsettings");
  g.resolvectl = setting("VORNA_RESOLVECTL_TOOL", "resolvectl");
  auto gnome = std::make_unique<GnomeProxySwitch>(runner, std::move(g));
  if (asked == "gnome") return {std::move(gnome), {}};
  if (!asked.empty())
    return {std::make_unique<NoProxySwitch>(), "VORNA_SYSTEM_PROXY=" + asked + " is none of reg, gnome, none"};
  if (!gnome->available()) return {std::make_unique<NoProxySwitch>(), "the GNOME proxy settings are not available"};
  // Without a session bus gsettings can read but not write.
  const std::string bus = setting("DBUS_SESSION_BUS_ADDRESS", ""), runtime_dir = setting("XDG_RUNTIME_DIR", "");
  std::error_code ec;
  if (bus.empty() && (runtime_dir.empty() || !std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec)))
    return {std::make_unique<NoProxySwitch>(), "no session bus for the GNOME proxy settings"};
  return {std::move(gnome), {}};
}

}  // namespace platform
