#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

int new_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

bool connect_socket(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

int connect_loopback(std::uint16_t port) {
  const int fd = new_socket();
  if (connect_socket(fd, port)) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

LoopbackClient::LoopbackClient(std::uint16_t port) : fd_(connect_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("connection to 127.0.0.1:" + std::to_string(port) + " refused");
}

// The descriptor is taken now, so a later connect() needs none.
LoopbackClient LoopbackClient::unconnected() {
  LoopbackClient c;
  c.fd_ = new_socket();
  return c;
}

bool LoopbackClient::connect(std::uint16_t port) { return connect_socket(fd_, port); }

// The moved-from object holds -1, so its destructor closes nothing.
LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Unsent bytes are dropped without an error.
    if (n <= 0) return;  // the peer has gone; the reply read tells the rest
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LoopbackClient::finish_sending() { ::shutdown(fd_, SHUT_WR); }

// The time left is worked out again on each pass, so many reads together stay within limit; on
// timeout everything read so far is dropped and nullopt returned.
std::optional<std::string> LoopbackClient::read_to_end(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;  // closed, or reset
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool LoopbackClient::quiet_for(std::chrono::milliseconds span) {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 only on timeout; data, a close or an error all make this false.
  return ::poll(&p, 1, static_cast<int>(span.count())) == 0;
}

std::optional<std::string> http_exchange(std::uint16_t port, std::string_view request,
                                         std::chrono::milliseconds limit) {
  // Holding the client in an optional lets a refused connection become nullopt.
  std::optional<LoopbackClient> client;
  try {
    client.emplace(port);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  client->send(request);
  return client->read_to_end(limit);
}

bool loopback_port_refuses(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

std::optional<unsigned> accept_queue_length(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != wanted || state != "0A") continue;  // 0A: listening
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // For a listening socket the figure after the colon (rx_queue) is the number of connections
    // waiting to be accepted.
    return static_cast<unsigned>(std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

}  // namespace testsupport
