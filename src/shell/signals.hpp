#pragma once
#include <functional>

namespace shell {

// SIGINT and SIGTERM call on_signal on a watcher thread (never inside the signal handler). Once per process.
void install_exit_signal_handler(std::function<void()> on_signal);

// For the whole process: a write to a pipe or socket whose reader has gone fails with EPIPE instead of
// ending the process (standard output read by a program that quit, say).
void ignore_broken_pipe_signal();

}  // namespace shell
