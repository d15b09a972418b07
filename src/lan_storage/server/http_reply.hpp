#pragma once
// The locker server's replies: JSON replies with their CORS origin, the three fixed gate replies, the CORS
// preflight, and writes with and without a time limit. Every reply ends the connection.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "net/socket_io.hpp"

namespace app_lib::lan_storage {

// "OK", "Not Found"... for the codes the locker uses; "Unknown" for any other.
std::string_view reason_phrase(std::uint16_t status);

// {"error":"<message>"}, the message escaped as a JSON string.
std::string error_body(std::string_view message);

inline constexpr std::string_view kAuthRequiredMessage = "Authentication required. Please pair with this device.";
// The 401 bodies of the protected routes: /api/tree and /api/file carry a blank before the closing brace.
std::string auth_required_body(bool spaced);

// A JSON reply before it is written: status, body.
struct JsonReply {
  std::uint16_t status = 200;
  std::string body{};
  friend bool operator==(const JsonReply&, const JsonReply&) = default;
};
JsonReply json_error(std::uint16_t status, std::string_view message);

// Status line, Content-Type, Content-Length, Access-Control-Allow-Origin, Connection: close, blank line, body.
// The head of such a reply for a body of `length` bytes (`room`: bytes to reserve beyond the head).
std::string json_response_head(std::uint16_t status, std::string_view reason, std::size_t length,
                               std::string_view origin, std::size_t room = 0);
std::string json_response_bytes(std::uint16_t status, std::string_view reason, std::string_view body,
                                std::string_view origin);

enum class FixedReply { MissingHost, UntrustedHost, ForeignOrigin };
// The gate's refusals, byte for byte; they carry no CORS origin.
std::string_view fixed_reply_bytes(FixedReply reply);

// The 204 answer to a CORS preflight.
std::string preflight_reply_bytes(std::string_view origin);

// The whole text, or the write's error; a write that takes no byte fails too.
asio::awaitable<std::error_code> write_all(net::Stream& socket, std::string_view bytes);
// As write_all, within `limit` counted from the start: LanHttpError::write_timed_out when it passes (the
// connection is then unusable).
asio::awaitable<std::error_code> write_within(net::Stream& socket, std::string_view bytes,
                                              std::chrono::steady_clock::duration limit);
// Shuts down the sending side; errors are of no interest.
void shutdown_send(net::Stream& socket);

// Writes one reply, then shuts the sending side down; a failed write is returned without the shutdown.
asio::awaitable<std::error_code> send_reply(net::Stream& socket, std::string_view bytes);
asio::awaitable<std::error_code> send_json_response(net::Stream& socket, std::uint16_t status, std::string_view reason,
                                                    std::string_view body, std::string_view origin);
asio::awaitable<std::error_code> send_json_reply(net::Stream& socket, const JsonReply& reply, std::string_view origin);
// As send_json_reply for a reply that may be large: each 64 KiB piece must be taken within `limit` of the one
// before, so a client that stops reading cannot hold the reply (and what it costs) for ever.
asio::awaitable<std::error_code> send_json_reply_paced(net::Stream& socket, const JsonReply& reply,
                                                       std::string_view origin,
                                                       std::chrono::steady_clock::duration limit);
// Written, then the sending side shut down whatever the write gave; never fails.
asio::awaitable<void> send_fixed_reply(net::Stream& socket, FixedReply reply);

}  // namespace app_lib::lan_storage
