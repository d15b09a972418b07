#pragma once
// One proxied connection: read the first request head, find the destination, refuse blocked hosts and
// private destinations, then tunnel (CONNECT) or forward one plain HTTP request and its reply.
#include <asio.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/head_reader.hpp"
#include "net/http_text.hpp"
#include "proxy/server.hpp"

namespace app_lib::proxy {

inline constexpr std::size_t kHeadReadChunk = 1024;
inline constexpr std::size_t kHeadLimit = 65'536;  // reading stops once the buffer holds more
inline constexpr net::HeadRules kHeadRules{net::blank_line, kHeadLimit, kHeadReadChunk};

inline constexpr std::string_view kBlockedReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<html><body><h1>Website Blocked by "
    "Vorna</h1></body></html>";
inline constexpr std::string_view kPrivateReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n"
    "Access to private and loopback network addresses is forbidden.\r\n";
inline constexpr std::string_view kUnreachableReply = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view kTunnelReply = "HTTP/1.1 200 Connection Established\r\n\r\n";

asio::awaitable<void> handle_proxy_connection(asio::ip::tcp::socket client, ProxyServerOptions options);

// Reads until the head's blank line (find_head_end), end of stream, a read error, or more than kHeadLimit bytes.
asio::awaitable<asio::error_code> read_request_head(asio::ip::tcp::socket& client, std::string& head);

using net::first_line_of;
// The destination as the request names it (may carry ":port"); empty when none is found. The scheme "http://"
// in the request line compares without ASCII case.
std::string parse_target_host(std::string_view first_line, std::string_view text);
// For a request other than CONNECT, whose head goes to the upstream: false when the head holds two Host lines
// (a blank before the colon counts too), or one that names another authority than an absolute-form target
// (ASCII case and the scheme's default port aside). `head_text` is the head only, not what follows it.
bool hosts_agree(std::string_view first_line, std::string_view head_text);
// "host:port" for resolving: the host when it names a port, else with 443 (CONNECT) or 80; a bracketed
// IPv6 literal names one only after its closing bracket.
std::string target_of(std::string_view host, bool is_connect);

bool is_private_address(const asio::ip::address& address);
bool is_private_destination(const std::vector<asio::ip::tcp::endpoint>& endpoints);

// The target through the system resolver; nullopt when it cannot be resolved. Blocking.
std::optional<std::vector<asio::ip::tcp::endpoint>> resolve_target(const std::string& target);

}  // namespace app_lib::proxy
