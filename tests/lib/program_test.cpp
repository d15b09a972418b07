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
#include <string>
#include <vector>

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
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = env;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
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
    return e;
  }
  // Starts the primary and waits until it answers on its control channel.
  std::unique_ptr<Program> primary() {
    auto p = std::make_unique<Program>(std::vector<std::string>{}, env());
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

TEST_F(ProgramTest, SignalRequestsAnOrderlyExit) {
  auto p = primary();
  p->send("signal-exit");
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
