// The program as a whole: a real primary process driven through the headless control channel, and real
// second starts against it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/c_strings.hpp"
#include "support/quiet_discovery.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_s{VORNA_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    env_ = env;
    auto argv = testsupport::c_strings(argv_s);
    auto envp = testsupport::c_strings(env_);
    if (posix_spawn(&pid_, VORNA_PROGRAM, &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size())) << "the program has gone: " << output_;
  }
  // Waits for a line containing `text`; returns everything read so far.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int wait_exit() {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::vector<std::string> env_;
  std::string output_;
};

class ProgramTest : public testing::Test {
 protected:
  // A program that died must show up as a failed expectation, not end the test binary on a write.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  std::vector<std::string> env() const {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string_view v(*p);
      if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
          v.starts_with("DISPLAY=") || v.starts_with("VORNA_BACKEND="))
        continue;
      e.emplace_back(v);
    }
    e.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
    e.push_back("HOME=" + home_.path().string());
    e.push_back("VORNA_HEADLESS_CONTROL=stdio");
    e.push_back("VORNA_BACKEND=headless");  // the control channel drives the headless backend, display or not
    for (auto& quiet : testsupport::quiet_discovery_environment()) e.push_back(quiet);
    return e;
  }
  // Starts the primary and waits until it answers on its control channel.
  std::unique_ptr<Program> primary() { return primary_with(env()); }
  std::unique_ptr<Program> primary_with(const std::vector<std::string>& environment) {
    auto p = std::make_unique<Program>(std::vector<std::string>{}, environment);
    p->send("invoke main get_idle_time");
    EXPECT_TRUE(p->wait_for("headless reply get_idle_time ok")) << p->output();
    return p;
  }
  testsupport::TempDir runtime_, home_;
};

TEST_F(ProgramTest, TrayQuitEndsTheProcessWithZero) {
  auto p = primary();
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, SecondStartWithJumpSwitchReachesThePrimaryAndExitsZero) {
  auto p = primary();
  Program second({"--jump", "pause"}, env());
  EXPECT_EQ(second.wait_exit(), 0);
  ASSERT_TRUE(p->wait_for("headless event main jump-list-action \"vorna://pause\"")) << p->output();
  EXPECT_NE(p->output().find("A new app instance was started, forwarding args: [\"" VORNA_PROGRAM
                             "\", \"--jump\", \"pause\"] (cwd: "),
            std::string::npos)
      << p->output();
  EXPECT_EQ(p->output().find("headless op main show"), std::string::npos);  // main is left alone
}

TEST_F(ProgramTest, SecondStartWithQuotedUrlBringsMainForward) {
  auto p = primary();
  Program second({"\"vorna://open?task=1\""}, env());
  EXPECT_EQ(second.wait_exit(), 0);
  ASSERT_TRUE(p->wait_for("headless event main deep-link-url \"vorna://open?task=1\"")) << p->output();
  ASSERT_TRUE(p->wait_for("headless op main set_focus")) << p->output();
  EXPECT_NE(p->output().find("headless op main show"), std::string::npos);
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, LockerServerAnswersPeersAndShowsThePinToItsOwnFrontEnd) {
  auto p = primary();
  p->send(R"(invoke main lan_start_server {"port":0})");
  ASSERT_TRUE(p->wait_for("headless reply lan_start_server ok")) << p->output();
  const std::string& out = p->output();
  const auto at = out.find("\"port\":", out.find("headless reply lan_start_server ok"));
  ASSERT_NE(at, std::string::npos) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 7)));

  EXPECT_TRUE(testsupport::http_exchange(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string body = R"({"peerId":"vorna-7","deviceName":"Other"})";
  const std::string asked = testsupport::http_exchange(
      port, "POST /api/pair/request HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  EXPECT_TRUE(asked.starts_with("HTTP/1.1 200 OK\r\n")) << asked;
  ASSERT_TRUE(p->wait_for("headless event main lan-pairing-requested")) << p->output();
  EXPECT_NE(p->output().find(R"(\"pin\":\")"), std::string::npos) << p->output();

  p->send("invoke main lan_stop_server");
  ASSERT_TRUE(p->wait_for("headless reply lan_stop_server ok null")) << p->output();
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, SignalRequestsAnOrderlyExit) {
  auto p = primary();
  p->send("signal-exit");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, QuitEndsAnOpenFolderPicker) {
  // The picker is looked up in PATH; a fake that stays open until it is ended stands in for zenity.
  testsupport::TempDir bin;
  std::filesystem::create_symlink(VORNA_TOOLS_DIR "/fake_tool", bin / "zenity");
  const auto pid_file = bin / "zenity.pid";
  auto e = env();
  for (auto& v : e)
    if (v.starts_with("PATH=")) v.insert(5, bin.path().string() + ":");
  e.push_back("FAKE_TOOL_DELAY_MS=600000");
  e.push_back("FAKE_TOOL_PID_LOG=" + pid_file.string());
  auto p = primary_with(e);
  p->send("invoke main lan_pick_folder");
  pid_t picker = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return (picker = std::atoi(testsupport::read_file(pid_file).c_str())) > 0; },
      std::chrono::seconds(20)))
      << p->output();

  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
  const bool left_over = ::kill(picker, 0) == 0;
  if (left_over) ::kill(picker, SIGKILL);
  EXPECT_FALSE(left_over) << "the picker outlived the program";
}

TEST_F(ProgramTest, MountPathWithNulIsRefusedAsMissing) {
  testsupport::TempDir share;
  std::filesystem::create_directory(share / "fp");
  auto p = primary();
  // Cut at the NUL, the path would name the folder fp, which exists.
  p->send(R"(invoke main lan_mount_folder {"path":")" + (share / "fp").string() + R"(\u0000/evil"})");
  EXPECT_TRUE(p->wait_for(R"(headless reply lan_mount_folder error "Selected folder does not exist on disk")"))
      << p->output();
  p->send("invoke main lan_list_mounted_folders");
  EXPECT_TRUE(p->wait_for("headless reply lan_list_mounted_folders ok []")) << p->output();
  EXPECT_EQ(p->output().find("lan-mounts-changed"), std::string::npos);
}

// Binds the fixed sign-in ports: holds the lock "ports_14251_14260".
TEST_F(ProgramTest, SignInCallbackReachesTheFrontEndAndBringsMainForward) {
  auto p = primary();
  p->send(R"(invoke main start_oauth_listener {"state":"st-1"})");
  const std::string started = "headless reply start_oauth_listener ok ";
  ASSERT_TRUE(p->wait_for(started)) << p->output();  // each trace line comes in one write
  const auto port = static_cast<std::uint16_t>(std::stoul(p->output().substr(p->output().find(started) + started.size())));
  EXPECT_GE(port, 14251);
  EXPECT_LE(port, 14260);
  const std::string reply =
      testsupport::http_exchange(port, "GET /callback?state=st-1&user_id=u HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(p->wait_for(R"(headless event main oauth-callback {"user_id":"u","secret":null,"error":null,"state":"st-1"})"))
      << p->output();
  ASSERT_TRUE(p->wait_for("headless op main set_focus")) << p->output();
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

}  // namespace

TEST_F(ProgramTest, DesktopForcedWithoutADisplayEndsWithAnError) {
  std::vector<std::string> e;
  for (auto& v : env())
    if (!v.starts_with("VORNA_BACKEND=") && !v.starts_with("WAYLAND_DISPLAY=")) e.push_back(v);
  e.push_back("VORNA_BACKEND=gtk");
  Program p({}, e);
  EXPECT_EQ(p.wait_exit(), 101);
}
