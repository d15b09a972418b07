#pragma once
// Name resolution through the system (getaddrinfo). It blocks: call it through spawn_blocking.
#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace runtime {

// The stream endpoints for host:port, IPv4 and IPv6, in the system's order; the system's error text, or
// "no addresses found", when there are none.
std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> resolve_tcp(const std::string& host,
                                                                             std::uint16_t port);

}  // namespace runtime
