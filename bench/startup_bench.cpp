// Start-up and second start, each against its floor measured in the same run (rounds alternated, medians):
// - exec to the first control-channel reply, against exec alone: a program that loads what the running copy
//   loads (the program's module with its libraries) and says so, in the same environment;
// - a second start's hand-over to a running copy, against `/bin/true`.
// The first reply is measured twice: with the tools the start waits for as this machine has them, and with
// them stubbed (xdg-mime a no-op, the system proxy switch off), which is the program's own part.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/single_instance_name.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment(const std::vector<std::string>& extra, const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || v.starts_with(d + "=");
    if (!dropped) env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// stdin and stdout on pipes when asked, else /dev/null.
Spawned spawn(std::vector<std::string> argv, std::vector<std::string> env, bool pipes) {
  Spawned s;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  auto a = c_strings(argv);
  auto e = c_strings(env);
  if (::posix_spawn(&s.pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    s.in = in[1];
    s.out = out[0];
  }
  return s;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Seconds from spawn to exit; the exit code must be 0.
double time_to_exit(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const auto start = Clock::now();
  const Spawned s = spawn(argv, env, false);
  const int code = wait_exit(s.pid);
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (code != 0) throw std::runtime_error(argv[0] + " ended with " + std::to_string(code));
  return t;
}

// Seconds from spawn to the line `wanted` on its standard output (after writing `ask` to its input); the
// process is then killed. Exit and teardown are not part of the figure.
double time_to_line(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& ask,
                    const std::string& wanted) {
  const auto start = Clock::now();
  const Spawned s = spawn(argv, env, true);
  if (!ask.empty() && ::write(s.in, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size()))
    throw std::runtime_error("write");
  std::string got;
  char buf[4096];
  while (got.find(wanted) == std::string::npos) {
    pollfd p{s.out, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) throw std::runtime_error("no reply within 20 s");
    const ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error(argv[0] + " ended before \"" + wanted + "\": " + got);
    got.append(buf, static_cast<std::size_t>(n));
  }
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(s.pid, SIGKILL);
  wait_exit(s.pid);
  ::close(s.in);
  ::close(s.out);
  return t;
}

double time_to_first_reply(const std::string& program, const std::vector<std::string>& env) {
  return time_to_line({program}, env, "invoke main get_idle_time\n", "headless reply get_idle_time");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const std::string program = VORNA_PROGRAM;
  const std::string module = (fs::path(program).parent_path() / VORNA_APP_MODULE).string();
  const std::string floor_tool = VORNA_STARTUP_FLOOR;
  const std::string id = std::to_string(::getpid());

  // A home and runtime folder of the bench's own; xdg-mime in a folder of stubs ahead of PATH.
  const fs::path dir = fs::temp_directory_path() / ("vorna-startup-" + id);
  fs::create_directories(dir / "stubs");
  fs::create_symlink("/bin/true", dir / "stubs" / "xdg-mime");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::vector<std::string> drop = {"XDG_RUNTIME_DIR",   "HOME",
                                         "XDG_DATA_HOME",     "DISPLAY",
                                         "WAYLAND_DISPLAY",   "VORNA_SINGLE_INSTANCE_NAME",
                                         "VORNA_BACKEND",     "VORNA_HEADLESS_CONTROL",
                                         "VORNA_SYSTEM_PROXY"};
  const std::vector<std::string> base = {"XDG_RUNTIME_DIR=" + dir.string(), "HOME=" + dir.string(),
                                         "VORNA_BACKEND=headless",          "VORNA_LAN_BEACON_PORT=0",
                                         "VORNA_LAN_BEACON_TARGET_PORT=9",  "VORNA_LAN_BROADCAST_ADDRESS=127.0.0.1",
                                         "VORNA_LAN_SERVER_PORT=0"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return environment(extra, drop);
  };
  std::vector<std::string> drop_path = drop;
  drop_path.push_back("PATH");
  const auto stubbed = [&](const std::string& name) {
    std::vector<std::string> extra = base;
    extra.push_back("VORNA_SINGLE_INSTANCE_NAME=" + name);
    extra.push_back("VORNA_HEADLESS_CONTROL=stdio");
    extra.push_back("VORNA_SYSTEM_PROXY=none");
    extra.push_back("PATH=" + (dir / "stubs").string() + ":" + path);
    return environment(extra, drop_path);
  };
  const auto as_found = with({"VORNA_SINGLE_INSTANCE_NAME=bench-first-" + id, "VORNA_HEADLESS_CONTROL=stdio"});
  const auto first_stubbed = stubbed("bench-stubbed-" + id);

  // The running copy that second starts hand over to.
  const std::string primary_name = "VORNA_SINGLE_INSTANCE_NAME=bench-primary-" + id;
  const auto primary_env = with({primary_name, "VORNA_SYSTEM_PROXY=none"});
  const Spawned primary = spawn({program}, primary_env, false);
  // A second start before the primary holds the name would take it itself and run for good.
  for (int i = 0; i < 1000 && !testsupport::single_instance_held(primary_name); ++i) {
    int status = 0;
    if (::waitpid(primary.pid, &status, WNOHANG) == primary.pid)
      throw std::runtime_error("the running copy ended at start");
    ::usleep(10'000);
  }
  if (!testsupport::single_instance_held(primary_name))
    throw std::runtime_error("the running copy took no name in 10 s");
  const std::vector<std::string> second = {program, "vorna://bench"};

  constexpr int kRounds = 31;
  std::vector<double> t_true, t_floor, t_second, t_first, t_first_stubbed;
  const auto empty_env = environment({}, {});
  for (int i = 0; i < kRounds; ++i) {
    t_true.push_back(time_to_exit({"/bin/true"}, empty_env));
    t_second.push_back(time_to_exit(second, primary_env));
    t_floor.push_back(time_to_line({floor_tool, module}, first_stubbed, "", "loaded\n"));
    t_first_stubbed.push_back(time_to_first_reply(program, first_stubbed));
    t_first.push_back(time_to_first_reply(program, as_found));
  }
  ::kill(primary.pid, SIGTERM);
  wait_exit(primary.pid);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double m_true = median(t_true), m_floor = median(t_floor), m_second = median(t_second);
  const double m_first = median(t_first), m_stubbed = median(t_first_stubbed);
  std::printf(
      "medians of %d rounds: /bin/true %.2f ms, second start %.2f ms, exec floor %.2f ms, first reply %.2f ms "
      "(start-up tools stubbed: %.2f ms)\n",
      kRounds, m_true * 1e3, m_second * 1e3, m_floor * 1e3, m_first * 1e3, m_stubbed * 1e3);
  std::printf("second-start hand-over / true: %.2f (goal <= 2.0)\n", m_second / m_true);
  std::printf("first reply, start-up tools stubbed / exec floor: %.2f (goal <= 2.0)\n", m_stubbed / m_floor);
  std::printf("first reply, tools as found / exec floor: %.2f (the setup hook's waits included)\n", m_first / m_floor);
  return 0;
}
