#pragma once
#include <functional>
#include <vector>

namespace shell {

// The signals that end a process by default and that someone outside sends to ask for the end: SIGHUP (the
// terminal went away), SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
// SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ and the real-time signals. Not the faults that report our own errors
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), and not SIGPIPE, which stays ignored.
std::vector<int> exit_request_signals();

// Each of exit_request_signals() calls on_signal on a watcher thread (never inside the signal handler). A
// signal that was ignored when the process started (nohup) stays ignored, and one that a library has taken
// before this call stays the library's. Once per process.
void install_exit_signal_handler(std::function<void()> on_signal);

// For the whole process: a write to a pipe or socket whose reader has gone fails with EPIPE instead of
// ending the process (standard output read by a program that quit, say).
void ignore_broken_pipe_signal();

}  // namespace shell
