#pragma once

// Child processes are started from an argv vector, never through a shell: arguments that come from
// pages or settings cannot be reinterpreted as shell syntax. Tool paths (reg, xdg-open, zenity...) are
// settings, so tests point them at fakes and drive this interface with testsupport::FakeProcessRunner.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform {

enum class OutputMode {
  Discard,  // /dev/null
  Capture,  // into ProcessResult, up to capture_limit
  Inherit,  // our own stdout / stderr
};

inline constexpr std::size_t kDefaultCaptureLimit = std::size_t{1} << 20;

// Every member has a default, so designated initializers may name only what they need.
struct ProcessSpec {
  // Contains a '/': used as a path. Otherwise looked up in our own PATH (not env_overrides' PATH).
  std::string program{};
  std::vector<std::string> args{};  // argv[1..]; argv[0] is program
  OutputMode out = OutputMode::Discard;
  OutputMode err = OutputMode::Discard;
  std::size_t capture_limit = kDefaultCaptureLimit;  // per stream
  std::optional<std::chrono::milliseconds> timeout{};
  // Set (or replace) in the child's environment; a later pair wins over an earlier one.
  std::vector<std::pair<std::string, std::string>> env_overrides{};
  std::optional<std::string> cwd{};
};

struct ProcessResult {
  std::optional<int> exit_code{};    // set when the child exited normally
  std::optional<int> term_signal{};  // set when a signal ended it (SIGKILL after a time-out)
  bool timed_out = false;
  std::string out{};  // captured text, at most capture_limit bytes; the rest was read and dropped
  std::string err{};
  bool out_truncated = false;
  bool err_truncated = false;

  bool succeeded() const { return !timed_out && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner();
  // Runs to completion (or time-out) and reaps the child. The error is the text of a failure to
  // start, e.g. "failed to start xdg-open: No such file or directory"; anything the child did after
  // it started is in the result.
  virtual std::expected<ProcessResult, std::string> run(const ProcessSpec& spec) = 0;
};

inline constexpr std::chrono::milliseconds kChildEndGrace{1000};

// The children that runners have started and not yet reaped, so that the program can end them when it
// exits. Runners reap under this registry's lock and end_all signals under it, so a pid it signals is
// always still ours, never a number the system has since given to another process.
class ChildProcesses {
 public:
  // Every registered child gets SIGTERM; those still there after `grace` get SIGKILL. Returns once their
  // runners have reaped them all and the starts under way have ended (waiting at most `grace` again after
  // the SIGKILL). From then on the runners refuse to start anything, and a child that slipped in meanwhile
  // is killed at once.
  void end_all(std::chrono::milliseconds grace = kChildEndGrace);
  bool closed() const;
  std::size_t running() const;

  // For runners, around starting a child: false (start nothing) once end_all has begun; a true one is
  // followed by end_start() once the child is registered or killed, or the start failed.
  bool begin_start();
  void end_start();
  // For runners. Registers a started child; false (nothing registered) once end_all has begun.
  bool add(pid_t pid);
  // waitpid(pid, status, WNOHANG) under the lock, dropping the pid once it is reaped or lost; returns
  // waitpid's result (errno kept). With `block` it first waits, without reaping, until the child exits.
  pid_t reap(pid_t pid, int* status, bool block);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_set<pid_t> pids_;
  std::size_t starting_ = 0;
  bool closed_ = false;
};

// The process-wide registry: what PosixProcessRunner uses unless given another one.
ChildProcesses& child_processes();

// posix_spawn with stdin from /dev/null, only fds 0-2 inherited, default signal dispositions and an
// empty signal mask. Safe to call from many threads at once; blocks the calling thread. It waits for
// its own pid only, so nothing else in the process may reap with waitpid(-1). Once the child is gone
// its captured pipes are read out and closed even if a background process it started still holds
// them (that process then gets EPIPE): launchers should discard output rather than capture it.
// Every child is registered in a ChildProcesses (the process-wide one by default) while it runs; once that
// registry is closed, run() fails with "failed to start <program>: the program is exiting".
class PosixProcessRunner final : public ProcessRunner {
 public:
  PosixProcessRunner();
  explicit PosixProcessRunner(ChildProcesses& children);
  std::expected<ProcessResult, std::string> run(const ProcessSpec& spec) override;

 private:
  ChildProcesses* children_;
};

}  // namespace platform
