// Listening sockets: the port list and its fallback, the failure each server words, and the socket's flags.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

// Reads the port the socket is bound to in host order, or 0 if getsockname fails.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? ntohs(a.sin_port) : 0;
}

// Blocking loopback connect; an empty descriptor on failure, so callers can assert on it.
util::UniqueFd connect_to(std::uint16_t port) {
  util::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return c;
}

// A loopback port held for the test, found by letting the system choose.
net::BoundFd hold_some_port() {
  // With an empty port list the bind only succeeds through the third field's fallback, which takes
  // whatever port the system chooses.
  auto held = net::bind_listening_fd({asio::ip::address_v4::loopback(), {}, true, true});
  EXPECT_TRUE(held);
  return std::move(*held);
}

TEST(PortRun, StopsAtTheLastPort) {
  struct Case {
    std::uint16_t first;
    std::uint32_t count;
    std::vector<std::uint16_t> ports;
  };
  // port_run lists count ports upward from first and stops after 65535, so 65533 with 11 gives
  // three ports, a count of 0 gives none, and port 0 is listed like any other.
  const Case cases[] = {
      {42880, 3, {42880, 42881, 42882}},
      {65533, 11, {65533, 65534, 65535}},
      {65535, 1, {65535}},
      {14251, 0, {}},
      {0, 2, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(net::port_run(c.first, c.count), c.ports) << c.first << "+" << c.count;
  // Starting at 1, the 70000 asked for are cut to the 65535 ports from 1 to 65535.
  EXPECT_EQ(net::port_run(1, 70000).size(), 65535u);
}

TEST(BindListener, TakesTheFirstFreePortOfTheList) {
  auto taken = hold_some_port();
  auto free_one = hold_some_port();
  const std::uint16_t wanted = free_one.port;
  // Closing the held descriptor frees that port again, so the list holds one busy port and then
  // this free one.
  free_one.fd.reset();
  auto bound = net::bind_listening_fd({asio::ip::address_v4::loopback(), {taken.port, wanted}, true, true});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->port, wanted);
  EXPECT_EQ(local_port(bound->fd.get()), wanted);
}

TEST(BindListener, EveryPortTakenFallsBackOrFailsOnTheLastOne) {
  auto first = hold_some_port();
  auto second = hold_some_port();
  const std::vector<std::uint16_t> ports{first.port, second.port};

  // With the fallback on and both listed ports busy, the bind ends on a port outside the list.
  auto fallback = net::bind_listening_fd({asio::ip::address_v4::loopback(), ports, true, true});
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->port, 0);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), fallback->port), 0);
  EXPECT_EQ(local_port(fallback->fd.get()), fallback->port);

  for (bool reuse_required : {true, false}) {
    // With the fallback off, the failure names the bind step, address in use, and the last port
    // tried.
    auto refused = net::bind_listening_fd({asio::ip::address_v4::loopback(), ports, false, reuse_required});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, net::BindStep::Bind);
    EXPECT_EQ(refused.error().error, std::errc::address_in_use);
    EXPECT_EQ(refused.error().port, second.port);
  }
  // An empty list with no fallback has nothing to try and fails.
  auto nothing = net::bind_listening_fd({asio::ip::address_v4::loopback(), {}, false, true});
  ASSERT_FALSE(nothing);
}

// A listener that closed with connections it had ended itself leaves them in TIME_WAIT on its port; the next
// start must still get that port.
TEST(BindListener, RebindsAPortItsLastRunLeftInTimeWait) {
  std::uint16_t port = 0;
  {
    auto first = hold_some_port();
    port = first.port;
    auto client = connect_to(port);
    ASSERT_TRUE(client);
    pollfd p{first.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    util::UniqueFd served(::accept4(first.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(served);
    served.reset();  // the server closes first: the TIME_WAIT is on its side
    char byte;
    pollfd c{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&c, 1, 10'000), 1);
    // A read of 0 bytes shows the server's close reached the client, so the server's side holds
    // the TIME_WAIT.
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);
  }
  // The fallback is off, so success means the very port from the last run was bound again.
  auto again = net::bind_listening_fd({asio::ip::address_v4::loopback(), {port}, false, true});
  ASSERT_TRUE(again) << again.error().error.message();
  EXPECT_EQ(again->port, port);
}

TEST(BindListener, ListensClosedOnExecAndNonBlocking) {
  asio::io_context io;
  auto bound = net::bind_listener(io, {asio::ip::address_v4::loopback(), {}, true, true});
  ASSERT_TRUE(bound);
  const int fd = bound->acceptor.native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(bound->acceptor.local_endpoint().port(), bound->port);
  EXPECT_TRUE(bound->acceptor.local_endpoint().address().is_loopback());
  // Nothing queued: an accept says so at once instead of blocking.
  std::error_code ec;
  asio::ip::tcp::socket peer(io);
  bound->acceptor.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block);

  auto client = connect_to(bound->port);
  ASSERT_TRUE(client);
  // Waits until the connection is queued, so the second accept cannot meet would_block.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  bound->acceptor.accept(peer, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
