// A socket deadline on a clock the test moves: it cancels the socket's waits at its limit and not a moment
// before, a limit moved later holds the wait until the new one, and one that is dropped leaves the socket alone.
#include "net/socket_deadline.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "net_test_support.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace std::chrono_literals;

struct Ended {
  std::error_code error;
  bool expired = false;
};

// Reads under a deadline of `limit` on `time`: `first` bytes, then moves the limit to `extended` past the
// source's now (when given) and says so in `moved`, then the read that only the deadline can end.
asio::awaitable<Ended> read_under_deadline(asio::ip::tcp::socket& s, std::chrono::milliseconds limit, std::size_t first,
                                           std::chrono::milliseconds extended, const runtime::TimeSource& time,
                                           std::atomic<bool>& moved) {
  net::SocketDeadline deadline(s, co_await asio::this_coro::executor, limit, time);
  std::string buffer(64, '\0');
  for (std::size_t got = 0; got < first;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer.data(), first - got),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Ended{ec, deadline.expired()};
    got += n;
  }
  if (extended > 0ms) deadline.extend_to(deadline.time().steady_now() + extended);
  moved = true;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  co_return Ended{ec, deadline.expired()};
}

class SocketDeadlineTest : public net_test::OnOneWorker {
 protected:
  std::future<Ended> reading(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit, std::size_t first = 0,
                             std::chrono::milliseconds extended = 0ms) {
    return runtime::spawn_future(rt, read_under_deadline(socket, limit, first, extended, time_, moved_));
  }

  // Moves the clock to 1 ms before `end` (from time 0), where the read still waits and its deadline is still
  // armed, then onto it, where the deadline has cancelled the read.
  void expect_cancelled_at(std::future<Ended>& read, std::chrono::milliseconds end) {
    time_.advance(end - 1ms - time_.steady_now().time_since_epoch());
    EXPECT_EQ(time_.armed(), 1u) << "struck before its limit";  // one that struck would have left the source
    EXPECT_NE(read.wait_for(0s), std::future_status::ready);
    time_.advance(1ms);
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    const Ended ended = read.get();
    EXPECT_EQ(ended.error, asio::error::operation_aborted);
    EXPECT_TRUE(ended.expired);
  }

  testsupport::ManualTimeSource time_;
  std::atomic<bool> moved_{false};
};

TEST_F(SocketDeadlineTest, CancelsTheSocketsWaitAtItsLimitAndNotBefore) {
  auto connection = net_test::connect_loopback(rt.io());
  ASSERT_TRUE(connection.server);
  auto read = reading(*connection.server, 1000ms);
  ASSERT_TRUE(time_.wait_armed(1));
  ASSERT_TRUE(testsupport::wait_until([&] { return moved_.load(); }));
  expect_cancelled_at(read, 1000ms);
}

TEST_F(SocketDeadlineTest, ALimitMovedLaterHoldsTheWaitUntilTheNewOne) {
  auto connection = net_test::connect_loopback(rt.io());
  ASSERT_TRUE(connection.server);
  ASSERT_TRUE(connection.send("ab"));
  // Moved at time 0 to 2.5 s: the timer strikes at 1 s, finds the limit later, and waits again.
  auto read = reading(*connection.server, 1000ms, 2, 2500ms);
  ASSERT_TRUE(testsupport::wait_until([&] { return moved_.load(); }));
  time_.advance(1000ms);
  ASSERT_TRUE(time_.wait_armed(1));
  expect_cancelled_at(read, 2500ms);
}

TEST_F(SocketDeadlineTest, ADroppedDeadlineLeavesTheSocketAlone) {
  auto connection = net_test::connect_loopback(rt.io());
  ASSERT_TRUE(connection.server);
  asio::ip::tcp::socket& socket = *connection.server;
  runtime::block_on(rt, [](asio::ip::tcp::socket& s, const runtime::TimeSource& time) -> asio::awaitable<void> {
    net::SocketDeadline deadline(s, co_await asio::this_coro::executor, 1000ms, time);
  }(socket, time_));
  EXPECT_EQ(time_.armed(), 0u);
  time_.advance(5s);
  // A read after its time is not cancelled: it takes what the peer sends.
  auto reading = runtime::spawn_future(rt, [](asio::ip::tcp::socket& s) -> asio::awaitable<std::string> {
    std::string buffer(8, '\0');
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec ? ec.message() : buffer.substr(0, n);
  }(socket));
  ASSERT_TRUE(connection.send("late"));
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get(), "late");
}

}  // namespace
