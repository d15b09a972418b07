/*
 * Writes a reply without caring about errors, then closes gently: close_after_reply may shut the
 * send side, drains incoming bytes through drain under a time limit, and closes whatever happened.
 */
#include "net/reply_io.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <vector>

namespace net {

asio::awaitable<void> write_quietly(asio::ip::tcp::socket& socket, std::string_view bytes) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> write_quietly_within(asio::ip::tcp::socket& socket, std::string_view bytes,
                                           runtime::Duration limit, const runtime::TimeSource& time) {
  co_return co_await runtime::with_timeout(limit, write_quietly(socket, bytes), time);
}

asio::awaitable<void> drain(asio::ip::tcp::socket& socket, const DrainRules& rules) {
  std::vector<char> sink(rules.chunk);
  std::size_t total = 0;
  std::error_code ec;
  // Any error, the end of the stream included, ends the loop; with max_bytes 1000 and chunk 512,
  // two reads total 1024 before it stops.
  while (!ec && total < rules.max_bytes)
    total += co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> close_after_reply(asio::ip::tcp::socket& socket, const DrainRules& rules,
                                        const runtime::TimeSource& time) {
  std::error_code ec;
  if (rules.shutdown_first) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // A failed shutdown skips draining and closes at once.
  if (!ec) (void)co_await runtime::with_timeout(rules.max_time, drain(socket, rules), time);
  socket.close(ec);
}

}  // namespace net
