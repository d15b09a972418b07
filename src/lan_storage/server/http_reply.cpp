/*
 * Builds the locker server's HTTP/1.1 reply bytes and writes them. The text builders produce whole
 * heads or replies that carry Connection: close. write_all loops on net::write_some_now until the
 * text is out, and the send functions write through it, then shut the sending side down
 * (send_fixed_reply even after a failed write). Time limits come from a net::SocketDeadline bound
 * to the socket. Its expiry is checked after each write, so a write stopped by the deadline is
 * reported as write_timed_out rather than as the write's own error.
 */
#include "lan_storage/server/http_reply.hpp"

#include <asio/buffer.hpp>

#include <algorithm>

#include "lan_storage/http_request.hpp"
#include "lan_storage/records.hpp"
#include "net/socket_deadline.hpp"
#include "net/socket_io.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace app_lib::lan_storage {

namespace {

// Each fixed reply is complete bytes with its Content-Length written by hand. Changing a body text
// means changing that number to the new body's byte count too.
constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
    R"({"error":"Missing Host header"})";
constexpr std::string_view kUntrustedHost =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
    R"({"error":"Invalid or untrusted Host header"})";
constexpr std::string_view kForeignOrigin =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 51\r\nConnection: close\r\n\r\n"
    R"({"error":"Cross-origin request from web forbidden"})";

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Any code not listed, such as 302, gets "Unknown" in the status line.
    default: return "Unknown";
  }
}

std::string error_body(std::string_view message) {
  Json o = Json::object();
  o["error"] = message;
  return json_text(o);
}

// Inserts one blank before the closing brace, so {"error":"…"} becomes {"error":"…" }. body.size()
// - 1 is that brace's position, since the serialized JSON object ends with it.
std::string auth_required_body(bool spaced) {
  std::string body = error_body(kAuthRequiredMessage);
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  if (spaced) body.insert(body.size() - 1, " ");
  VORNA_GCC12_STRING_WARNINGS_END
  return body;
}

JsonReply json_error(std::uint16_t status, std::string_view message) { return {status, error_body(message)}; }

std::string json_response_head(std::uint16_t status, std::string_view reason, std::size_t length,
                               std::string_view origin, std::size_t room) {
  std::string out;
  // 160 bytes holds the fixed header text, the longest reason phrase and the numbers. `room` lets
  // json_response_bytes append the body without the string growing again.
  out.reserve(160 + origin.size() + room);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\nAccess-Control-Allow-Origin: ";
  out += origin;
  out += "\r\nConnection: close\r\n\r\n";
  return out;
}

std::string json_response_bytes(std::uint16_t status, std::string_view reason, std::string_view body,
                                std::string_view origin) {
  std::string out = json_response_head(status, reason, body.size(), origin, body.size());
  out += body;
  return out;
}

std::string_view fixed_reply_bytes(FixedReply reply) {
  switch (reply) {
    case FixedReply::MissingHost: return kMissingHost;
    case FixedReply::UntrustedHost: return kUntrustedHost;
    case FixedReply::ForeignOrigin: return kForeignOrigin;
  }
  // Reached only for a value outside the three enumerators; it then sends the missing-Host reply.
  return kMissingHost;
}

std::string preflight_reply_bytes(std::string_view origin) {
  std::string out = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: ";
  out += origin;
  out +=
      "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS, HEAD\r\n"
      "Access-Control-Allow-Headers: Range, Content-Type, Authorization\r\nConnection: close\r\n\r\n";
  return out;
}

asio::awaitable<std::error_code> write_all(net::Stream& socket, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = 0;
    // Each pass writes what the socket takes now and advances `done` by n, so a partial write
    // resumes at the first unsent byte.
    if (auto ec = co_await net::write_some_now(socket, asio::buffer(bytes.data() + done, bytes.size() - done), n))
      co_return ec;
    done += n;
  }
  co_return std::error_code();
}

asio::awaitable<std::error_code> write_within(net::Stream& socket, std::string_view bytes,
                                              std::chrono::steady_clock::duration limit) {
  net::SocketDeadline deadline(socket.socket(), co_await asio::this_coro::executor, limit);
  const std::error_code written = co_await write_all(socket, bytes);
  // The deadline is checked before the write's own error, so a write cut short by the limit
  // reports write_timed_out instead.
  if (deadline.expired()) co_return make_error_code(LanHttpError::write_timed_out);
  co_return written;
}

void shutdown_send(net::Stream& socket) { socket.shutdown_send(); }

asio::awaitable<std::error_code> send_reply(net::Stream& socket, std::string_view bytes) {
  if (auto ec = co_await write_all(socket, bytes)) co_return ec;
  shutdown_send(socket);
  co_return std::error_code();
}

asio::awaitable<std::error_code> send_json_response(net::Stream& socket, std::uint16_t status, std::string_view reason,
                                                    std::string_view body, std::string_view origin) {
  const std::string bytes = json_response_bytes(status, reason, body, origin);
  co_return co_await send_reply(socket, bytes);
}

asio::awaitable<std::error_code> send_json_reply(net::Stream& socket, const JsonReply& reply, std::string_view origin) {
  co_return co_await send_json_response(socket, reply.status, reason_phrase(reply.status), reply.body, origin);
}

asio::awaitable<std::error_code> send_json_reply_paced(net::Stream& socket, const JsonReply& reply,
                                                       std::string_view origin,
                                                       std::chrono::steady_clock::duration limit) {
  constexpr std::size_t kPiece = 64 * 1024;
  // The head alone, then the body in pieces: no second copy of a large body.
  const std::string head = json_response_head(reply.status, reason_phrase(reply.status), reply.body.size(), origin);
  net::SocketDeadline deadline(socket.socket(), co_await asio::this_coro::executor, limit);
  // Example: a 150 KiB body goes out as 64, 64 and 22 KiB pieces after the head, which is sent as
  // pieces of its own.
  for (const std::string_view bytes : {std::string_view(head), std::string_view(reply.body)}) {
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t n = std::min(kPiece, bytes.size() - done);
      const std::error_code written = co_await write_all(socket, bytes.substr(done, n));
      if (deadline.expired()) co_return make_error_code(LanHttpError::write_timed_out);
      if (written) co_return written;
      done += n;
      // Each piece restarts the limit from now. A slow but steady client keeps going, while one
      // that takes nothing for `limit` is cut off.
      deadline.extend_to(deadline.time().steady_now() + limit);
    }
  }
  shutdown_send(socket);
  co_return std::error_code();
}

asio::awaitable<void> send_fixed_reply(net::Stream& socket, FixedReply reply) {
  (void)co_await write_all(socket, fixed_reply_bytes(reply));
  shutdown_send(socket);
}

}  // namespace app_lib::lan_storage
