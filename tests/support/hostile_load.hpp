#pragma once
// Many hostile clients against one of our listeners on loopback, driven by one thread: heads that trickle in a
// byte at a time, heads larger than any limit, sockets that connect and say nothing, and clients that ask for a
// long reply and reset the connection in the middle of it. What the server does with them is the test's
// business; this only keeps them coming until stop().
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

struct HostileMix {
  std::size_t slow_heads = 250;      // a head that never ends, one byte every `trickle`
  std::size_t oversize_heads = 250;  // 70,000 bytes without the end of a head
  std::size_t idle = 250;            // connected, silent
  std::size_t resets = 250;          // `long_request`, read some of the reply, then RST
  std::string slow_head_start = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  std::string long_request{};  // what a reset client sends before it reads
  std::size_t read_before_reset = 64 * 1024;
  int trickle_ms = 500;
};

class HostileLoad {
 public:
  HostileLoad(std::uint16_t port, HostileMix mix);
  ~HostileLoad();  // stop()
  HostileLoad(const HostileLoad&) = delete;
  HostileLoad& operator=(const HostileLoad&) = delete;

  // Connections the kernel accepted for us (including those still in the server's accept queue).
  std::size_t connected() const { return connected_.load(); }
  // Reset clients that got their share of the reply before they reset.
  std::size_t resets_done() const { return resets_done_.load(); }
  // Connections the server ended (any kind).
  std::size_t ended_by_server() const { return ended_by_server_.load(); }
  // Closes every socket still open and ends the thread.
  void stop();

 private:
  void run(std::uint16_t port, HostileMix mix);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::size_t> resets_done_{0};
  std::atomic<std::size_t> ended_by_server_{0};
  std::thread thread_;
};

// Descriptors this process has open now (/proc/self/fd).
std::size_t open_descriptor_count();

// Raises the soft limit on open descriptors to `want` (or the hard limit); false when that is below `want`.
bool raise_descriptor_limit(rlim_t want);

}  // namespace testsupport
