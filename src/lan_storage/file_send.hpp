#pragma once
// A file body onto a locker connection: through sendfile(2) in bounded steps, or in 64 KiB reads and writes
// where the kernel cannot send the file itself. Either way the client must take each 64 KiB piece within the
// write limit, counted from the moment the piece before it was taken.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <system_error>

#include "runtime/socket_io.hpp"

namespace app_lib::lan_storage {

inline constexpr std::size_t kSendfileStepBytes = 1 << 20;  // one sendfile call at most
inline constexpr std::size_t kSendYieldBytes = 8 << 20;     // others on the worker get a turn after this much

struct FileSendOptions {
  bool zero_copy = true;
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);
};

// Sends `count` bytes from the descriptor's current position and stops early where the file ends. The error
// is the write's (LanHttpError::write_timed_out for the limit) or the read's.
asio::awaitable<std::error_code> send_file_body(runtime::Stream& socket, int fd, std::uint64_t count,
                                                FileSendOptions options);

}  // namespace app_lib::lan_storage
