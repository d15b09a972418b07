// The reply texts and the time limit on writes, on a socket pair of our own.
#include "lan_storage/server/http_reply.hpp"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>

#include "lan_storage/http_request.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Replies, BodiesAndPhrases) {
  EXPECT_EQ(error_body("say \"hi\"\n"), R"({"error":"say \"hi\"\n"})");
  EXPECT_EQ(auth_required_body(true), R"({"error":"Authentication required. Please pair with this device." })");
  EXPECT_EQ(auth_required_body(false).size() + 1, auth_required_body(true).size());
  EXPECT_EQ(reason_phrase(416), "Range Not Satisfiable");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(json_response_bytes(201, "Created", "{}", "http://x"),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Access-Control-Allow-Origin: http://x\r\nConnection: close\r\n\r\n{}");
}

// A peer that never reads: a write far larger than the socket buffers cannot finish. `stuck` is set before it.
asio::awaitable<std::pair<std::error_code, std::error_code>> write_to_a_sleeping_peer(std::atomic<bool>& stuck) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  net::Stream server(co_await acceptor.async_accept(asio::use_awaitable));
  const std::string small = "fits in the buffers";
  const std::error_code fits = co_await write_within(server, small, 10s);
  const std::string huge(64 << 20, 'x');
  stuck = true;
  const std::error_code timed_out = co_await write_within(server, huge, 200ms);
  co_return std::pair{fits, timed_out};
}

TEST(Replies, AWriteThatCannotFinishInTimeFailsWithTheTimeOut) {
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .time = time});
  std::atomic<bool> writing{false};
  auto written = runtime::spawn_future(rt, write_to_a_sleeping_peer(writing));
  // The first write's limit has gone with it: what is armed is the stuck write's, from time 0.
  ASSERT_TRUE(testsupport::wait_until([&] { return writing && time->armed() == 1; }));
  time->advance(199ms);
  EXPECT_EQ(time->armed(), 1u) << "ended before its limit";
  time->advance(1ms);
  ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
  const auto [fits, stuck] = written.get();
  EXPECT_FALSE(fits) << fits.message();
  EXPECT_EQ(stuck, make_error_code(LanHttpError::write_timed_out));
  EXPECT_EQ(stuck.message(), "Stream write timed out");
}

}  // namespace
