/*
 * Performs socket reads, writes and accepts directly with non-blocking system calls, and falls
 * back to an asio readiness wait only when the kernel reports that the call would block. A Stream
 * owns a raw descriptor until its first wait. At that wait, socket() hands the descriptor to an
 * asio socket, which owns it from then on. The plain calls and the waits keep using the same
 * descriptor number throughout.
 */
#include "net/socket_io.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>

namespace net {
namespace {

using asio::ip::tcp;

// EAGAIN and EWOULDBLOCK may be equal or distinct depending on the platform, so both are checked.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// as_tuple hands back the wait's error code instead of throwing, so a cancelled wait returns
// operation_aborted as a value.
asio::awaitable<std::error_code> wait_for(Stream& stream, tcp::socket::wait_type what) {
  auto [ec] = co_await stream.socket().async_wait(what, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <class Lookup>
tcp::endpoint endpoint_of(int fd, Lookup lookup, std::error_code& error) {
  tcp::endpoint endpoint;
  // The kernel is offered the endpoint's full capacity and writes back the length it filled, which
  // then sizes the endpoint; errno is read straight after the failing call.
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (lookup(fd, endpoint.data(), &length) != 0) {
    error = std::error_code(errno, std::system_category());
    return {};
  }
  endpoint.resize(length);
  error.clear();
  return endpoint;
}

}  // namespace

Stream::Stream(const asio::any_io_executor& where, const tcp& protocol, int fd) noexcept
    : where_(where), protocol_(protocol), fd_(fd) {}

Stream::Stream(tcp::socket socket)
    : where_(socket.get_executor()), protocol_(tcp::v4()), fd_(socket.native_handle()), socket_(std::move(socket)) {}

// Leaves other with descriptor -1 and no socket, so its destructor closes nothing.
Stream::Stream(Stream&& other) noexcept
    : where_(other.where_),
      protocol_(other.protocol_),
      fd_(std::exchange(other.fd_, -1)),
      socket_(std::move(other.socket_)) {
  other.socket_.reset();
}

// Once joined, the asio socket owns the descriptor and closes it in its own destructor, so only a
// never-joined descriptor is closed here.
Stream::~Stream() {
  if (!socket_ && fd_ >= 0) ::close(fd_);
}

// Joins once; every later call returns the same socket.
tcp::socket& Stream::socket() {
  if (!socket_) {
    tcp::socket joined(where_);
    asio::error_code ec;
    if (joined.assign(protocol_, fd_, ec); ec) throw std::system_error(ec, "socket cannot wait");
    socket_.emplace(std::move(joined));
  }
  return *socket_;
}

tcp::endpoint Stream::local_endpoint(std::error_code& error) const {
  return endpoint_of(native_handle(), ::getsockname, error);
}

tcp::endpoint Stream::remote_endpoint(std::error_code& error) const {
  return endpoint_of(native_handle(), ::getpeername, error);
}

void Stream::shutdown_send() noexcept { (void)::shutdown(native_handle(), SHUT_WR); }

std::error_code read_some_ready(Stream& stream, asio::mutable_buffer buffer, std::size_t& read) {
  read = 0;
  for (;;) {
    // MSG_DONTWAIT keeps this one call from blocking whatever the descriptor's mode; a return of 0
    // means the peer ended its stream and comes back with no error.
    const ssize_t n = ::recv(stream.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      read = static_cast<std::size_t>(n);
      return {};
    }
    if (errno == EINTR) continue;
    if (would_block(errno)) return std::make_error_code(std::errc::operation_would_block);
    return {errno, std::system_category()};
  }
}

asio::awaitable<std::error_code> read_some_now(Stream& stream, asio::mutable_buffer buffer, std::size_t& read) {
  for (;;) {
    const std::error_code ec = read_some_ready(stream, buffer, read);
    // Anything but would-block, success included, ends the loop; after a readiness wait the read
    // is tried again, since the wait itself delivers no bytes.
    if (ec != std::errc::operation_would_block) co_return ec;
    if (auto waited = co_await wait_for(stream, tcp::socket::wait_read)) co_return waited;
  }
}

asio::awaitable<std::error_code> write_some_now(Stream& stream, asio::const_buffer bytes, std::size_t& written) {
  written = 0;
  for (;;) {
    const ssize_t n = ::send(stream.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // An empty buffer counts as written with 0; a zero return for a non-empty buffer is reported
    // as EPIPE, since errno is not set for it.
    if (n > 0 || (n == 0 && bytes.size() == 0)) {
      written = static_cast<std::size_t>(n);
      co_return std::error_code();
    }
    const int error = n == 0 ? EPIPE : errno;
    if (error == EINTR) continue;
    if (!would_block(error)) co_return std::error_code(error, std::system_category());
    if (auto ec = co_await wait_for(stream, tcp::socket::wait_write)) co_return ec;
  }
}

std::optional<Stream> accept_queued(tcp::acceptor& listener, const tcp& protocol, const asio::any_io_executor& where,
                                    std::error_code& error) {
  error.clear();
  int fd;
  do {
    // The accepted descriptor is made non-blocking and close-on-exec in the same call; an
    // interrupted accept is retried.
    fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Stream(where, protocol, fd);
  // A connection that went again before it was taken is no failure of the listener.
  if (!would_block(errno) && errno != ECONNABORTED) error = std::error_code(errno, std::system_category());
  return std::nullopt;
}

}  // namespace net
