#include "util/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

namespace util {

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody left to tell
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  write_all(fd, buf);
}
}  // namespace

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
