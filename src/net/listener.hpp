#pragma once
// Listening TCP sockets for the program's servers: bound with SO_REUSEADDR (a restart must not wait out the
// last run's TIME_WAIT), closed on exec, non-blocking, on the first free port of a list, and optionally on a
// port the system chooses when every one of them is taken. Each server words its own failure.
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <system_error>
#include <vector>

#include "util/unique_fd.hpp"

namespace net {

struct ListenerSpec {
  asio::ip::address_v4 address = asio::ip::address_v4::loopback();
  std::vector<std::uint16_t> ports;  // tried in order
  bool any_port_fallback = true;     // then port 0
  // Off: a failed SO_REUSEADDR is passed over and the bind goes on.
  bool reuse_address_required = true;
};

enum class BindStep { Open, ReuseAddress, Bind, Listen, NonBlocking };

// Why the last port tried could not be listened on.
struct BindFailure {
  BindStep step;
  std::error_code error;
  std::uint16_t port;
};

struct BoundFd {
  util::UniqueFd fd;
  std::uint16_t port;  // the one bound, the system's choice included
};

struct BoundListener {
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
};

// `first` and the ports after it, `count` in all, never past 65535.
std::vector<std::uint16_t> port_run(std::uint16_t first, std::uint32_t count);

// A listening descriptor for a thread that adopts it later.
std::expected<BoundFd, BindFailure> bind_listening_fd(const ListenerSpec& spec);

// The same, as an acceptor on `context`.
std::expected<BoundListener, BindFailure> bind_listener(asio::io_context& context, const ListenerSpec& spec);

}  // namespace net
