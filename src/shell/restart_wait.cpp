#include "shell/restart_wait.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace shell {

namespace {
constexpr auto kPredecessorLimit = std::chrono::seconds(30);
}

void wait_for_restarted_predecessor() {
  const char* value = std::getenv(kRestartWaitVariable);
  if (!value) return;
  const std::string text = value;
  ::unsetenv(kRestartWaitVariable);
  if (text != std::to_string(kRestartWaitFd)) return;
  struct stat st {};
  // A pidfd (an anonymous inode) or a pipe; anything else at that number is not ours to wait on.
  if (::fstat(kRestartWaitFd, &st) != 0 || !(S_ISFIFO(st.st_mode) || (st.st_mode & S_IFMT) == 0)) return;
  const auto end = std::chrono::steady_clock::now() + kPredecessorLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{kRestartWaitFd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) break;
  }
  ::close(kRestartWaitFd);
}

}  // namespace shell
