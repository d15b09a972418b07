#pragma once
// The peer client: one HTTP/1.1 exchange with another copy's locker server over a fresh TCP connection, with
// every part bounded (connect, reply time, head size, body size). It keeps nothing between calls.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lan_storage/peer_settings.hpp"

namespace app_lib::lan_storage {

inline constexpr std::uint16_t kSmallestPeerPort = 1024;
inline constexpr std::size_t kPeerReadChunkBytes = 4096;
inline constexpr std::size_t kMaxPeerHeadBytes = 65536;         // a reply of more without the end of its head fails
inline constexpr std::uint64_t kMaxPeerBodyBytes = 10'485'760;  // declared or not

struct PeerReply {
  std::uint16_t status = 0;
  std::string body{};
  friend bool operator==(const PeerReply&, const PeerReply&) = default;
};

// Every status counts as an exchange; the error text is one of the client's own ("Connection timed out"...).
// Refused before anything is resolved: a port below 1024, and a host, method, path or token that holds a
// control character (it would end the request line or a header early).
asio::awaitable<std::expected<PeerReply, std::string>> lan_http_request(std::string host, std::uint16_t port,
                                                                        std::string method, std::string path,
                                                                        std::optional<std::string> body,
                                                                        std::optional<std::string> token,
                                                                        PeerClientOptions options);

// The host to connect to: without every leading "[" and trailing "]".
std::string peer_connection_host(std::string_view host);
// The host for the Host header: an IPv6 address gets its brackets; anything else is unchanged.
std::string peer_header_host(std::string_view host);
// The request's bytes: request line, Host, Content-Type, Content-Length, Authorization (with a token),
// Connection, blank line, body.
std::string peer_request_text(std::string_view method, std::string_view path, std::string_view host, std::uint16_t port,
                              std::string_view body, const std::optional<std::string>& token);
// Why the request may not go out, or nothing.
std::optional<std::string> peer_request_refusal(std::string_view host, std::string_view method, std::string_view path,
                                                const std::optional<std::string>& token);

// The status of a reply head: the second token of its first line as a decimal of at most 65535, else 500.
std::uint16_t reply_status_code(std::string_view head);
// The last readable Content-Length of a reply head (name in any ASCII case, value trimmed, "+" allowed).
std::optional<std::uint64_t> reply_declared_length(std::string_view head);

// Collects one reply from the bytes as they arrive and says when it is complete. The head's end is searched
// from where the last search stopped.
class PeerReplyReader {
 public:
  // How many bytes the next read may bring.
  std::size_t next_read_size() const;
  // What one read brought; the error text when a limit is passed.
  std::optional<std::string> add(std::string_view bytes);
  // The peer closed its side.
  void close() { phase_ = Phase::Done; }
  bool complete() const { return phase_ == Phase::Done; }
  // The time ran out, or a read failed: the call's error, or nothing when the reply stands as it is (no length
  // was declared, so the body simply ends).
  std::optional<std::string> timed_out() const;
  std::optional<std::string> read_failed(std::string_view why) const;
  PeerReply result() const;

 private:
  enum class Phase { Head, Declared, Unbounded, Done };
  std::optional<std::string> head_complete(std::size_t head_end);

  Phase phase_ = Phase::Head;
  std::string buffer_{};
  std::size_t searched_ = 0;  // no CR LF CR LF starts before this
  std::optional<std::size_t> head_end_{};
  std::optional<std::uint64_t> declared_{};
};

}  // namespace app_lib::lan_storage
