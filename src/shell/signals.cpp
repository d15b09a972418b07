#include "shell/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "util/diag.hpp"

namespace shell {

namespace {
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

std::vector<int> exit_request_signals() {
  std::vector<int> out = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,   SIGALRM,
                          SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ};
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
  return out;
}

void install_exit_signal_handler(std::function<void()> callback) {
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    util::eprint_line("cannot watch for exit signals: pipe failed");
    return;
  }
  // The reading end blocks; only the handler's end must never block.
  ::fcntl(g_signal_pipe[0], F_SETFL, 0);
  std::thread([callback = std::move(callback)] {
    char byte;
    for (;;) {
      ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
      if (n == 1) callback();
      else if (n < 0 && errno == EINTR) continue;
      else return;
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : exit_request_signals()) {
    struct sigaction now {};
    if (::sigaction(s, nullptr, &now) != 0 || now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO)) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

void ignore_broken_pipe_signal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace shell
