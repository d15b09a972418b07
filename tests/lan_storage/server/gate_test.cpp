// The gate's decisions as tables: trusted Host values, allowed Origins, where the token comes from.
#include "lan_storage/server/gate.hpp"

#include <gtest/gtest.h>

#include "../locker_support.hpp"

namespace {

using namespace app_lib::lan_storage;

const WebviewOrigin kWebview{};  // the build's own scheme and host

TEST(TrustedHost, Table) {
  const std::string webview_host = kWebview.host;
  const struct {
    std::string host;
    std::optional<std::string> bound;
    std::optional<std::string> local;
    bool trusted;
  } cases[] = {
      {"localhost:42880", "0.0.0.0", std::nullopt, true},
      {"127.0.0.1", std::nullopt, std::nullopt, true},
      {"[::1]:42880", std::nullopt, std::nullopt, true},
      {"[::1]", std::nullopt, std::nullopt, true},
      {"  LocalHost:80 ", std::nullopt, std::nullopt, true},
      {webview_host, std::nullopt, std::nullopt, true},
      {webview_host + ":1", std::nullopt, std::nullopt, true},
      {"0.0.0.0:42880", "0.0.0.0", std::nullopt, true},
      {"0.0.0.0", std::nullopt, std::nullopt, false},
      {"192.168.1.20:42880", "0.0.0.0", "192.168.1.20", true},
      {"192.168.1.20", "0.0.0.0", "192.168.1.20", true},
      {"192.168.1.21", "0.0.0.0", "192.168.1.20", false},
      {"[fe80::1]:5", std::nullopt, "fe80::1", true},
      {"[FE80::1]", std::nullopt, "[fe80::1]", true},
      {"10.0.0.1:42880", " 10.0.0.1:42880 ", std::nullopt, true},  // a bound address is cut at its port
      {"localhost:", std::nullopt, std::nullopt, false},
      {"localhost:80a", std::nullopt, std::nullopt, false},
      {"::1", std::nullopt, std::nullopt, false},  // a bare IPv6 address
      {"[::1", std::nullopt, std::nullopt, false},
      {"[::1]x", std::nullopt, std::nullopt, false},
      {"[::1]:", std::nullopt, std::nullopt, false},
      {"my-pc.local", "0.0.0.0", "192.168.1.20", false},
      {"", "0.0.0.0", "0.0.0.0", false},
      {"evil.example", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_trusted_host(c.host, c.bound, c.local, kWebview), c.trusted) << "'" << c.host << "'";
}

TEST(AllowedOrigin, Table) {
  const std::string scheme = kWebview.scheme + "://";
  const std::string webview_http = "http://" + kWebview.host;
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:3000", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:8080", true},
      {"  HTTP://LOCALHOST  ", true},
      {webview_http, true},
      {"https://" + kWebview.host + ":443", true},
      {scheme, true},
      {scheme + "anything/at/all", true},
      {"http://localhost/", false},
      {"http://localhost:", false},
      {"http://localhost:30x", false},
      {"http://localhost.evil.example", false},
      {"null", false},
      {"", false},
      {"file://", false},
      {"ftp://localhost", false},
      // Anything unusual inside would be echoed into a header: refused.
      {scheme + "x\r\nSet-Cookie: a=b", false},
      {scheme + "x\x01", false},
      {scheme + "x\xC2\x85y", false},  // U+0085 inside (at the ends it is trimmed white space)
      {scheme + "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin, kWebview), c.allowed) << "'" << c.origin << "'";
}

TEST(DigitRun, Table) {
  EXPECT_TRUE(is_digit_run("0"));
  EXPECT_TRUE(is_digit_run("42880"));
  EXPECT_FALSE(is_digit_run(""));
  EXPECT_FALSE(is_digit_run("4a"));
  EXPECT_FALSE(is_digit_run("\xD9\xA1"));  // ARABIC-INDIC DIGIT ONE is not ASCII
}

TEST(RequestToken, HeaderThenQuery) {
  const QueryParams with_query{{"token", "  q-tok "}};
  const struct {
    std::optional<std::string> authorization;
    QueryParams query;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer h-tok", with_query, "h-tok"},
      {"bearer   h-tok  ", with_query, "h-tok"},
      {"Bearer", with_query, "q-tok"},  // 6 characters after trimming: the query counts
      {"BEARER h-tok", with_query, "q-tok"},
      {"Basic abc", with_query, "q-tok"},
      {std::nullopt, with_query, "q-tok"},
      {"Bearer \xE3\x80\x80", {}, std::nullopt},  // only white space after the scheme
      {std::nullopt, {{"token", "   "}}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    if (c.authorization) headers["authorization"] = *c.authorization;
    EXPECT_EQ(request_token(headers, c.query), c.token) << c.authorization.value_or("(none)");
  }
  // "Bearer " with only blanks after it: the header value was trimmed to "Bearer" by the parser, so the query
  // decides; a value that still has the blank and nothing else names no token and the query is not read.
  HeaderMap exact{{"authorization", "Bearer \t"}};
  EXPECT_EQ(request_token(exact, with_query), std::nullopt);
}

TEST(Authorisation, OpenModeLoopbackTokensAndPoison) {
  AuthModeLock mode(std::string("pin"));
  AuthorizedPeersLock peers;
  // The deadline counts on the steady clock; the record's own times are for display.
  (*peers.write())->emplace("tok", IssuedToken{AuthorizedPeer{.token = "tok", .peerId = "p", .expiresAt = 5}, 100});
  EXPECT_TRUE(is_request_authorised(mode, peers, false, "tok", 99));
  EXPECT_FALSE(is_request_authorised(mode, peers, false, "tok", 100));  // the deadline equal to now: refused
  EXPECT_FALSE(is_request_authorised(mode, peers, true, std::nullopt, 0));
  EXPECT_FALSE(is_request_authorised(mode, peers, false, "other", 0));

  **mode.write() = "open";
  EXPECT_TRUE(is_request_authorised(mode, peers, true, std::nullopt, 0));
  EXPECT_FALSE(is_request_authorised(mode, peers, false, std::nullopt, 0));  // open admits loopback only

  lantest::poison(mode);  // counts as "pin"
  EXPECT_EQ(read_auth_mode(mode), "pin");
  EXPECT_FALSE(is_request_authorised(mode, peers, true, std::nullopt, 0));
  lantest::poison(peers);
  EXPECT_FALSE(is_request_authorised(mode, peers, false, "tok", 0));
}

TEST(LoopbackPeer, Addresses) {
  EXPECT_TRUE(is_loopback_peer(asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback_peer(asio::ip::make_address("127.255.0.9")));
  EXPECT_TRUE(is_loopback_peer(asio::ip::make_address("::1")));
  EXPECT_FALSE(is_loopback_peer(asio::ip::make_address("::ffff:127.0.0.1")));  // mapped: IPv6, not loopback
  EXPECT_FALSE(is_loopback_peer(asio::ip::make_address("128.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(asio::ip::make_address("10.0.0.1")));
}

}  // namespace
