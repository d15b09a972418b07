#include "util/diag.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace util {

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // someone made the descriptor non-blocking
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // nobody left to tell
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Pipes keep only writes of up to PIPE_BUF bytes whole, so longer lines need a writer of their own.
std::mutex& writer_lock(int fd) {
  static std::mutex out, err, other;
  return fd == STDOUT_FILENO ? out : fd == STDERR_FILENO ? err : other;
}
}  // namespace

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(writer_lock(fd));
  write_all(fd, buf);
}

void print_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void eprint_line(std::string_view line) { write_line(STDERR_FILENO, line); }

void flush_std_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

void fatal(std::string_view message) {
  flush_std_streams();
  eprint_line(message);
  ::_exit(kFatalExitCode);
}

}  // namespace util
