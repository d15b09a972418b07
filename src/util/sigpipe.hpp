#pragma once
// sendfile(2) and splice(2) into a socket whose peer has gone raise SIGPIPE, which ends the process, and
// neither takes MSG_NOSIGNAL. While a guard lives, SIGPIPE is blocked in the calling thread; one raised
// meanwhile by that thread's own writes is taken off before the old mask comes back, so the write only
// fails with EPIPE. Keep a guard to a stretch without suspension: a task may resume on another thread.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace util {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    const int saved = errno;
    sigset_t pending;
    if (!was_pending_ && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace util
