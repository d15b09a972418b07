#pragma once
// sendfile(2) and splice(2) into a socket whose peer has gone raise SIGPIPE, which ends the process, and
// neither takes MSG_NOSIGNAL. While a guard lives, SIGPIPE is blocked in the calling thread; one raised
// meanwhile by that thread's own writes is taken off before the old mask comes back, so the write only
// fails with EPIPE. Keep a guard to a stretch without suspension: a task may resume on another thread.
// A thread that blocks SIGPIPE for good (block_sigpipe_in_this_thread: the task runtime's workers) needs no
// guard, and its guards cost nothing: four system calls around every splice were a tenth of a relay's time.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace util {

namespace detail {
inline thread_local bool sigpipe_blocked_for_good = false;
}  // namespace detail

// Blocks SIGPIPE in the calling thread for the rest of its life: one its own writes raise stays pending, never
// delivered (children are started with an empty mask of their own).
inline void block_sigpipe_in_this_thread() {
  sigset_t pipe;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0) detail::sigpipe_blocked_for_good = true;
}

class SigpipeGuard {
 public:
  SigpipeGuard() {
    if (detail::sigpipe_blocked_for_good) return;
    active_ = true;
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!active_) return;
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
  bool active_ = false;
};

}  // namespace util
