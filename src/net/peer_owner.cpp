#include "net/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace net {

namespace {

// One for the process, made on first use and kept: a lookup then costs two system calls, not four, and the
// servers' descriptors stay as they were. A lookup holds the lock for its request and answer, a few
// microseconds, so no thread reads another's answer. Never destroyed: detached threads may look up late.
struct DiagSocket {
  std::mutex mutex;
  int fd = -1;
  std::uint32_t sequence = 0;
};

DiagSocket& diag_socket() {
  static auto* s = new DiagSocket;
  return *s;
}

bool is_loopback_address(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The socket's ends seen from the peer's side: its source is our peer, its destination us.
template <class In, class Port, class Address>
void name_ends(inet_diag_sockid& id, const sockaddr_storage& peer, const sockaddr_storage& local, Port In::*port,
               Address In::*address) {
  const auto& p = reinterpret_cast<const In&>(peer);
  const auto& l = reinterpret_cast<const In&>(local);
  id.idiag_sport = p.*port;
  id.idiag_dport = l.*port;
  std::memcpy(id.idiag_src, &(p.*address), sizeof(Address));
  std::memcpy(id.idiag_dst, &(l.*address), sizeof(Address));
}

}  // namespace

std::optional<uid_t> local_peer_uid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || local.ss_family != peer.ss_family)
    return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer.ss_family == AF_INET) name_ends(r.id, peer, local, &sockaddr_in::sin_port, &sockaddr_in::sin_addr);
  else if (peer.ss_family == AF_INET6) name_ends(r.id, peer, local, &sockaddr_in6::sin6_port, &sockaddr_in6::sin6_addr);
  else return std::nullopt;

  DiagSocket& shared = diag_socket();
  std::lock_guard lock(shared.mutex);
  if (shared.fd < 0) shared.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  const int diag = shared.fd;
  if (diag < 0) return std::nullopt;
  message.header.nlmsg_seq = ++shared.sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;

  // The kernel answers while it takes the request, so the answer is queued already: never wait for it. An
  // answer to an earlier request that was given up is skipped by its sequence number.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(diag, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // an error: no such socket
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (found->id.idiag_sport != r.id.idiag_sport || found->id.idiag_dport != r.id.idiag_dport) return std::nullopt;
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

bool is_loopback_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && is_loopback_address(peer);
}

bool is_own_user_peer(int fd) {
  const auto uid = local_peer_uid(fd);
  return uid && *uid == ::geteuid();
}

std::size_t other_users_share(std::size_t cap) { return std::max<std::size_t>(cap / 16, 1); }

OtherUsersPlaces::Place& OtherUsersPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
  }
  return *this;
}

void OtherUsersPlaces::Place::release() noexcept {
  if (held_) held_->fetch_sub(1);
  held_.reset();
}

std::optional<OtherUsersPlaces::Place> OtherUsersPlaces::try_take(std::size_t share) {
  std::size_t n = held_->load();
  while (n < share)
    if (held_->compare_exchange_weak(n, n + 1)) return Place(held_);
  return std::nullopt;
}

}  // namespace net
