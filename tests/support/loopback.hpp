#pragma once
// A blocking TCP client on 127.0.0.1 for tests of our listeners, with every wait bounded.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

using namespace std::chrono_literals;

class LoopbackClient {
 public:
  // Connects at once (no delay on small writes); throws when the connection is refused.
  explicit LoopbackClient(std::uint16_t port);
  // A socket made now and connected later (when no descriptor may be left to make one, say).
  static LoopbackClient unconnected();
  bool connect(std::uint16_t port);
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  void send(std::string_view bytes);
  void finish_sending();  // ends our side; the peer reads the end of the stream
  // Everything until the peer closes (empty for a close without a reply); nothing when the limit passed first.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 10s);
  // True when nothing arrives and the peer does not close within `span`.
  bool quiet_for(std::chrono::milliseconds span);

 private:
  LoopbackClient() = default;
  int fd_ = -1;
};

// Sends the request and reads the reply to its end; nothing when refused or the reply does not end in time.
std::optional<std::string> http_exchange(std::uint16_t port, std::string_view request,
                                         std::chrono::milliseconds limit = 10s);
bool loopback_port_refuses(std::uint16_t port);
// Connections waiting in the accept queue of the listener on 127.0.0.1:port (from /proc/net/tcp); nothing when
// no such listener is found.
std::optional<unsigned> accept_queue_length(std::uint16_t port);

}  // namespace testsupport
