// The proxy's life: start, a start while it runs, the stop within the check interval, a start right after.
#include "proxy/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "proxy/blocker.hpp"
#include "proxy_support.hpp"
#include "util/gcc12_string_warnings.hpp"
#include "util/unique_fd.hpp"

namespace app_lib::proxy {
namespace {

using testing::HasSubstr;

bool can_bind(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 1) == 0;
}

class ProxyServerTest : public testing::Test {
 protected:
  void TearDown() override {
    PROXY_RUNNING.store(false);
    EXPECT_TRUE(wait_until_proxy_stopped(std::chrono::seconds(20)));
  }
};

TEST_F(ProxyServerTest, AStartWhileRunningKeepsTheRunningProxy) {
  testing::internal::CaptureStdout();
  auto first = start_proxy_server(0);
  ASSERT_TRUE(first) << first.error();
  auto second = start_proxy_server(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(can_bind(*first));
  const std::string out = testing::internal::GetCapturedStdout();
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  EXPECT_THAT(
      out, HasSubstr(std::string(kProxyTag) + "Proxy server listening on 127.0.0.1:" + std::to_string(*first) + " ("));
  VORNA_GCC12_STRING_WARNINGS_END
  EXPECT_EQ(out.find("listening", out.find("listening") + 1), std::string::npos);  // one proxy only
}

TEST_F(ProxyServerTest, ClearingTheFlagStopsTheProxyAndFreesThePort) {
  auto port = start_proxy_server(0);
  ASSERT_TRUE(port);
  testing::internal::CaptureStdout();
  PROXY_RUNNING.store(false);
  EXPECT_TRUE(wait_until_proxy_stopped(std::chrono::seconds(20)));
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kProxyTag) + "Proxy server stopped.\n");
  VORNA_GCC12_STRING_WARNINGS_END
  EXPECT_TRUE(can_bind(*port));
}

TEST_F(ProxyServerTest, AStartRightAfterAStopGetsTheSamePort) {
  auto port = start_proxy_server(0);
  ASSERT_TRUE(port);
  PROXY_RUNNING.store(false);
  auto again = start_proxy_server(*port);  // the old listener is still open for up to 500 ms
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *port);
  // And it serves: a request without a host is closed at once.
  auto c = proxytest::Conn::to_loopback(*port);
  c.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(c.saw_eof());
}

TEST_F(ProxyServerTest, AStartOnATakenPortNamesPortAndError) {
  proxytest::Upstream taken([](proxytest::Conn&) {});
  auto r = start_proxy_server(taken.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not bind to proxy port " + std::to_string(taken.port()) + ": Address already in use");
  EXPECT_FALSE(PROXY_RUNNING.load());
}

}  // namespace
}  // namespace app_lib::proxy
