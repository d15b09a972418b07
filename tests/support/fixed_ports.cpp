#include "support/fixed_ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/raw_http.hpp"

namespace testsupport {

namespace {

bool udp_port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string in_use(std::uint16_t port, const char* protocol) {
  return "port " + std::to_string(port) + " (" + protocol + ") is in use on this machine";
}

}  // namespace

std::vector<std::uint16_t> port_range(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> out;
  for (unsigned p = first; p <= last; ++p) out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

std::string taken_port(const std::vector<std::uint16_t>& tcp, const std::vector<std::uint16_t>& udp) {
  for (std::uint16_t p : tcp)
    if (!port_is_free(p)) return in_use(p, "TCP");
  for (std::uint16_t p : udp)
    if (!udp_port_is_free(p)) return in_use(p, "UDP");
  return {};
}

std::string all_taken(const std::vector<std::uint16_t>& tcp) {
  for (std::uint16_t p : tcp)
    if (port_is_free(p)) return {};
  if (tcp.empty()) return {};
  return "ports " + std::to_string(tcp.front()) + "-" + std::to_string(tcp.back()) +
         " (TCP) are all in use on this machine";
}

}  // namespace testsupport
