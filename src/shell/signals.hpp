#pragma once
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

// The signals that end a process by default and that someone outside sends to ask for the end: SIGHUP (the
// terminal went away), SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
// SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ and the real-time signals. Not the faults that report our own errors
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), and not SIGPIPE, which stays ignored.
std::vector<int> exit_request_signals();

// The owner of the thread that turns exit signals into calls: the handler only writes a byte to a pipe, the
// thread reads it and calls on_signal. One per process; never destroyed, so in the program the thread ends
// with the process (_exit). stop() ends and joins it, for a test that must see nothing left running.
class ExitSignalWatcher {
 public:
  static ExitSignalWatcher& instance();
  // Installs the handlers and starts the thread; a second start does nothing, after stop() too.
  void start(std::function<void()> on_signal);
  // Later signals are still caught, and no longer passed on.
  void stop();

 private:
  ExitSignalWatcher() = default;
  std::mutex mutex_;
  std::thread thread_;
};

// Each of exit_request_signals() calls on_signal on the watcher's thread (never inside the signal handler).
// A signal that was ignored when the process started (nohup) stays ignored, and one that a library has taken
// before this call stays the library's. Once per process.
void install_exit_signal_handler(std::function<void()> on_signal);

// For a library that takes `sig` for signals between its own threads, and warns when it finds a handler there
// (WebKit's JavaScript engine stops its threads for garbage collection with SIGUSR1, and a SIGUSR1 it did not
// send itself crashes it). While `take` runs, `sig` has its default action, so the library takes it quietly;
// then our handler goes in front of the library's: what a thread of this process sends another still reaches
// the library, the same signal from anyone else is an exit request like the rest. When `sig` is not one of our
// exit signals (no handler installed yet, or a library had it first), `take` runs alone. Once per process.
void lend_exit_signal(int sig, const std::function<void()>& take);

// For the whole process: a write to a pipe or socket whose reader has gone fails with EPIPE instead of
// ending the process (standard output read by a program that quit, say).
void ignore_broken_pipe_signal();

}  // namespace shell
