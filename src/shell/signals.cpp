#include "shell/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "util/diag.hpp"

namespace shell {

namespace {
int g_signal_pipe[2] = {-1, -1};

constexpr char kSignalByte = 1;
constexpr char kStopByte = 0;

void on_signal(int) {
  const int saved = errno;
  const char byte = kSignalByte;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// The library's action on the signal it shares with us; set before our handler in front of it is installed.
int g_lent_signal = 0;
struct sigaction g_library_action {};

void on_shared_signal(int sig, siginfo_t* info, void* context) {
  // Only the kernel sets SI_TKILL, for a tgkill: no other process can make one look like ours.
  if (info && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
    if (g_library_action.sa_flags & SA_SIGINFO) {
      g_library_action.sa_sigaction(sig, info, context);
    } else if (g_library_action.sa_handler != SIG_DFL && g_library_action.sa_handler != SIG_IGN) {
      g_library_action.sa_handler(sig);
    }
    return;
  }
  on_signal(sig);
}

struct sigaction plain_action(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sa;
}
}  // namespace

std::vector<int> exit_request_signals() {
  std::vector<int> out = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                          SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ};
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
  return out;
}

ExitSignalWatcher& ExitSignalWatcher::instance() {
  // Never destroyed: the program ends with _exit while it waits, and a handler may still write at exit.
  static auto* watcher = new ExitSignalWatcher;
  return *watcher;
}

void ExitSignalWatcher::start(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    util::eprint_line("cannot watch for exit signals: pipe failed");
    return;
  }
  // The reading end blocks; only the handler's end must never block.
  ::fcntl(g_signal_pipe[0], F_SETFL, 0);
  try {
    thread_ = std::thread([callback = std::move(callback)] {
      char byte;
      for (;;) {
        ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
        if (n == 1 && byte == kStopByte) return;
        if (n == 1) callback();
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    });
  } catch (const std::system_error&) {
    util::eprint_line("cannot watch for exit signals: no thread");
    return;
  }
  const struct sigaction sa = plain_action(on_signal);
  for (int s : exit_request_signals()) {
    struct sigaction now {};
    if (::sigaction(s, nullptr, &now) != 0 || now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO)) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

void ExitSignalWatcher::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  // The pipe stays: a signal after this is written and never read, as the handlers stay too.
  const char byte = kStopByte;
  while (::write(g_signal_pipe[1], &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  thread_.join();
}

void install_exit_signal_handler(std::function<void()> on_signal) {
  ExitSignalWatcher::instance().start(std::move(on_signal));
}

void lend_exit_signal(int sig, const std::function<void()>& take) {
  struct sigaction now {};
  const bool ours = g_lent_signal == 0 && ::sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
                    now.sa_handler == on_signal;
  if (!ours) {
    take();
    return;
  }
  const struct sigaction fallback = plain_action(SIG_DFL);
  ::sigaction(sig, &fallback, nullptr);
  take();
  struct sigaction library {};
  ::sigaction(sig, nullptr, &library);
  if (!(library.sa_flags & SA_SIGINFO) && library.sa_handler == SIG_DFL) {
    const struct sigaction again = plain_action(on_signal);  // the library took nothing
    ::sigaction(sig, &again, nullptr);
    return;
  }
  g_library_action = library;
  g_lent_signal = sig;
  // The library's mask and flags: its handler runs as it expects.
  struct sigaction shared = library;
  shared.sa_sigaction = on_shared_signal;
  shared.sa_flags |= SA_SIGINFO;
  ::sigaction(sig, &shared, nullptr);
}

void ignore_broken_pipe_signal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace shell
