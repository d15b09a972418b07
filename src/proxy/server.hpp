#pragma once
// The blocking proxy: one listener on 127.0.0.1, served by a thread of its own that runs a task runtime of
// its own. It runs while PROXY_RUNNING is set; clearing the flag stops it within 500 ms and ends every
// proxied connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "runtime/time_source.hpp"

namespace app_lib::proxy {

// Proxied connections open at once, at most. A browser keeps a few dozen through a proxy.
inline constexpr std::size_t kMaxProxyConnections = 1024;
// A proxied connection holds at most two sockets and a pipe (two descriptors) per direction of its relay.
inline constexpr std::size_t kDescriptorsPerConnection = 6;
// Once a side of a relay has closed, the relay ends when nothing has moved for this long.
inline constexpr std::chrono::milliseconds kHalfClosedLimit{30'000};
// A relay where nothing has moved for this long ends, both sides open or not.
inline constexpr std::chrono::milliseconds kRelayIdleLimit{30 * 60'000};

struct ProxyServerOptions {
  // Loopback and private destinations are refused; only tests whose upstream is local turn this off.
  bool refuse_private_destinations = true;
  std::chrono::milliseconds head_timeout{5'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds half_closed_limit = kHalfClosedLimit;
  std::chrono::milliseconds idle_limit = kRelayIdleLimit;
  // At the cap the accept loops wait for a connection to end; the kernel's queue holds the rest.
  std::size_t max_connections = kMaxProxyConnections;
  std::size_t worker_threads = 0;  // 0: the CPUs the process may use
  // What the proxy's bounds, time-outs and pauses are measured on; null: the real clocks.
  std::shared_ptr<const runtime::TimeSource> time{};
};

inline const runtime::TimeSource& proxy_time(const ProxyServerOptions& options) {
  return options.time ? *options.time : runtime::system_time();
}

// The cap in force: `wanted`, lowered so that the proxy's connections take at most half of the descriptors the
// process may open (the rest of the program accepts and opens files with the other half); at least 1.
std::size_t proxy_connection_cap(std::size_t wanted, std::uint64_t descriptor_limit);

// Proxied connections open now (all proxies of the process), for tests and the bench.
std::size_t open_proxy_connections();
// Accept loops waiting at the cap for a connection to end (all proxies of the process), for tests.
std::size_t proxy_accept_loops_at_cap();

// How long a start waits for a stopping proxy to let go of its port.
inline constexpr std::chrono::milliseconds kPortReleaseWait{1'000};
inline constexpr std::chrono::milliseconds kStopCheckInterval{500};
inline constexpr std::chrono::milliseconds kAcceptErrorPause{50};

// Binds 127.0.0.1:port (0: any free port), starts the proxy thread and waits until it serves. Returns the
// port the proxy listens on; while a proxy runs, its port, whatever was asked for. Errors: "Could not bind
// to proxy port {}: {}", "Failed to set non-blocking: {}", or the thread's or runtime's failure.
std::expected<std::uint16_t, std::string> start_proxy_server(std::uint16_t port, ProxyServerOptions options = {});

// Waits until no proxy thread is left (a stopped proxy closes its listener within about 500 ms, then ends its
// connections) and joins them; false on time-out. A start joins those that have ended by then.
bool wait_until_proxy_stopped(std::chrono::milliseconds limit);

}  // namespace app_lib::proxy
