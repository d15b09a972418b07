#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <span>
#include <string_view>
#include <system_error>

#include "util/clock.hpp"
#include "util/os_path.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace platform {

ProcessRunner::~ProcessRunner() = default;

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd we cannot sleep in poll() until the child exits, so we look again this often.
constexpr int kReapSliceMs = 10;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kExiting = "the program is exiting";

using Fd = util::UniqueFd;

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string start_error(const ProcessSpec& spec, std::string_view why) {
  std::string text = "failed to start ";
  text += spec.program;
  text += ": ";
  text += why;
  return text;
}

struct Pipe {
  Fd read;
  Fd write;
};

// Pipe ends are kept off fds 0-2: if our own standard streams are closed, a pipe landing there would
// be clobbered by the child's dup2 of another stream.
std::expected<Pipe, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{Fd(ends[0]), Fd(ends[1])};
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    const int lifted = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return std::unexpected(errno);
    *end = Fd(lifted);
  }
  // Only our end: the child must be able to block on a full pipe.
  const int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno);
  return pipe;
}

class FileActions {
 public:
  FileActions() {
    rc_ = ::posix_spawn_file_actions_init(&actions_);
    initialised_ = rc_ == 0;
  }
  ~FileActions() {
    if (initialised_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void open(int fd, const char* path, int flags) {
    keep(::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
  }
  void dup2(int from, int to) { keep(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  void chdir(const char* path) { keep(::posix_spawn_file_actions_addchdir_np(&actions_, path)); }
  void close_from(int fd) { keep(::posix_spawn_file_actions_addclosefrom_np(&actions_, fd)); }

  int error() const { return rc_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  void keep(int rc) {
    if (rc_ == 0) rc_ = rc;
  }

  posix_spawn_file_actions_t actions_{};
  int rc_ = 0;
  bool initialised_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    rc_ = ::posix_spawnattr_init(&attr_);
    initialised_ = rc_ == 0;
    if (!initialised_) return;
    // Ignored signals (SIGPIPE above all) and our blocked mask would otherwise survive exec.
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    keep(::posix_spawnattr_setsigdefault(&attr_, &all));
    keep(::posix_spawnattr_setsigmask(&attr_, &none));
    keep(::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  ~SpawnAttr() {
    if (initialised_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  int error() const { return rc_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  void keep(int rc) {
    if (rc_ == 0) rc_ = rc;
  }

  posix_spawnattr_t attr_{};
  int rc_ = 0;
  bool initialised_ = false;
};

// A start counted in the registry from before the spawn until the child is registered, or killed (the
// Child below goes first) or the start failed.
class StartUnderWay {
 public:
  explicit StartUnderWay(ChildProcesses& children) : children_(children), counted_(children.begin_start()) {}
  StartUnderWay(const StartUnderWay&) = delete;
  StartUnderWay& operator=(const StartUnderWay&) = delete;
  ~StartUnderWay() { end(); }
  bool admitted() const { return counted_; }
  void end() {
    if (counted_) children_.end_start();
    counted_ = false;
  }

 private:
  ChildProcesses& children_;
  bool counted_;
};

// Kills and reaps on every way out of run(), exceptions included, so no child is left behind. Reaping goes
// through the registry, so the clean-up at exit never signals a pid after it was reaped.
class Child {
 public:
  Child(pid_t pid, ChildProcesses& children) : pid_(pid), children_(children), admitted_(children.add(pid)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  pid_t pid() const { return pid_; }
  // False when the registry was closed before the child could be registered: the program is exiting.
  bool admitted() const { return admitted_; }
  bool reaped() const { return reaped_; }
  std::optional<int> status() const { return status_; }

  void try_reap() { wait(false); }
  void reap() { wait(true); }

 private:
  void wait(bool block) {
    if (reaped_) return;
    int status = 0;
    pid_t rc;
    if (admitted_) {
      rc = children_.reap(pid_, &status, block);
    } else {
      do {
        rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      } while (rc < 0 && errno == EINTR);
    }
    if (rc == pid_) {
      status_ = status;
      reaped_ = true;
    } else if (rc < 0) {
      // ECHILD: someone set SIGCHLD to SIG_IGN and the kernel reaped it; the status is lost.
      reaped_ = true;
    }
  }

  pid_t pid_;
  ChildProcesses& children_;
  bool admitted_;
  bool reaped_ = false;
  std::optional<int> status_;
};

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

struct Stream {
  Fd fd;
  std::string* text = nullptr;
  bool* truncated = nullptr;
  std::size_t limit = 0;
};

enum class ReadState { Data, Empty, Closed };

ReadState read_some(Stream& stream, std::span<char> buffer, std::size_t* read_bytes = nullptr) {
  ssize_t n;
  do {
    n = ::read(stream.fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    const auto got = static_cast<std::size_t>(n);
    const std::size_t room = stream.limit - std::min(stream.limit, stream.text->size());
    stream.text->append(buffer.data(), std::min(room, got));
    if (got > room) *stream.truncated = true;
    if (read_bytes != nullptr) *read_bytes = got;
    return ReadState::Data;
  }
  if (n < 0 && errno == EAGAIN) return ReadState::Empty;
  stream.fd.reset();
  return ReadState::Closed;
}

// After the child is gone, take what it left in the pipe and stop. A background process it started
// may hold the pipe open for hours; we take at most one pipe's worth so it cannot keep us reading.
void drain(Stream& stream, std::span<char> buffer) {
  if (!stream.fd) return;
  const int pipe_size = ::fcntl(stream.fd.get(), F_GETPIPE_SZ);
  std::size_t budget = pipe_size > 0 ? static_cast<std::size_t>(pipe_size) : std::size_t{1} << 20;
  while (stream.fd && budget > 0) {
    std::size_t got = 0;
    if (read_some(stream, buffer.first(std::min(buffer.size(), budget)), &got) != ReadState::Data) break;
    budget -= got;
  }
  stream.fd.reset();
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - util::system_clock().steady_now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

std::optional<std::string> check_spec(const ProcessSpec& spec) {
  if (util::holds_nul(spec.program)) return "program name contains a NUL byte";
  for (const auto& arg : spec.args)
    if (util::holds_nul(arg)) return "argument contains a NUL byte";
  if (spec.cwd && util::holds_nul(*spec.cwd)) return "working directory contains a NUL byte";
  for (const auto& [name, value] : spec.env_overrides) {
    if (name.empty() || name.find('=') != std::string::npos || util::holds_nul(name))
      return "invalid environment variable name \"" + name + "\"";
    if (util::holds_nul(value)) return "environment variable " + name + " contains a NUL byte";
  }
  return std::nullopt;
}

// Our environment with the overrides applied; entries point into `storage` or into environ.
std::vector<char*> build_env(const ProcessSpec& spec, std::vector<std::string>& storage) {
  const auto& overrides = spec.env_overrides;
  auto overridden = [&](std::string_view name) {
    return std::any_of(overrides.begin(), overrides.end(), [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!overridden(text.substr(0, text.find('=')))) env.push_back(*entry);
  }
  storage.reserve(overrides.size());
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& name = overrides[i].first;
    const bool later = std::any_of(overrides.begin() + static_cast<std::ptrdiff_t>(i) + 1, overrides.end(),
                                   [&](const auto& kv) { return kv.first == name; });
    if (later) continue;
    storage.push_back(name + "=" + overrides[i].second);
  }
  for (auto& entry : storage) env.push_back(entry.data());
  env.push_back(nullptr);
  return env;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool ChildProcesses::begin_start() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++starting_;
  return true;
}

void ChildProcesses::end_start() {
  {
    std::lock_guard lock(mutex_);
    --starting_;
  }
  changed_.notify_all();
}

bool ChildProcesses::add(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  pids_.insert(pid);
  return true;
}

pid_t ChildProcesses::reap(pid_t pid, int* status, bool block) {
  if (block) {
    // Waits for the exit but leaves the zombie, so the pid stays ours until it is dropped under the lock.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
  }
  pid_t rc;
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    do {
      rc = ::waitpid(pid, status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    error = errno;
    if (rc == pid || rc < 0) pids_.erase(pid);
  }
  changed_.notify_all();
  errno = error;
  return rc;
}

void ChildProcesses::end_all(std::chrono::milliseconds grace) {
  auto signal_all = [&](int sig) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (const pid_t pid : pids_) ::kill(pid, sig);
    return lock;
  };
  // A start under way when the program exits would leave its child running: its runner must get to see
  // the registry closed and kill it.
  auto done = [&] { return pids_.empty() && starting_ == 0; };
  auto lock = signal_all(SIGTERM);
  if (changed_.wait_for(lock, grace, done)) return;
  lock.unlock();
  lock = signal_all(SIGKILL);
  changed_.wait_for(lock, grace, done);
}

bool ChildProcesses::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t ChildProcesses::running() const {
  std::lock_guard lock(mutex_);
  return pids_.size();
}

ChildProcesses& child_processes() {
  // Never destroyed: runner threads may still be reaping while static objects are torn down.
  static auto* children = new ChildProcesses;
  return *children;
}

PosixProcessRunner::PosixProcessRunner() : children_(&child_processes()) {}

PosixProcessRunner::PosixProcessRunner(ChildProcesses& children) : children_(&children) {}

std::expected<ProcessResult, std::string> PosixProcessRunner::run(const ProcessSpec& spec) {
  if (auto problem = check_spec(spec)) return std::unexpected(start_error(spec, *problem));
  StartUnderWay starting(*children_);
  if (!starting.admitted()) return std::unexpected(start_error(spec, kExiting));

  ProcessResult result;
  Stream out_stream{Fd(), &result.out, &result.out_truncated, spec.capture_limit};
  Stream err_stream{Fd(), &result.err, &result.err_truncated, spec.capture_limit};

  FileActions actions;
  SpawnAttr attr;
  if (actions.error() != 0) return std::unexpected(start_error(spec, errno_text(actions.error())));
  if (attr.error() != 0) return std::unexpected(start_error(spec, errno_text(attr.error())));

  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  Fd out_write;
  Fd err_write;
  auto route = [&](OutputMode mode, int target, Stream& stream, Fd& write_end) -> int {
    switch (mode) {
      case OutputMode::Inherit: return 0;
      case OutputMode::Discard: actions.open(target, "/dev/null", O_WRONLY); return 0;
      case OutputMode::Capture: {
        auto pipe = make_pipe();
        if (!pipe) return pipe.error();
        stream.fd = std::move(pipe->read);
        write_end = std::move(pipe->write);
        actions.dup2(write_end.get(), target);
        return 0;
      }
    }
    return EINVAL;
  };
  if (const int rc = route(spec.out, STDOUT_FILENO, out_stream, out_write); rc != 0)
    return std::unexpected(start_error(spec, errno_text(rc)));
  if (const int rc = route(spec.err, STDERR_FILENO, err_stream, err_write); rc != 0)
    return std::unexpected(start_error(spec, errno_text(rc)));
  if (spec.cwd) actions.chdir(spec.cwd->c_str());
  // Covers descriptors other threads or libraries opened without O_CLOEXEC.
  actions.close_from(3);
  if (actions.error() != 0) return std::unexpected(start_error(spec, errno_text(actions.error())));

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> env;
  char* const* envp = environ;
  if (!spec.env_overrides.empty()) {
    env = build_env(spec, env_storage);
    envp = env.data();
  }

  // glibc reports a failed exec (and a failed file action) through the return value and reaps
  // that child itself.
  pid_t pid = -1;
  const bool path_lookup = spec.program.find('/') == std::string::npos;
  const int rc = path_lookup ? ::posix_spawnp(&pid, spec.program.c_str(), actions.get(), attr.get(), argv.data(), envp)
                             : ::posix_spawn(&pid, spec.program.c_str(), actions.get(), attr.get(), argv.data(), envp);
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    if (spec.cwd && !is_directory(*spec.cwd))
      return std::unexpected(start_error(spec, "working directory " + *spec.cwd + ": " + errno_text(rc)));
    return std::unexpected(start_error(spec, errno_text(rc)));
  }

  Child child(pid, *children_);
  if (!child.admitted()) return std::unexpected(start_error(spec, kExiting));  // killed and reaped by ~Child
  starting.end();
  Fd pidfd = open_pidfd(pid);
  // A plain time point with a flag: g++ 12 at -O2 misreads an optional one as maybe uninitialised.
  const bool has_deadline = spec.timeout.has_value();
  const Clock::time_point deadline =
      has_deadline ? util::system_clock().steady_now() + *spec.timeout : Clock::time_point::max();
  std::vector<char> buffer(kReadChunk);

  while (!child.reaped()) {
    if (!out_stream.fd && !err_stream.fd && !has_deadline) {
      child.reap();
      break;
    }
    std::array<pollfd, 3> fds{};
    std::array<Stream*, 3> owners{};
    nfds_t count = 0;
    for (Stream* stream : {&out_stream, &err_stream}) {
      if (!stream->fd) continue;
      owners[count] = stream;
      fds[count++] = pollfd{stream->fd.get(), POLLIN, 0};
    }
    const nfds_t pid_slot = count;
    if (pidfd) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};

    int wait_ms = has_deadline ? ms_until(deadline) : -1;
    if (!pidfd) wait_ms = wait_ms < 0 ? kReapSliceMs : std::min(wait_ms, kReapSliceMs);

    if (::poll(fds.data(), count, wait_ms) < 0) {
      if (errno == EINTR) continue;
      // Child's destructor kills and reaps it.
      return std::unexpected("failed to run " + spec.program + ": poll: " + errno_text(errno));
    }
    for (nfds_t i = 0; i < pid_slot; ++i)
      if (fds[i].revents != 0) read_some(*owners[i], buffer);
    if (!pidfd || fds[pid_slot].revents != 0) child.try_reap();

    if (!child.reaped() && has_deadline && util::system_clock().steady_now() >= deadline) {
      child.try_reap();  // one that finished right at the deadline did not time out
      if (child.reaped()) break;
      ::kill(child.pid(), SIGKILL);
      child.reap();
      result.timed_out = true;
    }
  }
  drain(out_stream, buffer);
  drain(err_stream, buffer);

  if (const auto status = child.status()) {
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) result.term_signal = WTERMSIG(*status);
  }
  return result;
}

}  // namespace platform
