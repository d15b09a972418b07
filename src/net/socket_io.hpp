#pragma once
// Connected TCP sockets that are read, written and accepted at once, in the caller's turn, and wait for
// readiness only when the kernel has nothing yet. Asio's own operations complete through the scheduler even
// when the bytes were already there: a short request and its reply would each go round the queue behind
// every other connection, and a reply's end would come late enough for the client to close first (and keep
// the TIME_WAIT on its side). A `Stream` joins the reactor only when it must wait, so a request answered
// from what has arrived costs no registration with epoll either.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <system_error>

namespace net {

class Stream {
 public:
  // Takes `fd`: connected, non-blocking, of `protocol`, to wait (if ever) on `where`.
  Stream(const asio::any_io_executor& where, const asio::ip::tcp& protocol, int fd) noexcept;
  explicit Stream(asio::ip::tcp::socket socket);
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&&) = delete;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  int native_handle() const noexcept { return fd_; }
  // The socket, joined to the reactor on the first call, for waits and asio's own operations; throws
  // std::system_error when it cannot join.
  asio::ip::tcp::socket& socket();

  asio::ip::tcp::endpoint local_endpoint(std::error_code& error) const;
  asio::ip::tcp::endpoint remote_endpoint(std::error_code& error) const;
  // Errors are of no interest.
  void shutdown_send() noexcept;

 private:
  asio::any_io_executor where_;
  asio::ip::tcp protocol_;
  int fd_ = -1;  // the socket's once it has joined
  std::optional<asio::ip::tcp::socket> socket_;
};

// What the kernel holds already, without waiting: std::errc::operation_would_block when it holds nothing.
std::error_code read_some_ready(Stream& stream, asio::mutable_buffer buffer, std::size_t& read);
// Some bytes into `buffer`, at least one: 0 means the peer ended its stream. Errors are system errors, or
// asio's operation_aborted when the socket's waits were cancelled.
asio::awaitable<std::error_code> read_some_now(Stream& stream, asio::mutable_buffer buffer, std::size_t& read);
// Some bytes of `bytes` written, at least one; never raises SIGPIPE.
asio::awaitable<std::error_code> write_some_now(Stream& stream, asio::const_buffer bytes, std::size_t& written);

// One connection already queued on the listener (of `protocol`), non-blocking and closed on exec, to wait on
// `where`; nullopt when none is queued (`error` empty) or the accept failed (`error` set).
std::optional<Stream> accept_queued(asio::ip::tcp::acceptor& listener, const asio::ip::tcp& protocol,
                                    const asio::any_io_executor& where, std::error_code& error);

}  // namespace net
