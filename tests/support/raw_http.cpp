/*
 * Raw IPv4 TCP client and helpers for tests that control the bytes on the wire. RawClient owns one
 * socket from construction to destruction; connect, send and the read methods act on it, and
 * closed_ records that a read saw end of stream or a reset, so later reads return at once.
 * read_all, read_to_end and read_until share one poll loop with a deadline for the whole call.
 * http_exchange combines them for one request; the other functions check a port from outside
 * (connect, bind, the accept queue in /proc/net/tcp) or split off a reply's body.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton returns 0 for text that is not a dotted IPv4 address.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
  return a;
}

}  // namespace

RawClient::RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
}

// Delegating, so that the socket is closed when a throw below ends the construction.
RawClient::RawClient(std::uint16_t port, const std::string& ip, const std::string& source) : RawClient() {
  if (!source.empty()) {
    const sockaddr_in from = address_of(source, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      throw std::runtime_error("bind to " + source + " failed: " + std::strerror(errno));
  }
  if (!connect(port, ip)) {
    // Saved before building the message, which may change errno.
    const int e = errno;
    throw std::runtime_error("connect to " + ip + ":" + std::to_string(port) + " failed: " + std::strerror(e));
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::connect(std::uint16_t port, const std::string& ip) {
  const sockaddr_in to = address_of(ip, port);
  // On false errno is still connect's, which the constructor reads.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  // Each send leaves at once, so a request sent in pieces arrives in those pieces.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part; the loop sends the rest. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// An empty needle never matches, so this reads until close or deadline.
std::string RawClient::read_all(std::chrono::milliseconds deadline) { return read_until({}, deadline); }

std::optional<std::string> RawClient::read_to_end(std::chrono::milliseconds deadline) {
  std::string out = read_all(deadline);
  // nullopt when the deadline passed before the peer closed, even if data arrived.
  if (!closed_) return std::nullopt;
  return out;
}

std::string RawClient::read_until(std::string_view needle, std::chrono::milliseconds deadline) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::size_t searched = 0;  // the needle does not begin before this
  auto found = [&] {
    if (needle.empty()) return false;
    if (out.find(needle, searched) != std::string::npos) return true;
    // e.g. needle "\r\n\r\n" and 10 bytes without a match give 7: a match straddling old and new
    // data can start no earlier.
    searched = out.size() >= needle.size() ? out.size() - needle.size() + 1 : 0;
    return false;
  };
  // closed_ from an earlier call ends this one at once.
  while (!closed_ && !found()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // On timeout or a poll error the data so far is returned and closed_ stays false.
    if (ready <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;  // an orderly close, or a reset
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawClient::quiet_for(std::chrono::milliseconds d) {
  pollfd p{fd_, POLLIN, 0};
  // True only if nothing becomes readable within d; data, a close or a poll error all give false.
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

std::string http_exchange(std::uint16_t port, std::string_view request, const std::string& ip) {
  RawClient client(port, ip);
  // A server may answer and close before it has taken the whole request: its reply is still read.
  (void)client.send(request);
  auto reply = client.read_to_end();
  if (!reply)
    throw std::runtime_error("the reply from " + ip + ":" + std::to_string(port) + " did not end within " +
                             std::to_string(kReplyDeadline.count()) + " ms");
  return *std::move(reply);
}

// The temporary client closes its socket at the end of this expression.
bool loopback_port_refuses(std::uint16_t port) { return !RawClient::unconnected().connect(port); }

bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = address_of("0.0.0.0", port);
  // Both bind and listen must succeed; the socket is closed at once, so the answer holds only for
  // that moment.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::optional<unsigned> accept_queue_length(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char wanted[32];
  // The port is four uppercase hex digits: port 8080 gives ":1F90".
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != wanted || state != "0A") continue;  // 0A: listening
    const auto colon = queues.find(':');
    // A malformed line ends the search with nullopt.
    if (colon == std::string::npos) return std::nullopt;
    // The queues field is two hex numbers around a colon; the one after it is taken, e.g.
    // "00000000:00000003" gives 3.
    return static_cast<unsigned>(std::stoul(queues.substr(colon + 1), nullptr, 16));
  }
  // Also reached when the file cannot be read.
  return std::nullopt;
}

std::string_view reply_body(std::string_view reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  // The body starts after the first blank line; without one the view is empty. The view points
  // into reply, which must outlive it.
  return at == std::string_view::npos ? std::string_view() : reply.substr(at + 4);
}

}  // namespace testsupport
