#include "runtime/failure.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace runtime {

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void write_stderr_line(std::string_view line) noexcept {
  // A fixed buffer: no allocation, so this works even when memory is short. 4095 bytes is below PIPE_BUF, so
  // a pipe reader gets the line whole.
  std::array<char, 4096> buffer;
  const std::size_t length = std::min(line.size(), buffer.size() - 1);
  std::transform(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(length), buffer.begin(),
                 [](char c) { return c == '\n' || c == '\r' ? ' ' : c; });
  buffer[length] = '\n';
  while (::write(STDERR_FILENO, buffer.data(), length + 1) < 0 && errno == EINTR) {
  }
}

}  // namespace runtime
