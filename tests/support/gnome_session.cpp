#include "support/gnome_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/child_process.hpp"

namespace testsupport {

namespace {

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    if (std::filesystem::exists(std::filesystem::path(rest.substr(0, colon)) / tool)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// A tool run to its end with the session's environment: its exit code and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ChildProcess p(argv, env);
  p.close_stdin();
  const int code = p.wait_exit(std::chrono::seconds(20));
  std::string out = p.output();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return {code, out};
}

}  // namespace

GnomeSession::GnomeSession() {
  for (const char* tool : {"gsettings", "dbus-daemon"})
    if (!on_path(tool)) {
      why_ = std::string(tool) + " is not installed";
      return;
    }
  for (const char* d : {"config", "home", "run"}) std::filesystem::create_directory(dir_ / d);
  ::chmod((dir_ / "run").c_str(), 0700);
  if (!start_bus()) {
    why_ = "no session bus";
    return;
  }
  if (run({"gsettings", "list-keys", "org.gnome.system.proxy"}, environment()).first != 0) {
    why_ = "org.gnome.system.proxy is not installed";
    return;
  }
  ready_ = true;
}

bool GnomeSession::start_bus() {
  bus_.reset();
  address_.clear();
  // The bus starts the dconf service with its own environment: the private folders go to the bus.
  auto env = environment();
  bus_ =
      std::make_unique<ReportingChild>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                                "--print-address=3", "--address=unix:tmpdir=/tmp"},
                                       std::chrono::seconds(20), &env);
  address_ = bus_->line();
  return address_.starts_with("unix:");
}

std::vector<std::string> GnomeSession::variables() const {
  std::vector<std::string> v = {"HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "GSETTINGS_BACKEND=dconf"};
  if (!address_.empty()) v.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  return v;
}

std::vector<std::string> GnomeSession::environment(const std::vector<std::string>& extra,
                                                   const std::vector<std::string>& drop) const {
  std::vector<std::string> names = drop;
  std::vector<std::string> add;
  auto all = variables();
  all.insert(all.end(), extra.begin(), extra.end());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {  // a name once, its last value (getenv takes the first)
    const std::string name = it->substr(0, it->find('='));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    add.insert(add.begin(), *it);
  }
  names.push_back("DBUS_SESSION_BUS_ADDRESS");
  return environment_without(names, add);
}

std::string GnomeSession::get(const std::string& schema, const std::string& key) const {
  auto [code, out] = run({"gsettings", "get", schema, key}, environment());
  return code == 0 ? out : "<failed>";
}

bool GnomeSession::set(const std::string& schema, const std::string& key, const std::string& value) const {
  return run({"gsettings", "set", schema, key, value}, environment()).first == 0;
}

pid_t GnomeSession::settings_service() const {
  auto [code, out] =
      run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
           "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "ca.desrt.dconf"},
          environment());
  const auto at = out.find("uint32 ");
  if (code != 0 || at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(out.c_str() + at + 7));
}

}  // namespace testsupport
