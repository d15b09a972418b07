#pragma once
// A blocking TCP client for wire-level tests on loopback: exact bytes out, every byte back, and whether the
// server closed the connection. Nothing here waits for an event without a deadline.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr std::chrono::milliseconds kReplyDeadline = std::chrono::seconds(20);

class RawClient {
 public:
  // Connects to ip:port, from `source` when given (any address of 127.0.0.0/8). Throws when it cannot.
  explicit RawClient(std::uint16_t port, const std::string& ip = "127.0.0.1", const std::string& source = "");
  // A socket made now and connected later (when no descriptor may be left to make one, say).
  static RawClient unconnected() { return RawClient(); }
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the connection is refused.
  bool connect(std::uint16_t port, const std::string& ip = "127.0.0.1");
  // False when the server has gone (reset or closed); SIGPIPE is never raised.
  bool send(std::string_view bytes);
  void shutdown_write();  // the server reads the end of the stream
  // Everything until the server ends the connection (closed() then true) or the deadline passes.
  std::string read_all(std::chrono::milliseconds deadline = kReplyDeadline);
  // Everything until the server ends the connection (empty for a close without a reply); nothing when the
  // deadline passed first.
  std::optional<std::string> read_to_end(std::chrono::milliseconds deadline = kReplyDeadline);
  // What arrives until it holds `needle`, the server ends the connection or the deadline passes.
  std::string read_until(std::string_view needle, std::chrono::milliseconds deadline = kReplyDeadline);
  bool closed() const { return closed_; }
  // True when neither a byte nor the end of the connection arrives within `d`.
  bool quiet_for(std::chrono::milliseconds d);

 private:
  RawClient();
  int fd_ = -1;
  bool closed_ = false;
};

// Sends the request and returns the whole reply, which the server ends by closing the connection. Throws when
// the connection is refused or the reply has not ended within the deadline.
std::string http_exchange(std::uint16_t port, std::string_view request, const std::string& ip = "127.0.0.1");

// True when a connection to 127.0.0.1:port is refused right now.
bool loopback_port_refuses(std::uint16_t port);

// True when a TCP listener can be bound to 0.0.0.0:port right now (it is closed again at once).
bool port_is_free(std::uint16_t port);

// Connections waiting in the accept queue of the listener on 127.0.0.1:port (from /proc/net/tcp); nothing when
// no such listener is found.
std::optional<unsigned> accept_queue_length(std::uint16_t port);

// The body of a reply: everything after the first blank line.
std::string_view reply_body(std::string_view reply);

}  // namespace testsupport
