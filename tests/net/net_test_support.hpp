#pragma once
// A loopback TCP connection for the net tests: the client end a plain descriptor the test writes from its
// own thread, the server end an Asio socket on a runtime.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

#include "net/listener.hpp"
#include "runtime/runtime.hpp"
#include "util/unique_fd.hpp"

namespace net_test {

// The tasks of a test on one worker, so that the socket it made on rt.io() is served where it waits.
class OnOneWorker : public testing::Test {
 protected:
  runtime::Runtime rt{[] {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    return o;
  }()};
};

struct Connection {
  util::UniqueFd client;
  std::optional<asio::ip::tcp::socket> server;

  bool send(std::string_view bytes) const {
    return ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The client goes with a reset, as a crashed peer's socket does.
  void reset_client() {
    const linger abort_close{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    client.reset();
  }
};

inline Connection connect_loopback(asio::io_context& io) {
  Connection c;
  auto listener = net::bind_listening_fd({asio::ip::address_v4::loopback(), {}, true, true});
  if (!listener) return c;
  c.client = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.client.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return c;
  pollfd p{listener->fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return c;
  const int fd = ::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return c;
  c.server.emplace(io, asio::ip::tcp::v4(), fd);
  return c;
}

}  // namespace net_test
