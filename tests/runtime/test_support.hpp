#pragma once
// Helpers for the runtime tests.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/broadcast.hpp"

// Readable failure messages for receive results (found by gtest through argument-dependent lookup).
namespace runtime {
inline void PrintTo(const RecvError& error, std::ostream* out) {
  switch (error.kind) {
    case RecvError::Kind::Lagged: *out << "Lagged{" << error.missed << "}"; break;
    case RecvError::Kind::Closed: *out << "Closed"; break;
    case RecvError::Kind::Empty: *out << "Empty"; break;
  }
}
template <typename T>
void PrintTo(const std::expected<T, RecvError>& result, std::ostream* out) {
  if (result) {
    *out << ::testing::PrintToString(*result);
  } else {
    PrintTo(result.error(), out);
  }
}
}  // namespace runtime

namespace runtime_test {

// Put one first in a coroutine frame: `drops` goes up when the frame is destroyed (completed or not).
struct Sentinel {
  explicit Sentinel(std::atomic<int>* drops) : drops(drops) {}
  std::atomic<int>* drops;
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  ~Sentinel() { drops->fetch_add(1); }
};

// Sends standard error (fd 2) into a pipe while alive.
class StderrPipe {
 public:
  StderrPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;
  ~StderrPipe() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Everything read until `needle` appeared or `limit` passed.
  std::string read_until(std::string_view needle, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fds_[0], POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

}  // namespace runtime_test
