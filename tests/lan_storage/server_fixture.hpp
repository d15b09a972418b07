#pragma once
// A locker server on a port the system chooses, with a hand-driven clock and notifier, for the tests that
// talk to it over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lan_storage/server/server.hpp"
#include "locker_support.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"
#include "support/raw_http.hpp"

namespace lantest {

using testsupport::RawClient;

// Seconds since 1970; clock_ starts at kNow * 1000 ms, so a default grant expires 100 s after the
// clock's starting time.
inline constexpr std::uint64_t kNow = 1'700'000'000;

// Builds the exact reply text a test expects; a body of "{}" gives "Content-Length: 2", and the
// origin is echoed into the CORS header.
inline std::string json_reply(std::string_view status_line, std::string_view origin, std::string_view body) {
  return std::string(status_line) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nAccess-Control-Allow-Origin: " + std::string(origin) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

class ServerTest : public testing::Test {
 protected:
  ServerTest() = default;
  explicit ServerTest(runtime::RuntimeOptions options) : rt_(options) {}

  // A fatal assertion here returns only from start, not from the test, and port_ then stays 0.
  void start(LanServerSettings settings = {}) {
    // Port 0 lets the system pick a free port, so tests can run side by side.
    settings.default_port = 0;
    state_ = std::make_unique<LanLockerState>(
        LanLockerOptions{.clock = clock_, .notifier_schedule = ticks_.factory(), .server = std::move(settings)});
    log_.install(*state_);
    // block_on waits until the server has started, and info carries the port it actually bound.
    auto info = runtime::block_on(rt_, run_lan_server(*state_, std::nullopt));
    ASSERT_TRUE(info) << info.error();
    port_ = info->port;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  std::string send(std::string_view request) { return testsupport::http_exchange(port_, request); }
  // Each header in headers must end in "\r\n", because the blank line that ends the request
  // follows directly.
  std::string get(std::string_view target, std::string_view headers = "") {
    return send("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n" + std::string(headers) + "\r\n");
  }
  // Goes through RawClient rather than http_exchange so the caller can pass source; a failed send
  // is only an EXPECT, so the read still runs.
  std::string post(std::string_view target, std::string_view body, const std::string& source = "") {
    const std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + host() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + std::string(body);
    RawClient client(port_, "127.0.0.1", source);
    EXPECT_TRUE(client.send(request));
    return client.read_all();
  }
  // A token this device issued, valid until `expires`.
  std::string grant(std::uint64_t expires = kNow + 100) {
    // The counter keeps tokens distinct within one test: the first call gives "vorna_tok_1", the
    // second "vorna_tok_2".
    const std::string token = "vorna_tok_" + std::to_string(++grants_);
    (*state_->authorizedPeers->write())
        ->emplace(token,
                  lantest::issued(AuthorizedPeer{.token = token, .peerId = "peer", .expiresAt = expires}, *clock_));
    return token;
  }
  ServerInfo info() { return lan_get_server_info(*state_).value(); }
  std::size_t open_connections() { return state_->server_env()->connections->open(); }

  std::shared_ptr<testsupport::ManualTimeSource> clock_ =
      std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(kNow * 1000));
  lantest::ManualTicks ticks_;
  lantest::EventLog log_;
  std::unique_ptr<LanLockerState> state_;
  std::uint16_t port_ = 0;
  int grants_ = 0;
  testsupport::TempDir tmp_;
  // Declared last, so it is destroyed first: the runtime's threads stop before state_ and the
  // clock go away.
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
};

// The server's runtime on a clock the test moves (or holds still: then no limit of the server can end anything).
class ServerOnAManualClock : public ServerTest {
 protected:
  // Delegates so that one time source reaches both the runtime options and time_. The base class
  // is built before any member, so the source must arrive as a constructor argument.
  ServerOnAManualClock() : ServerOnAManualClock(std::make_shared<testsupport::ManualTimeSource>()) {}
  const std::shared_ptr<testsupport::ManualTimeSource> time_;

 private:
  explicit ServerOnAManualClock(std::shared_ptr<testsupport::ManualTimeSource> time)
      : ServerTest(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4, .time = time}),
        time_(std::move(time)) {}
};

}  // namespace lantest
