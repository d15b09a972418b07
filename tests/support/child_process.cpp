/*
 * Starts a program with posix_spawnp, feeds its stdin through a pipe and collects its stdout,
 * optionally with stderr, either from a pipe into a buffer or from an appended file that output()
 * rereads. write_line, wait_until and wait_exit read the pipe while they wait, so a child writing
 * a lot does not stall on a full pipe. A child not reaped by wait_exit or stop is killed and
 * reaped on destruction.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace testsupport {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A negative remainder becomes zero, because poll takes a negative timeout as waiting forever.
int poll_ms(milliseconds limit) { return static_cast<int>(std::max<milliseconds::rep>(limit.count(), 0)); }

milliseconds left_until(steady_clock::time_point end) {
  return std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in,
                           ChildOptions options)
    : output_file_(options.output_file) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 onto 0 and 1 gives the child
  // descriptors without that flag.
  if (!options.stdin_null && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (!output_file_ && ::pipe2(out, O_CLOEXEC) != 0) {
    for (int fd : in)
      if (fd >= 0) ::close(fd);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_null) posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  if (output_file_)
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, output_file_->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  else posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // Comes after the stdout action, as file actions run in order, so stderr follows stdout to the
  // pipe or file.
  if (options.merge_stderr) posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // A test process may ignore SIGPIPE, and an ignored signal stays ignored across exec: a desktop starts
  // programs with the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> args = argv_in, env = env_in;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the child's ends here lets a read on out_ see end of file once the child, and any it
  // started, close stdout.
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (in_ >= 0) {
    ::fcntl(in_, F_SETFL, O_NONBLOCK);    // write_line takes what fits and reads meanwhile
    ::fcntl(in_, F_SETPIPE_SZ, 1 << 20);  // long lines in fewer rounds (best effort)
  }
}

ChildProcess::~ChildProcess() {
  close_stdin();
  close_output();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Each poll waits up to `limit`, so the limit bounds each stall, not the whole line. Output is
// drained in the same loop, so a child blocked writing its stdout can go on to read stdin.
// NoInputTaken may come after part of the line was written.
ChildProcess::Sent ChildProcess::write_line(std::string_view line, milliseconds limit) {
  if (in_ < 0) return Sent::Gone;
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    pollfd p[2] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}};
    const int ready = ::poll(p, out_ >= 0 ? 2 : 1, poll_ms(limit));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Sent::NoInputTaken;
    if (ready < 0) return Sent::Gone;
    if (out_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) read_some(milliseconds(0));
    if (p[0].revents & (POLLERR | POLLHUP)) return Sent::Gone;
    if (!(p[0].revents & POLLOUT)) continue;
    const ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return Sent::Gone;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return Sent::Yes;
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// True while the pipe may still yield: on data, timeout or an interrupted call; false after end of
// file or an error, which closes the output.
bool ChildProcess::read_some(milliseconds limit) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  const int ready = ::poll(&p, 1, poll_ms(limit));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return true;
  char buf[65536];
  const ssize_t n = ready < 0 ? -1 : ::read(out_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  close_output();
  return false;
}

// Drains only what is already readable, stopping when a read adds nothing, so it never waits.
void ChildProcess::read_what_is_there() {
  while (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    const std::size_t before = output_.size();
    if (!read_some(milliseconds(0)) || output_.size() == before) return;
  }
}

bool ChildProcess::wait_until(const std::function<bool()>& pred, milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    const milliseconds left = left_until(end);
    if (left.count() <= 0) return false;
    if (output_file_) {
      std::this_thread::sleep_for(std::min(left, milliseconds(10)));  // a file says nothing when it grows
      continue;
    }
    // read_some blocks until data or the deadline; once the pipe ends nothing more can arrive, so
    // the predicate gets one last check.
    if (!read_some(left)) return pred();
  }
}

bool ChildProcess::wait_for(const std::string& text, milliseconds limit, std::size_t from) {
  return wait_until([&] { return output().find(text, from) != std::string::npos; }, limit);
}

const std::string& ChildProcess::read_rest(milliseconds limit) {
  // An always-false predicate makes it read until the limit passes or the pipe closes.
  if (!output_file_) wait_until([] { return false; }, limit);
  return output();
}

void ChildProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

const std::string& ChildProcess::output() const {
  // A file gives no signal as it grows, so each call rereads it whole.
  if (output_file_) output_ = read_file(*output_file_);
  return output_;
}

int ChildProcess::wait_exit(milliseconds limit) {
  if (pid_ <= 0 || reaped_) return -1;
  const auto end = steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      read_what_is_there();
      // Shell convention: a signal death reports 128 plus the signal, e.g. SIGKILL 9 gives 137; -1
      // means not started, already reaped or timed out.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const milliseconds left = left_until(end);
    if (left.count() <= 0) return -1;
    // Keep reading, so a child that prints a lot while ending does not block on a full pipe.
    if (out_ >= 0) read_some(std::min(left, milliseconds(10)));
    else std::this_thread::sleep_for(std::min(left, milliseconds(10)));
  }
}

bool ChildProcess::wait_stopped(milliseconds limit) {
  if (pid_ <= 0 || reaped_) return false;
  const auto end = steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WUNTRACED reports a stop without reaping, so wait_exit still works afterwards.
    if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) return true;
    const milliseconds left = left_until(end);
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, milliseconds(10)));
  }
}

int ChildProcess::stop(int sig, milliseconds limit) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  return wait_exit(limit);
}

bool wait_stopped(pid_t pid, milliseconds limit) {
  if (pid <= 0) return false;
  // Every thread must be stopped, not just the main one; each /proc task's stat has the state
  // after the command name.
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return wait_until(
      [&] {
        std::error_code ec;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
          // pid (comm) state ...: the name may hold spaces and parentheses, the last ')' ends it
          const std::string stat = read_file(task.path() / "stat");
          // In "12 (a) b) T 1", the last ')' closes the name and the state letter sits two
          // characters later.
          const auto name_end = stat.rfind(')');
          if (name_end == std::string::npos || stat.size() < name_end + 3 || stat[name_end + 2] != 'T') return false;
          any = true;
        }
        return any && !ec;
      },
      limit);
}

std::vector<std::string> environment_without(const std::vector<std::string>& names,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) {
    std::string_view v(*p);
    bool drop = false;
    // Matching NAME= keeps variables that merely start with a dropped name, e.g. GDK_SCALE_X
    // survives dropping GDK_SCALE; extras go last.
    for (const auto& n : names) drop = drop || v.starts_with(n + "=");
    if (!drop) env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace testsupport
