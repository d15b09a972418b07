#pragma once
// Writing a reply and closing after it. A server that has answered has nothing more to learn from the peer:
// a failed write ends the connection the same way a finished one does. Closing while request bytes are
// still unread makes the kernel send a reset, which can cost the peer the end of the reply, so what comes in
// meanwhile is read and dropped first, within a bound of bytes and time.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <string_view>

#include "runtime/time_source.hpp"
#include "runtime/timing.hpp"

namespace net {

// Writes all of `bytes`; a failure is of no interest.
asio::awaitable<void> write_quietly(asio::ip::tcp::socket& socket, std::string_view bytes);
// The same within `limit` on `time`; false when the time ran out first.
asio::awaitable<bool> write_quietly_within(asio::ip::tcp::socket& socket, std::string_view bytes,
                                           runtime::Duration limit,
                                           const runtime::TimeSource& time = runtime::current_time());

struct DrainRules {
  bool shutdown_first;    // end our side first, so the peer learns the reply is whole
  std::size_t max_bytes;  // read and dropped at most (the last read may pass it)
  std::size_t chunk;      // bytes per read
  runtime::Duration max_time;
};

// Reads and drops what the peer sends until it ends its side, a read fails, or max_bytes are read.
asio::awaitable<void> drain(asio::ip::tcp::socket& socket, const DrainRules& rules);
// Shuts our side (when the rules say so and it can be), drains within max_time on `time`, and closes the socket.
asio::awaitable<void> close_after_reply(asio::ip::tcp::socket& socket, const DrainRules& rules,
                                        const runtime::TimeSource& time = runtime::current_time());

}  // namespace net
