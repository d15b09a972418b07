// The program as its desktop session treats it: the GNOME proxy settings of a session of the test's own (a
// private bus whose settings service the test can stop, or an address where no bus answers), standard streams
// closed at its start, and a start without HOME.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/c_strings.hpp"
#include "support/child_process.hpp"
#include "support/gnome_session.hpp"
#include "support/quiet_discovery.hpp"
#include "support/single_instance_name.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Signals one child of this test. Never a pid below 1: kill(-1) signals every process we may signal.
void signal_child(pid_t pid, int sig) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, sig), 0);
}

const std::string kBase = "org.gnome.system.proxy", kHttp = kBase + ".http";

class GnomeSessionProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready()) GTEST_SKIP() << session_.why();
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> add = {"VORNA_HEADLESS_CONTROL=stdio", "VORNA_SYSTEM_PROXY=gnome",
                                    "VORNA_RESOLVECTL_TOOL=" + (session_.folder() / "no-resolvectl").string(),
                                    instance_};
    for (auto& quiet : testsupport::quiet_discovery_environment()) add.push_back(quiet);
    add.insert(add.end(), extra.begin(), extra.end());
    return session_.environment(add, {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME"});
  }
  // The reply line to a command, or "" when none came within the limit.
  static std::string reply(testsupport::ChildProcess& p, const std::string& command, const std::string& args = "{}",
                           std::chrono::milliseconds limit = 30s) {
    const std::size_t from = p.output().size();
    EXPECT_TRUE(p.send_line("invoke main " + command + " " + args));
    const std::string head = "headless reply " + command + " ";
    if (!p.wait_for(head, limit, from)) return "";
    p.wait_for("\n", 5s, p.output().find(head, from));
    const auto at = p.output().find(head, from);
    return p.output().substr(at, p.output().find('\n', at) - at);
  }
  static void ours(const testsupport::GnomeSession& s, const std::string& mode) {
    ASSERT_TRUE(s.set(kHttp, "host", "'127.0.0.1'"));
    ASSERT_TRUE(s.set(kHttp, "port", "8899"));
    ASSERT_TRUE(s.set(kBase, "mode", mode));
  }

  testsupport::GnomeSession session_;
  std::string instance_ = testsupport::single_instance_setting();
};

// gsettings without a reachable bus warns and exits 0: nothing was set, and the commands say so.
TEST_F(GnomeSessionProgram, Port8899BlockAndUnblockThroughADeadBusAddressAreErrors) {
  const std::string dead = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (session_.folder() / "no-bus").string();
  testsupport::ChildProcess p({VORNA_PROGRAM}, env({dead}), true);
  EXPECT_THAT(reply(p, "block_hosts", R"({"hosts":["blocked.test"]})"),
              HasSubstr("headless reply block_hosts error \"Could not set the system proxy: gsettings set "
                        "org.gnome.system.proxy.http host: the value was not stored"));
  EXPECT_EQ(session_.get(kBase, "mode"), "'none'");
  ours(session_, "'manual'");  // as a block through the live bus left it
  EXPECT_THAT(reply(p, "unblock_hosts"), HasSubstr("headless reply unblock_hosts error \"Could not reset the system "
                                                   "proxy: gsettings set org.gnome.system.proxy mode: the value was "
                                                   "not stored (it reads 'manual')"));
  ASSERT_TRUE(p.send_line("signal-exit"));
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_THAT(p.output(), HasSubstr("[Blocker] Could not switch the system proxy off: "));
}

// GNOME's panel sets Automatic as the mode and its URL alone; what an earlier block left stays beside it.
TEST_F(GnomeSessionProgram, Port8899AnAutomaticProxyWithItsUrlSurvivesAStartAQuitAndAKill) {
  {
    testsupport::ChildProcess p({VORNA_PROGRAM}, env());
    EXPECT_EQ(reply(p, "block_hosts", R"({"hosts":["blocked.test"]})"), "headless reply block_hosts ok null");
    EXPECT_EQ(session_.get(kBase, "mode"), "'manual'");
    ASSERT_TRUE(p.send_line("menu main quit"));
    EXPECT_EQ(p.wait_exit(), 0);
  }
  ASSERT_TRUE(session_.set(kBase, "mode", "'auto'"));
  ASSERT_TRUE(session_.set(kBase, "autoconfig-url", "'http://wpad.corp.test/proxy.pac'"));
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "quit");
    testsupport::ChildProcess p({VORNA_PROGRAM}, env());
    EXPECT_EQ(reply(p, "get_idle_time"), "headless reply get_idle_time ok 0");
    if (kill) {
      signal_child(p.pid(), SIGKILL);
      EXPECT_EQ(p.wait_exit(), 128 + SIGKILL);
    } else {
      ASSERT_TRUE(p.send_line("menu main quit"));
      EXPECT_EQ(p.wait_exit(), 0);
    }
    EXPECT_EQ(session_.get(kBase, "mode"), "'auto'");
    EXPECT_EQ(session_.get(kBase, "autoconfig-url"), "'http://wpad.corp.test/proxy.pac'");
  }
  testsupport::ChildProcess after_the_kill({VORNA_PROGRAM}, env());
  EXPECT_EQ(reply(after_the_kill, "get_idle_time"), "headless reply get_idle_time ok 0");
  EXPECT_EQ(session_.get(kBase, "mode"), "'auto'");
  EXPECT_EQ(session_.get(kBase, "autoconfig-url"), "'http://wpad.corp.test/proxy.pac'");
}

// The settings service stopped: each chain of tools waits for it once. A command holds the main loop for
// about one tool limit (10 s), the exit step at most its budget (3 s).
TEST_F(GnomeSessionProgram, Port8899AStuckSettingsServiceIsWaitedForOnce) {
  ASSERT_TRUE(session_.set(kBase, "mode", "'none'"));  // the bus starts the service
  const pid_t service = session_.settings_service();
  if (service <= 0) GTEST_SKIP() << "no dconf service on the bus (gdbus missing?)";
  struct Stopped {
    pid_t pid;
    ~Stopped() { ::kill(pid, SIGCONT); }  // pid > 0: checked above
  } stopped{service};
  // SIGSTOP only starts the stop: a thread of the service may still be on its way to it.
  auto stop_service = [&] {
    signal_child(service, SIGSTOP);
    return testsupport::wait_stopped(service);
  };
  ASSERT_TRUE(stop_service()) << "the settings service did not stop";

  auto ends_within = [](testsupport::ChildProcess& p, std::chrono::seconds limit) {
    const auto start = Clock::now();
    signal_child(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0);
    EXPECT_LT(Clock::now() - start, limit);
  };
  {
    testsupport::ChildProcess p({VORNA_PROGRAM}, env(), true);
    EXPECT_EQ(reply(p, "get_idle_time"), "headless reply get_idle_time ok 0");  // nothing to reset: no write
    const auto start = Clock::now();
    EXPECT_THAT(reply(p, "block_hosts", R"({"hosts":["blocked.test"]})"),
                HasSubstr("headless reply block_hosts error \"Could not set the system proxy: gsettings set "
                          "org.gnome.system.proxy.http host: timed out\""));
    EXPECT_LT(Clock::now() - start, 12s);
    ends_within(p, 5s);
  }
  {
    signal_child(service, SIGCONT);
    ours(session_, "'manual'");  // the leftover of a copy that was killed
    ASSERT_TRUE(stop_service()) << "the settings service did not stop";
    const auto start = Clock::now();
    testsupport::ChildProcess p({VORNA_PROGRAM}, env(), true);
    EXPECT_EQ(reply(p, "get_idle_time"), "headless reply get_idle_time ok 0");
    EXPECT_LT(Clock::now() - start, 12s) << p.output();
    EXPECT_THAT(p.output(), HasSubstr("[Blocker] Could not reset the system proxy: gsettings set "
                                      "org.gnome.system.proxy mode: timed out"));
    ends_within(p, 5s);
  }
}

// ---- the start's environment

std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Started with its standard streams closed (a unit, `vorna >&-`): the descriptors the program opens first
// must not become them, or printed lines would go into the single-instance socket.
TEST(StartEnvironment, ClosedStandardStreamsAreNullDevices) {
  testsupport::TempDir runtime;
  const std::string instance = testsupport::single_instance_setting();
  std::vector<std::string> env = testsupport::environment_without(
      {"XDG_RUNTIME_DIR", "DISPLAY", "VORNA_SINGLE_INSTANCE_NAME"},
      {"XDG_RUNTIME_DIR=" + runtime.path().string(), "VORNA_BACKEND=headless", instance});
  for (auto& quiet : testsupport::quiet_discovery_environment()) env.push_back(quiet);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<std::string> argv_s{VORNA_PROGRAM};
  auto argv = testsupport::c_strings(argv_s);
  auto envp = testsupport::c_strings(env);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VORNA_PROGRAM, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_GT(pid, 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid <= 0) return;  // kill(-1) would signal every process we may signal
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{pid};
  const auto deadline = Clock::now() + 20s;
  while (!testsupport::single_instance_held(instance) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(testsupport::single_instance_held(instance));
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(link_of(pid, fd), "/dev/null") << "fd " << fd;
  // A second start hands its line to the running copy, whose printed line goes to the null device.
  testsupport::ChildProcess second({VORNA_PROGRAM, "vorna://second"}, env);
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  signal_child(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaped.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Started without HOME (a unit, cron): the entry goes below the home the password database names. The test
// gives this user a home of its own in a password database of its own, in a mount namespace of its own.
TEST(StartEnvironment, WithoutHomeTheAutostartEntryGoesToThePasswordDatabasesHome) {
  testsupport::TempDir dir, runtime;
  const auto home = dir / "home-from-passwd";
  std::filesystem::create_directory(home);
  std::ifstream in("/etc/passwd");
  std::ofstream out(dir / "passwd");
  const std::string uid = std::to_string(::getuid());
  bool named = false;
  for (std::string line; std::getline(in, line);) {
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const auto colon = line.find(':', at);
      f.push_back(line.substr(at, colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (f.size() == 7 && f[2] == uid) {
      f[5] = home.string();
      named = true;
    }
    std::string joined;
    for (std::size_t i = 0; i < f.size(); ++i) joined += (i ? ":" : "") + f[i];
    out << joined << "\n";
  }
  out.close();
  if (!named) GTEST_SKIP() << "uid " << uid << " is not in /etc/passwd";
  const std::string instance = testsupport::single_instance_setting();
  auto env = testsupport::environment_without(
      {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DISPLAY", "VORNA_SINGLE_INSTANCE_NAME"},
      {"XDG_RUNTIME_DIR=" + runtime.path().string(), "VORNA_HEADLESS_CONTROL=stdio", instance});
  for (auto& quiet : testsupport::quiet_discovery_environment()) env.push_back(quiet);
  testsupport::ChildProcess p(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount --bind \"$1\" /etc/passwd && shift && exec \"$@\"", "sh", (dir / "passwd").string(), VORNA_PROGRAM},
      env, true);
  ASSERT_TRUE(p.send_line("invoke main get_idle_time"));
  if (!p.wait_for("headless reply get_idle_time", 20s) && p.wait_exit(1s) != -1)
    GTEST_SKIP() << "no mount namespace of our own (needs root): " << p.output();
  ASSERT_TRUE(p.send_line("invoke main plugin:autostart|enable {}"));
  ASSERT_TRUE(p.wait_for("headless reply plugin:autostart|enable ")) << p.output();
  EXPECT_THAT(p.output(), HasSubstr("headless reply plugin:autostart|enable ok null"));
  EXPECT_TRUE(std::filesystem::exists(home / ".config" / "autostart" / "com.vorna.app.desktop"));
  ASSERT_TRUE(p.send_line("invoke main plugin:autostart|is_enabled {}"));
  EXPECT_TRUE(p.wait_for("headless reply plugin:autostart|is_enabled ok true")) << p.output();
  ASSERT_TRUE(p.send_line("menu main quit"));
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
