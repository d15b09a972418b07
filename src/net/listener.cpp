/*
 * Opens an IPv4 listening socket on the first port in a spec's list that binds, or else on a port
 * the system picks. bind_one runs the steps in order and reports the first one that failed, with
 * errno and the port. bind_listening_fd keeps the last failure, and bind_listener hands the
 * descriptor to an Asio acceptor.
 */
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace net {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<BoundFd, BindFailure> bind_one(const ListenerSpec& spec, std::uint16_t port) {
  const auto failed = [port](BindStep step) { return std::unexpected(BindFailure{step, last_error(), port}); };
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(BindStep::Open);
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 && spec.reuse_address_required)
    return failed(BindStep::ReuseAddress);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(spec.address.to_uint());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(BindStep::Bind);
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed(BindStep::Listen);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return failed(BindStep::NonBlocking);
  socklen_t length = sizeof address;
  std::uint16_t bound = port;
  // For port 0 the kernel picks the port, so it is read back; if getsockname fails, the port that
  // was asked for is reported.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) bound = ntohs(address.sin_port);
  return BoundFd{std::move(fd), bound};
}

}  // namespace

std::vector<std::uint16_t> port_run(std::uint16_t first, std::uint32_t count) {
  std::vector<std::uint16_t> ports;
  // The sum is taken in 32 bits and capped at 65536, so first 65530 with count 10 gives six ports,
  // 65530 to 65535.
  const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{first} + count, 65536);
  for (std::uint32_t p = first; p < end; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

std::expected<BoundFd, BindFailure> bind_listening_fd(const ListenerSpec& spec) {
  // This failure, Bind on port 0 with no error, is returned for an empty list with the fallback
  // off.
  std::expected<BoundFd, BindFailure> last = std::unexpected(BindFailure{BindStep::Bind, {}, 0});
  for (std::uint16_t port : spec.ports)
    if ((last = bind_one(spec, port))) return last;
  if (spec.any_port_fallback) last = bind_one(spec, 0);
  return last;
}

std::expected<BoundListener, BindFailure> bind_listener(asio::io_context& context, const ListenerSpec& spec) {
  auto bound = bind_listening_fd(spec);
  if (!bound) return std::unexpected(bound.error());
  asio::ip::tcp::acceptor acceptor(context);
  std::error_code ec;
  acceptor.assign(asio::ip::tcp::v4(), bound->fd.get(), ec);
  if (ec) return std::unexpected(BindFailure{BindStep::Open, ec, bound->port});
  (void)bound->fd.release();
  // Asio's own view of the descriptor, so that its calls on it never block either.
  if (acceptor.non_blocking(true, ec); ec) return std::unexpected(BindFailure{BindStep::NonBlocking, ec, bound->port});
  return BoundListener{std::move(acceptor), bound->port};
}

}  // namespace net
