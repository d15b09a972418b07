#pragma once
// A stand-in for another copy's locker server, for the peer client's tests: it listens on loopback, reads each
// request whole, keeps it, and answers as the test's script says: at once, slowly, never, with garbage. Every
// wait of its own ends when the object goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace lantest {

class FakePeer {
 public:
  class Connection {
   public:
    Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    void send(std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Waits `d` unless the peer is being torn down (then false).
    bool pause(std::chrono::milliseconds d) {
      pollfd p{stop_fd_, POLLIN, 0};
      return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
    }
    // Keeps the connection open until the client closes it or the peer is torn down.
    void hold() {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      char sink[512];
      while (::poll(p, 2, -1) > 0) {
        if (p[1].revents) return;
        if (::recv(fd_, sink, sizeof sink, 0) <= 0) return;
      }
    }
    // True when the client has closed its side.
    bool client_closed() {
      char c;
      return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
    }

   private:
    int fd_;
    int stop_fd_;
  };
  using Script = std::function<void(Connection&, const std::string& request)>;

  explicit FakePeer(Script script, const std::string& ip = "127.0.0.1", int backlog = 16) : script_(std::move(script)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const bool v6 = ip.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd_, backlog) != 0)
      throw std::runtime_error("bind " + ip);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // A listener that never accepts (its queue is left to fill up).
  struct NeverAccepting {};
  explicit FakePeer(NeverAccepting) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(listen_fd_, 0) != 0)
      throw std::runtime_error("bind");
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }

  ~FakePeer() {
    if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      const std::string request = read_request(fd);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      Connection c(fd, stop_[0]);
      if (script_) script_(c, request);
      ::close(fd);
    }
  }

  // The head and its declared body, or whatever came before the client stopped sending.
  std::string read_request(int fd) {
    std::string got;
    std::size_t want = std::string::npos;
    while (got.size() < want) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, 20'000) <= 0 || p[1].revents) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        const auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        const auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
        want = end + 4 + length;
      }
    }
    return got;
  }

  Script script_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<std::size_t> accepted_{0};
};

// A script that answers every request with these bytes and closes.
inline FakePeer::Script answer(std::string bytes) {
  return [bytes = std::move(bytes)](FakePeer::Connection& c, const std::string&) { c.send(bytes); };
}

// A whole HTTP reply with a JSON body.
inline std::string json_reply(int status, std::string_view body, std::string_view reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace lantest
