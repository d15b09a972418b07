// Starts without a port: 42880, else the next free one of the ten above it, else one the system chooses. These
// bind the fixed ports, so CTest runs them one at a time (RESOURCE_LOCK lan_port_42880).
#include <gtest/gtest.h>

#include <list>

#include "../locker_support.hpp"
#include "lan_storage/server/server.hpp"
#include "runtime/runtime.hpp"
#include "support/fixed_ports.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace app_lib::lan_storage;

// Holds a port the way another program would: a listener on every interface.
class Squatter {
 public:
  explicit Squatter(std::uint16_t port) : acceptor_(io_) {
    asio::error_code ec;
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::any(), port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(1, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool ok_ = false;
};

class LanServerDefaultPort : public testing::Test {
 protected:
  void SetUp() override { SKIP_WHEN_PORTS_TAKEN(testsupport::taken_port(candidate_ports(kDefaultLanPort))); }
  // The loop closes its listener soon after the stop signal; the next test wants the ports back.
  void TearDown() override {
    if (IsSkipped()) return;  // the ports were taken before we started: not ours to wait for
    lan_stop_server(state_);
    for (std::uint16_t p : candidate_ports(kDefaultLanPort))
      EXPECT_TRUE(testsupport::wait_until([p] { return testsupport::port_is_free(p); })) << p;
  }
  ServerInfo start() {
    auto info = runtime::block_on(rt_, run_lan_server(state_, std::nullopt));
    EXPECT_TRUE(info) << info.error();
    return info.value_or(ServerInfo{});
  }

  lantest::ManualTicks ticks_;
  LanLockerState state_{LanLockerOptions{.notifier_schedule = ticks_.factory()}};
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(LanServerDefaultPort, Binds42880WhenItIsFree) {
  const ServerInfo info = start();
  EXPECT_TRUE(info.isRunning);
  EXPECT_EQ(info.port, 42880);
  EXPECT_EQ(info.boundAddress, "0.0.0.0");
  EXPECT_TRUE(testsupport::http_exchange(42880, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK"));
}

TEST_F(LanServerDefaultPort, TakesTheNextFreeCandidate) {
  Squatter taken(42880);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(start().port, 42881);
}

TEST_F(LanServerDefaultPort, FallsBackToASystemChosenPortWhenAllElevenAreTaken) {
  std::list<Squatter> taken;
  for (std::uint16_t p : candidate_ports(kDefaultLanPort)) ASSERT_TRUE(taken.emplace_back(p).ok()) << p;
  const ServerInfo info = start();
  EXPECT_TRUE(info.isRunning);
  EXPECT_NE(info.port, 0);
  EXPECT_TRUE(info.port < 42880 || info.port > 42890) << info.port;
  EXPECT_TRUE(testsupport::http_exchange(info.port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
