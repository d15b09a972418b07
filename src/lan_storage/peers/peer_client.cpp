/*
 * Performs one HTTP/1.1 request to a peer over a new TCP connection and returns its status and
 * body. lan_http_request first refuses low ports and control characters, then runs connect_peer
 * under the connect time limit, writes the text built by peer_request_text, and hands the socket
 * to read_reply. read_reply feeds each read into a PeerReplyReader, which moves from Head to
 * Declared or Unbounded once the head's end is found, and to Done when the body is complete or the
 * peer closes. The reader's next_read_size keeps reads from overshooting a declared body or the
 * size cap, and its result takes the status from the head and cuts the body to the declared
 * length.
 */
#include "lan_storage/peers/peer_client.hpp"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "lan_storage/http_request.hpp"
#include "lan_storage/text.hpp"
#include "net/socket_deadline.hpp"
#include "runtime/resolve.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/timing.hpp"
#include "util/ascii.hpp"
#include "util/gcc12_string_warnings.hpp"
#include "util/white_space.hpp"

namespace app_lib::lan_storage {

namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
using Fault = std::unexpected<std::string>;

// The blank line that ends a reply head; its length of four sets where the body starts and how far
// back the next search restarts.
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kReadTimedOut = "Read response timed out";

// An empty resolver falls back to the runtime's TCP resolution; a supplied one replaces it
// entirely.
std::expected<Endpoints, std::string> resolve(const PeerResolver& resolver, const std::string& host,
                                              std::uint16_t port) {
  return resolver ? resolver(host, port) : runtime::resolve_tcp(host, port);
}

// Turns a cancellation into an operation_aborted exception that leaves the coroutine instead of a
// returned fault.
[[noreturn]] void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

// True for any kind of cancellation requested on the coroutine, not only a total one.
bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// Resolution (an address literal needs none) and the attempts in order; the error is the resolver's or that of
// the last attempt. Cancelled by the time limit, it throws, so the limit's own text is what the caller reports.
asio::awaitable<std::expected<tcp::socket, std::string>> connect_peer(std::string host, std::uint16_t port,
                                                                      PeerResolver resolver) {
  auto executor = co_await asio::this_coro::executor;
  Endpoints endpoints;
  asio::error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(literal, port);
  } else {
    // The resolver may block, so it runs off the event loop; the outer expected reports the
    // blocking task itself failing, the inner one the resolver's own error.
    auto resolved = co_await runtime::spawn_blocking(resolve, std::move(resolver), host, port);
    if (!resolved) co_return Fault(resolved.error());
    if (!*resolved) co_return Fault(resolved->error());
    endpoints = std::move(**resolved);
  }
  std::string last_error;
  // A fresh socket per endpoint; the first that connects is returned, so later endpoints are never
  // tried.
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    // An abort, or a cancellation requested on the coroutine, stops the loop instead of moving on
    // to the next endpoint.
    if (cancelled(co_await asio::this_coro::cancellation_state) || ec == asio::error::operation_aborted)
      throw_cancelled();
    // Only the last failure's message survives; when resolution yields no endpoints at all the
    // fault text is empty.
    last_error = ec.message();
  }
  co_return Fault(last_error);
}

asio::awaitable<std::expected<PeerReply, std::string>> read_reply(tcp::socket& socket,
                                                                  std::chrono::milliseconds limit) {
  // One limit for the whole reply: when it passes, the pending read is cancelled.
  net::SocketDeadline deadline(socket, co_await asio::this_coro::executor, limit);
  PeerReplyReader reader;
  std::array<char, kPeerReadChunkBytes> chunk;
  while (!reader.complete()) {
    // The read size comes from the reader, so a declared body is never read past its end and an
    // undeclared one at most one byte past the cap.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), reader.next_read_size()),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    // Checked before the error code, so a read ended by the deadline counts as a time-out whatever
    // code it carries; without a declared length the bytes so far stand as the reply.
    if (deadline.expired()) {
      if (auto error = reader.timed_out()) co_return Fault(*error);
      break;
    }
    // End of stream completes the reply as it is, even mid-head or short of a declared length.
    if (ec == asio::error::eof) {
      reader.close();
      break;
    }
    // Any other read error follows the same rule as a time-out: it fails the call unless the body
    // is undeclared.
    if (ec) {
      if (auto error = reader.read_failed(ec.message())) co_return Fault(*error);
      break;
    }
    // New bytes that pass a limit end the call with the reader's error text.
    if (auto error = reader.add(std::string_view(chunk.data(), n))) co_return Fault(*error);
  }
  co_return reader.result();
}

// An absent token holds nothing to refuse.
bool holds_control(const std::optional<std::string>& text) { return text && has_control_character(*text); }

}  // namespace

// For example "[::1]" gives "::1", which make_address in connect_peer can then parse; "[[a]]"
// gives "a".
std::string peer_connection_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

std::string peer_header_host(std::string_view host) {
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
  VORNA_GCC12_STRING_WARNINGS_END
  return std::string(host);
}

std::string peer_request_text(std::string_view method, std::string_view path, std::string_view host, std::uint16_t port,
                              std::string_view body, const std::optional<std::string>& token) {
  std::string text;
  // 160 is a rough allowance for the fixed header text, method, host and numbers; a longer request
  // only costs a reallocation.
  text.reserve(160 + path.size() + body.size());
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(peer_header_host(host)).append(":").append(std::to_string(port)).append("\r\n");
  text.append("Content-Type: application/json\r\n");
  text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (token) text.append("Authorization: Bearer ").append(*token).append("\r\n");
  // Asking the peer to close lets end of stream serve as the end of a body sent without
  // Content-Length.
  text.append("Connection: close\r\n\r\n");
  text.append(body);
  return text;
}

std::optional<std::string> peer_request_refusal(std::string_view host, std::string_view method, std::string_view path,
                                                const std::optional<std::string>& token) {
  // Checked in this order, so the message names only the first offending part: a bad path and a
  // bad token are reported as the path.
  const std::pair<std::string_view, bool> parts[] = {{"host", has_control_character(host)},
                                                     {"method", has_control_character(method)},
                                                     {"path", has_control_character(path)},
                                                     {"token", holds_control(token)}};
  for (const auto& [what, bad] : parts)
    if (bad) return "Refused to send the request: its " + std::string(what) + " holds a control character";
  return std::nullopt;
}

std::uint16_t reply_status_code(std::string_view head) {
  // Only the first line counts; a line with fewer than two tokens, a non-decimal code or one over
  // 65535 all read as 500, so a garbled reply still counts as an exchange.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto tokens = util::split_unicode_white_space(line, 2);
  if (tokens.size() < 2) return 500;
  const auto code = parse_decimal_u64(tokens[1]);
  if (!code || *code > 65535) return 500;
  return static_cast<std::uint16_t>(*code);
}

std::optional<std::uint64_t> reply_declared_length(std::string_view head) {
  std::optional<std::uint64_t> declared;
  // Every line is looked at and a later readable Content-Length replaces an earlier one; lines
  // without a colon, like the status line, are skipped, and an unreadable value leaves the
  // previous one in place.
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!util::ascii_iequals(trim_unicode_white_space(line.substr(0, colon)), "content-length")) continue;
    if (auto value = parse_decimal_u64(trim_unicode_white_space(line.substr(colon + 1)))) declared = value;
  }
  return declared;
}

// Example: declared 10000, head ending at 200, buffer of 4200 holds 4000 body bytes, so 6000 are
// missing and the read is capped at 4096. It is never zero here, because add moves to Done as soon
// as nothing is missing.
std::size_t PeerReplyReader::next_read_size() const {
  if (phase_ == Phase::Declared) {
    const std::uint64_t missing = *declared_ - (buffer_.size() - *head_end_);
    return static_cast<std::size_t>(std::min<std::uint64_t>(kPeerReadChunkBytes, missing));
  }
  if (phase_ == Phase::Unbounded) {
    // One byte past the limit is enough to know that it was passed.
    const std::uint64_t room = kMaxPeerBodyBytes + 1 - (buffer_.size() - *head_end_);
    return static_cast<std::size_t>(std::min<std::uint64_t>(kPeerReadChunkBytes, room));
  }
  return kPeerReadChunkBytes;
}

std::optional<std::string> PeerReplyReader::add(std::string_view bytes) {
  buffer_.append(bytes);
  switch (phase_) {
    case Phase::Head: {
      if (buffer_.size() < kHeadEnd.size()) return std::nullopt;
      // Searching from searched_ avoids rescanning the whole head on every chunk; searched_ is
      // later set three bytes short of the end so a CR LF CR LF split across two reads is still
      // found.
      const std::size_t at = std::string_view(buffer_).find(kHeadEnd, searched_);
      // at plus four is where the body starts; bytes of this chunk past it are body and are judged
      // by head_complete.
      if (at != std::string_view::npos) return head_complete(at + kHeadEnd.size());
      // Checked only after a failed search, so a head that ends within a chunk is accepted even
      // when the buffer has grown past 65536.
      if (buffer_.size() > kMaxPeerHeadBytes) return "HTTP header size limit exceeded";
      searched_ = buffer_.size() - (kHeadEnd.size() - 1);
      return std::nullopt;
    }
    case Phase::Declared:
      // Bytes past the declared length are kept here but cut off by result.
      if (buffer_.size() - *head_end_ >= *declared_) phase_ = Phase::Done;
      return std::nullopt;
    case Phase::Unbounded:
      // Only passing the cap fails; a body of exactly kMaxPeerBodyBytes is accepted.
      if (buffer_.size() - *head_end_ > kMaxPeerBodyBytes)
        return "Response payload too large (more than " + std::to_string(kMaxPeerBodyBytes) +
               " bytes without Content-Length; 10MB limit)";
      return std::nullopt;
    case Phase::Done: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> PeerReplyReader::head_complete(std::size_t head_end) {
  head_end_ = head_end;
  // The length is read from the head without its closing blank line.
  const std::string head = text_of(std::string_view(buffer_).substr(0, head_end - kHeadEnd.size()));
  declared_ = reply_declared_length(head);
  if (!declared_) {
    phase_ = Phase::Unbounded;
    return add(std::string_view());  // what came with the head may pass the limit already
  }
  // A declared length over the cap fails at once, before any of the body is read.
  if (*declared_ > kMaxPeerBodyBytes)
    return "Response payload too large (" + std::to_string(*declared_) + " bytes exceeds 10MB limit)";
  phase_ = Phase::Declared;
  // A body already complete finishes here, e.g. Content-Length: 0 goes straight to Done.
  return add(std::string_view());
}

std::optional<std::string> PeerReplyReader::timed_out() const {
  // Without a declared length the body has no other end, so stopping is accepted; in the Head and
  // Declared phases the reply is incomplete and the call fails.
  if (phase_ == Phase::Unbounded) return std::nullopt;
  return std::string(kReadTimedOut);
}

std::optional<std::string> PeerReplyReader::read_failed(std::string_view why) const {
  // Same rule as timed_out, with the read's own message in the error.
  if (phase_ == Phase::Unbounded) return std::nullopt;
  return "Read error: " + std::string(why);
}

PeerReply PeerReplyReader::result() const {
  const std::string_view all(buffer_);
  // No head end was found before the peer closed: the status is read from everything received and
  // the body is empty.
  if (!head_end_) return PeerReply{reply_status_code(text_of(all)), std::string()};
  const std::string head = text_of(all.substr(0, *head_end_ - kHeadEnd.size()));
  std::string_view body = all.substr(*head_end_);
  // Extra bytes that arrived together with the head are dropped here.
  if (declared_ && body.size() > *declared_) body = body.substr(0, static_cast<std::size_t>(*declared_));
  return PeerReply{reply_status_code(head), text_of(body)};
}

asio::awaitable<std::expected<PeerReply, std::string>> lan_http_request(std::string host, std::uint16_t port,
                                                                        std::string method, std::string path,
                                                                        std::optional<std::string> body,
                                                                        std::optional<std::string> token,
                                                                        PeerClientOptions options) {
  if (port < kSmallestPeerPort)
    co_return Fault("Access denied: Connection to privileged port " + std::to_string(port) +
                    " is blocked for security");
  if (auto refusal = peer_request_refusal(host, method, path, token)) co_return Fault(std::move(*refusal));

  // Brackets are stripped only for connecting; the Host header and the error texts keep the host
  // as given.
  auto connecting = connect_peer(peer_connection_host(host), port, std::move(options.resolver));
  // with_timeout gives nothing when the limit passes, which becomes the fixed time-out text;
  // otherwise it holds connect_peer's own result.
  auto connected = co_await runtime::with_timeout(options.connect_limit, std::move(connecting));
  if (!connected) co_return Fault("Connection timed out");
  if (!*connected)
    co_return Fault("Failed to connect to peer " + host + ":" + std::to_string(port) + ": " + connected->error());
  tcp::socket socket = std::move(**connected);

  // An absent body is sent as an empty one with Content-Length: 0.
  const std::string request = peer_request_text(method, path, host, port, body.value_or(std::string()), token);
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(request), asio::experimental::as_tuple(asio::use_awaitable));
  // A write error ends the call before any reply is read.
  if (write_error) co_return Fault(write_error.message());
  // The read limit starts only now, so connecting and reading have separate budgets.
  co_return co_await read_reply(socket, options.read_limit);
}

}  // namespace app_lib::lan_storage
