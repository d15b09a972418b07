#include "shell/facilities/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "shell/facilities/args.hpp"
#include "shell/restart_wait.hpp"
#include "util/diag.hpp"
#include "util/executable.hpp"
#include "util/gcc12_string_warnings.hpp"

extern char** environ;

namespace shell::facilities {

namespace {

constexpr int kWaitFd = kRestartWaitFd;  // where the successor finds the handle on its predecessor

// A handle on this process that becomes readable once it has ended and closed everything it had open (its
// single-instance lock and socket among them). A pipe whose only writer is this process does the same where
// pidfds are missing.
int self_handle() {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#endif
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  // The writer stays here, close-on-exec; it closes with this process.
  return p[0];
}

// The program at our path, as it is now: after an upgrade renamed new files over ours, that is the new one.
Result<std::filesystem::path> startable_program() {
  const auto program = util::executable_path();
  if (program.empty()) return error("cannot find this program's executable");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return error("cannot start " + program.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return error("cannot start " + program.string() + ": it is not a regular file");
  if (::access(program.c_str(), X_OK) != 0)
    return error("cannot start " + program.string() + ": " + std::strerror(errno));
  return program;
}

Result<> start_successor(const std::vector<std::string>& args) {
  auto found = startable_program();
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path& program = *found;
  const int handle = self_handle();
  std::vector<std::string> env_s;
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kRestartWaitVariable) + "=")) env_s.emplace_back(*e);
  if (handle >= 0) env_s.push_back(std::string(kRestartWaitVariable) + "=" + std::to_string(kWaitFd));
  VORNA_GCC12_STRING_WARNINGS_END
  std::vector<std::string> argv_s = args.empty() ? std::vector<std::string>{program.string()} : args;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (handle >= 0) posix_spawn_file_actions_adddup2(&fa, handle, kWaitFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, kWaitFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (handle >= 0) ::close(handle);
  if (rc != 0) return error("cannot start " + program.string() + ": " + std::strerror(rc));
  return {};
}

struct State {
  std::atomic<bool> restart{false};
};

}  // namespace

Facility process_facility() {
  auto state = std::make_shared<State>();
  Facility f;
  f.name = std::string(kProcessFacility);
  f.handle = [state](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
    if (command == "restart") {
      // Checked while this copy still runs: a restart that could not start its new copy would only end us.
      if (auto program = startable_program(); !program) return r.reject("cannot restart: " + program.error()), true;
      state->restart = true;
      r.resolve(nullptr);
      app.exit(0);
      return true;
    }
    if (command != "exit") return false;
    int code = 0;
    auto c = lookup(call, command, "code");
    if (!c) return r.reject(c.error()), true;
    if (*c) {
      if (!(*c)->is_number_integer() || (*c)->get<std::int64_t>() < INT32_MIN || (*c)->get<std::int64_t>() > INT32_MAX)
        return r.reject(args_error(command, "code", "expected an integer")), true;
      code = static_cast<int>((*c)->get<std::int64_t>());
    }
    r.resolve(nullptr);
    app.exit(code);
    return true;
  };
  // After the run-event callback has seen the exit through: the successor starts only when this copy really ends.
  f.exit = [state](const App& app) {
    if (!state->restart.exchange(false)) return;
    if (auto started = start_successor(app.args()); !started)
      util::eprint_line("restart: the new copy did not start: " + started.error());
  };
  return f;
}

}  // namespace shell::facilities
