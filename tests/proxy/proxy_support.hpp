#pragma once
// Blocking loopback sockets for driving the proxy as a client would, and a small upstream server whose
// connections a test handles itself. Every read has a deadline, so a proxy that hangs fails the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace proxytest {

inline constexpr std::chrono::milliseconds kReadDeadline{10'000};

class Conn {
 public:
  explicit Conn(util::UniqueFd fd) : fd_(std::move(fd)) {}
  static Conn to_loopback(std::uint16_t port) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return Conn(std::move(fd));
  }
  int fd() const { return fd_.get(); }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }
  // Whatever arrives until `want` bytes are there, the peer ends the stream, or the deadline passes.
  std::string read(std::size_t want = SIZE_MAX, std::chrono::milliseconds deadline = kReadDeadline) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16384];
      ssize_t n = ::recv(fd_.get(), buf, std::min(sizeof buf, want - out.size()), 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string read_to_end() { return read(); }
  // Reads until text has arrived (or the stream ends / the deadline passes).
  std::string read_until(std::string_view text) {
    std::string out;
    while (out.find(text) == std::string::npos) {
      auto more = read(1);
      if (more.empty()) break;
      out += more;
    }
    return out;
  }
  bool saw_eof() const { return eof_; }

 private:
  util::UniqueFd fd_;
  bool eof_ = false;
};

// Listens on 127.0.0.1, or the address given (IPv4 or IPv6 text), on port 0 unless one is given; each
// accepted connection runs `handler` on a thread of its own. A receive buffer size, when given, holds for
// every accepted connection. Throws when it cannot listen there.
class Upstream {
 public:
  explicit Upstream(std::function<void(Conn&)> handler, const char* address = "127.0.0.1", std::uint16_t port = 0,
                    int receive_buffer = 0)
      : handler_(std::move(handler)) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    } else {
      throw std::runtime_error("upstream address");
    }
    listener_ = util::UniqueFd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;  // a fixed port's earlier connections may linger in TIME_WAIT
    (void)::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receive_buffer > 0)
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    auto* a = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(listener_.get(), a, len) != 0 || ::listen(listener_.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.get(), a, &len) != 0)
      throw std::runtime_error(std::string("upstream listen: ") + std::strerror(errno));
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted_.fetch_add(1);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
          Conn c{util::UniqueFd(fd)};
          handler_(c);
        });
      }
    });
  }
  ~Upstream() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(Conn&)> handler_;
  util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace proxytest
