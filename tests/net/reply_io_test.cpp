// Closing after a reply: the peer gets the whole reply and an orderly end, not a reset, however much of its
// request was still unread; and the drain keeps to its bounds of bytes and time.
#include "net/reply_io.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "net_test_support.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;

class ReplyIo : public net_test::OnOneWorker {};

// Everything the client can read until the server's end; false with a reset (or nothing within 10 s).
bool read_to_end(int fd, std::string& got) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_F(ReplyIo, UnreadRequestBytesDoNotCostThePeerTheReply) {
  for (bool shutdown_first : {true, false}) {
    auto connection = net_test::connect_loopback(rt.io());
    ASSERT_TRUE(connection.server);
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n" + std::string(32 * 1024, 'x')));
    ::shutdown(connection.client.get(), SHUT_WR);
    const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    runtime::block_on(rt, [](asio::ip::tcp::socket& s, const std::string& r, bool first) -> asio::awaitable<void> {
      co_await net::write_quietly(s, r);
      co_await net::close_after_reply(s, {first, 1 << 20, 4096, 5s});
    }(*connection.server, reply, shutdown_first));
    EXPECT_FALSE(connection.server->is_open());
    std::string got;
    EXPECT_TRUE(read_to_end(connection.client.get(), got)) << shutdown_first;
    EXPECT_EQ(got, reply);
  }
}

// A peer that never stops sending, or never ends its side, holds the close no longer than the bounds.
TEST_F(ReplyIo, TheDrainEndsAtItsBytesOrItsTime) {
  {
    auto connection = net_test::connect_loopback(rt.io());
    ASSERT_TRUE(connection.server);
    ASSERT_TRUE(connection.send(std::string(64 * 1024, 'x')));  // more than the drain takes; the peer stays open
    runtime::block_on(rt, net::drain(*connection.server, {true, 8 * 1024, 1024, 1h}));
    // The rest is still there, byte for byte (what the drain took too much would never come).
    std::size_t left = 0;
    char buffer[4096];
    pollfd p{connection.server->native_handle(), POLLIN, 0};
    while (left < 56u * 1024 && ::poll(&p, 1, 10'000) == 1) {
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      left += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(left, 56u * 1024);
  }
  {
    auto connection = net_test::connect_loopback(rt.io());
    ASSERT_TRUE(connection.server);
    // Silent and open: only the time ends it.
    runtime::block_on(rt, net::close_after_reply(*connection.server, {true, 1 << 20, 4096, 20ms}));
    EXPECT_FALSE(connection.server->is_open());
    std::string got;
    EXPECT_TRUE(read_to_end(connection.client.get(), got));
    EXPECT_EQ(got, "");
  }
}

TEST_F(ReplyIo, AWriteToAGonePeerIsQuiet) {
  auto connection = net_test::connect_loopback(rt.io());
  ASSERT_TRUE(connection.server);
  connection.reset_client();
  const std::string big(4 << 20, 'r');
  EXPECT_TRUE(runtime::block_on(rt, net::write_quietly_within(*connection.server, big, 10s)));
  // Nobody reads: the send buffer fills and the time runs out.
  auto silent = net_test::connect_loopback(rt.io());
  ASSERT_TRUE(silent.server);
  const std::string huge(32 << 20, 'r');
  EXPECT_FALSE(runtime::block_on(rt, net::write_quietly_within(*silent.server, huge, 20ms)));
}

}  // namespace
