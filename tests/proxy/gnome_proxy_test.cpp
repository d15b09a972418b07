// The GNOME backend against the real gsettings, on a private session bus with the dconf service and a
// private settings folder: the user's own settings are never read or written.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/system_proxy.hpp"
#include "proxy/blocker.hpp"
#include "proxy/server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace app_lib::proxy {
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

// dbus-run-session around a shell that prints the bus address and waits for its input to end.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** p = environ; *p; ++p) {
      std::string_view v(*p);
      if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
      envs.emplace_back(v);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c",
                                     "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);  // the bus's own notes
    if (posix_spawnp(&pid_, "dbus-run-session", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateSessionBus() {
    if (stdin_ >= 0) ::close(stdin_);  // cat ends, and with it the session and its bus
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

class GnomeProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("gsettings") || !on_path("dbus-run-session"))
      GTEST_SKIP() << "gsettings or dbus-run-session is not installed";
    for (const char* d : {"config", "home", "run"}) std::filesystem::create_directory(dir_ / d);
    ::chmod((dir_ / "run").c_str(), 0700);
    env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"GSETTINGS_BACKEND", "dconf"}};
    bus_ = std::make_unique<PrivateSessionBus>(env_);
    ASSERT_TRUE(bus_->address().starts_with("unix:")) << "no session bus: '" << bus_->address() << "'";
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    gnome_ = std::make_shared<platform::GnomeProxySwitch>(
        runner_, platform::GnomeProxySettings{.resolvectl = (dir_ / "no-resolvectl").string(), .env = env_});
    if (!gnome_->available()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    install_system_proxy(gnome_);
  }
  std::string get(const std::string& schema, const std::string& key) {
    platform::ProcessSpec spec{.program = "gsettings", .args = {"get", schema, key}, .out = platform::OutputMode::Capture};
    spec.env_overrides = env_;
    spec.timeout = std::chrono::seconds(20);
    auto r = runner_->run(spec);
    if (!r || !r->succeeded()) return "<failed>";
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    platform::ProcessSpec spec{.program = "gsettings", .args = {"set", schema, key, value}};
    spec.env_overrides = env_;
    spec.timeout = std::chrono::seconds(20);
    auto r = runner_->run(spec);
    ASSERT_TRUE(r && r->succeeded()) << schema << " " << key;
  }

  testsupport::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::shared_ptr<platform::PosixProcessRunner> runner_ = std::make_shared<platform::PosixProcessRunner>();
  std::shared_ptr<platform::GnomeProxySwitch> gnome_;
};

TEST_F(GnomeProxyTest, SwitchOnExitAndStaleResetOnTheRealSettings) {
  const std::string base = "org.gnome.system.proxy", http = base + ".http", https = base + ".https";
  const std::string default_ignore = get(base, "ignore-hosts");
  ASSERT_TRUE(gnome_->switch_on("127.0.0.1", 8899));
  EXPECT_EQ(get(base, "mode"), "'manual'");
  EXPECT_EQ(get(http, "host"), "'127.0.0.1'");
  EXPECT_EQ(get(http, "port"), "8899");
  EXPECT_EQ(get(https, "host"), "'127.0.0.1'");
  EXPECT_EQ(get(https, "port"), "8899");
  EXPECT_EQ(get(base, "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "dconf" / "user"));  // the private database

  // The exit switches the proxy off and leaves the server for the next start's stale check.
  switch_off_at_exit();
  EXPECT_EQ(get(base, "mode"), "'none'");
  EXPECT_EQ(get(http, "host"), "'127.0.0.1'");
  testing::internal::CaptureStdout();
  cleanup_stale_proxy();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Blocker] Detected stale Vorna proxy settings on startup. Cleaning up...\n");
  EXPECT_EQ(get(base, "mode"), "'none'");
  EXPECT_EQ(get(http, "host"), "''");
  EXPECT_EQ(get(https, "host"), "''");
  EXPECT_EQ(get(http, "port"), "0");
  EXPECT_EQ(get(base, "ignore-hosts"), default_ignore);
}

TEST_F(GnomeProxyTest, TheUsersOwnProxySurvivesTheExitAndTheStartUp) {
  const std::string base = "org.gnome.system.proxy", http = base + ".http";
  set(http, "host", "'proxy.corp.test'");
  set(http, "port", "3128");
  set(base, "mode", "'manual'");
  switch_off_at_exit();
  cleanup_stale_proxy();
  EXPECT_EQ(get(base, "mode"), "'manual'");
  EXPECT_EQ(get(http, "host"), "'proxy.corp.test'");
  EXPECT_EQ(get(http, "port"), "3128");
}

// GNOME's panel sets Automatic as the mode and the URL alone; the host and port of an earlier block stay.
TEST_F(GnomeProxyTest, AnAutomaticProxyWithItsUrlSurvivesTheStartTheExitAndAKill) {
  const std::string base = "org.gnome.system.proxy", http = base + ".http";
  ASSERT_TRUE(gnome_->switch_on("127.0.0.1", 8899));
  switch_off_at_exit();
  set(base, "mode", "'auto'");
  set(base, "autoconfig-url", "'http://wpad.corp.test/proxy.pac'");
  for (int start = 0; start < 2; ++start) {  // a start after a quit, and after a kill (no exit step ran)
    testing::internal::CaptureStdout();
    cleanup_stale_proxy();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(base, "mode"), "'auto'");
    EXPECT_EQ(get(base, "autoconfig-url"), "'http://wpad.corp.test/proxy.pac'");
    EXPECT_EQ(get(http, "host"), "''") << "our leftover goes";
    if (start == 0) switch_off_at_exit();
    EXPECT_EQ(get(base, "mode"), "'auto'");
  }
}

// gsettings on dconf without a reachable bus warns and exits 0; the switch reads the value back.
TEST_F(GnomeProxyTest, Port8899WritesWithoutAReachableBusAreErrors) {
  auto env = env_;
  for (auto& [k, v] : env)
    if (k == "DBUS_SESSION_BUS_ADDRESS") v = "unix:path=" + (dir_ / "no-bus").string();
  auto dead = std::make_shared<platform::GnomeProxySwitch>(
      runner_, platform::GnomeProxySettings{.resolvectl = (dir_ / "no-resolvectl").string(), .env = env});
  install_system_proxy(dead);
  auto on = block_hosts({"blocked.test"});
  ASSERT_FALSE(on);
  EXPECT_THAT(on.error(), testing::HasSubstr("the value was not stored"));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");

  ASSERT_TRUE(gnome_->switch_on("127.0.0.1", 8899));  // through the live bus
  testing::internal::CaptureStdout();
  auto off = unblock_hosts();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(off);
  EXPECT_THAT(off.error(), testing::HasSubstr("gsettings set org.gnome.system.proxy mode: the value was not stored"));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  testing::internal::CaptureStderr();
  switch_off_at_exit();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("[Blocker] Could not switch the system proxy off: "));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  PROXY_RUNNING.store(false);
  EXPECT_TRUE(wait_until_proxy_stopped(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace app_lib::proxy
