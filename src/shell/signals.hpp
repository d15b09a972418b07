#pragma once
#include <functional>

namespace shell {

// SIGINT and SIGTERM call on_signal on a watcher thread (never inside the signal handler). Once per process.
void install_exit_signal_handler(std::function<void()> on_signal);

}  // namespace shell
