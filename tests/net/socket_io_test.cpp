/*
 * These tests exercise `net::accept_queued`, `net::Stream` and its read and write helpers over
 * real loopback TCP. `Pair` builds an io_context, a listener on a kernel-chosen loopback port and
 * a connected client. Its `accept` takes the queued connection as a `Stream`, and `client_reads`
 * reports what reaches the client. The first tests use the immediate calls: `accept_queued` and
 * `read_some_ready` report an empty queue or no data without blocking. The later tests build a
 * `Stream` on a duplicated descriptor bound to a one-worker `Runtime`, then await reads and writes
 * on it, including writes after the client has reset.
 */
#include "net/socket_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Members are built in declaration order, so `context` exists before the listener and client that
// use it.
struct Pair {
  asio::io_context context;
  tcp::acceptor listener{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{context};

  // The connect completes against the listen backlog, before any accept is made.
  Pair() { client.connect(listener.local_endpoint()); }

  net::Stream accept() {
    // An empty queue returns nothing with no error, so `accept` retries every 2 ms for about 1 s.
    // A real error throws at once.
    for (int tries = 0; tries < 500; ++tries) {
      std::error_code error;
      if (auto stream = net::accept_queued(listener, tcp::v4(), context.get_executor(), error))
        return std::move(*stream);
      if (error) throw std::system_error(error);
      std::this_thread::sleep_for(2ms);
    }
    throw std::runtime_error("nothing was queued");
  }

  // What the client receives until the stream ends or nothing comes for a while.
  std::string client_reads() {
    std::string out;
    char buffer[256];
    for (;;) {
      pollfd p{client.native_handle(), POLLIN, 0};
      // Two seconds with no data appends `<silent>`, so a test can tell a stalled stream from one
      // that ended. A recv result of 0 or an error returns just the bytes read.
      if (::poll(&p, 1, 2000) <= 0) return out + "<silent>";
      const ssize_t n = ::recv(client.native_handle(), buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

// This checks the no-error answer for an empty queue, the non-blocking and close-on-exec flags of
// a taken descriptor, and that its endpoints mirror the client's.
TEST(AcceptQueued, AnEmptyQueueIsNoErrorAndATakenConnectionIsNonBlockingAndClosedOnExec) {
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.non_blocking(true);
  std::error_code error;
  EXPECT_FALSE(net::accept_queued(listener, tcp::v4(), context.get_executor(), error));
  EXPECT_FALSE(error) << error.message();

  Pair pair;
  net::Stream stream = pair.accept();
  const int fd = stream.native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  std::error_code ec;
  EXPECT_EQ(stream.remote_endpoint(ec), pair.client.local_endpoint());
  EXPECT_FALSE(ec);
  EXPECT_EQ(stream.local_endpoint(ec), pair.listener.local_endpoint());
}

TEST(Stream, AnswersWhatHasArrivedWithoutWaitingAndClosesWhenDropped) {
  Pair pair;
  net::Stream stream = pair.accept();
  char buffer[64];
  // `n` starts at 99, so the check that it is 0 shows that a would-block answer also clears the
  // count.
  std::size_t n = 99;
  EXPECT_EQ(net::read_some_ready(stream, asio::buffer(buffer), n), std::errc::operation_would_block);
  EXPECT_EQ(n, 0u);
  asio::write(pair.client, asio::buffer(std::string_view("ping")));
  std::error_code ec;
  // The loop retries while `read_some_ready` returns an error (would-block until "ping" lands),
  // for up to 500 tries of 2 ms each.
  for (int tries = 0; tries < 500 && (ec = net::read_some_ready(stream, asio::buffer(buffer), n)); ++tries)
    std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buffer, n), "ping");
  {
    // Leaving this block destroys `moved`, which closes the descriptor. `client_reads` then sees
    // "pong" followed by the end of the stream, with no `<silent>` marker.
    net::Stream moved(std::move(stream));  // the descriptor goes with the move, closed once
    ::send(moved.native_handle(), "pong", 4, MSG_NOSIGNAL);
  }
  EXPECT_EQ(pair.client_reads(), "pong");
}

// `read_some_now` suspends until bytes arrive, and the bytes are then echoed back prefixed with
// "got ". A failure comes back as text naming the failed step, so the test's string comparison
// shows which step broke.
asio::awaitable<std::string> wait_then_answer(net::Stream& stream) {
  char buffer[64];
  std::size_t n = 0;
  if (auto ec = co_await net::read_some_now(stream, asio::buffer(buffer), n)) co_return "read: " + ec.message();
  std::size_t written = 0;
  const std::string reply = "got " + std::string(buffer, n);
  if (auto ec = co_await net::write_some_now(stream, asio::buffer(reply), written)) co_return "write: " + ec.message();
  co_return std::string(buffer, n);
}

TEST(Stream, WaitsOnTheRuntimeForBytesThatComeLater) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
  Pair pair;
  net::Stream stream = pair.accept();
  // The `dup` gives `on_runtime` its own descriptor on the runtime's executor, and `stream` keeps
  // the original on `Pair`'s context.
  net::Stream on_runtime(rt.io().get_executor(), tcp::v4(), ::dup(stream.native_handle()));
  // The 100 ms delay makes sure the read finds nothing ready and has to wait on the runtime.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    asio::write(pair.client, asio::buffer(std::string_view("late")));
  });
  EXPECT_EQ(runtime::block_on(rt, wait_then_answer(on_runtime)), "late");
  late.join();
  std::string reply(8, '\0');
  // The answer "got late" is exactly 8 bytes, the size of `reply`.
  EXPECT_EQ(asio::read(pair.client, asio::buffer(reply)), 8u);
  EXPECT_EQ(reply, "got late");
}

// This writes up to 1000 chunks of 64 KiB and returns the first error, or an empty code if every
// write succeeds.
asio::awaitable<std::error_code> write_until_refused(net::Stream& stream) {
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 1000; ++i) {
    std::size_t written = 0;
    if (auto ec = co_await net::write_some_now(stream, asio::buffer(chunk), written)) co_return ec;
  }
  co_return std::error_code();
}

TEST(Stream, AWriteToAPeerThatHasGoneFailsWithoutASignal) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
  Pair pair;
  net::Stream accepted = pair.accept();
  net::Stream stream(rt.io().get_executor(), tcp::v4(), ::dup(accepted.native_handle()));
  // `SO_LINGER` with a zero timeout makes `close` send a reset instead of an orderly end, so later
  // server writes fail.
  linger reset{1, 0};
  ::setsockopt(pair.client.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  pair.client.close();  // a reset: the next writes fail
  const std::error_code ec = runtime::block_on(rt, write_until_refused(stream));
  // Either error may appear, depending on when the reset is seen. The process reaching this check
  // shows that no signal ended it.
  EXPECT_TRUE(ec == std::errc::broken_pipe || ec == std::errc::connection_reset) << ec.message();
}

}  // namespace
