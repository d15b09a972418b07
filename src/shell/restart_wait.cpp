#include "shell/restart_wait.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace shell {

namespace {
// The clock is read again after each slice, so a clock that is not the real one is followed too.
constexpr std::chrono::milliseconds kSlice{100};
}  // namespace

void wait_for_restarted_predecessor() {
  const char* value = std::getenv(kRestartWaitVariable);
  if (!value) return;
  const std::string text = value;
  ::unsetenv(kRestartWaitVariable);
  if (text != std::to_string(kRestartWaitFd)) return;
  struct stat st {};
  // A pidfd (an anonymous inode) or a pipe; anything else at that number is not ours to wait on.
  if (::fstat(kRestartWaitFd, &st) != 0 || !(S_ISFIFO(st.st_mode) || (st.st_mode & S_IFMT) == 0)) return;
  wait_for_predecessor(kRestartWaitFd);
  ::close(kRestartWaitFd);
}

void wait_for_predecessor(int fd, const util::Clock& clock, std::chrono::milliseconds limit) {
  const auto end = clock.steady_now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock.steady_now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))) break;
  }
}

}  // namespace shell
