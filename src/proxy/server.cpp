#include "proxy/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "proxy/blocker.hpp"
#include "proxy/connection.hpp"
#include "runtime/accept_everywhere.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "util/diag.hpp"

namespace app_lib::proxy {

using asio::ip::tcp;

namespace {

using Ready = std::promise<std::expected<void, std::string>>;

std::mutex PROXY_START_LOCK;
// Bumped by every start, so that a loop that was told to stop never mistakes a later start's flag for its own.
constinit std::atomic<std::uint64_t> generation{0};
constinit std::atomic<std::uint16_t> running_port{0};

// Listeners still open and proxy threads still alive. Never destroyed: a detached thread reports here.
struct Lifetimes {
  std::mutex mutex;
  std::condition_variable changed;
  int listeners = 0;
  int threads = 0;
};
Lifetimes& lifetimes() {
  static auto* l = new Lifetimes;
  return *l;
}

void count(int Lifetimes::*field, int delta) {
  auto& l = lifetimes();
  {
    std::lock_guard lock(l.mutex);
    l.*field += delta;
  }
  l.changed.notify_all();
}

bool wait_for_zero(int Lifetimes::*field, std::chrono::milliseconds limit) {
  auto& l = lifetimes();
  std::unique_lock lock(l.mutex);
  return l.changed.wait_for(lock, limit, [&] { return l.*field == 0; });
}

void print_proxy(const std::string& text) { util::print_line(std::string(kProxyTag) + text); }

// A thousand tunnels need a few thousand descriptors; the soft limit is often 1024.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

bool still_wanted(std::uint64_t mine) { return PROXY_RUNNING.load() && generation.load() == mine; }

// Closes the listener and reports it however the loop ends, its frame destroyed by a shutdown included.
struct ListenerGuard {
  tcp::acceptor& acceptor;
  ~ListenerGuard() {
    asio::error_code ignored;
    acceptor.close(ignored);
    count(&Lifetimes::listeners, -1);
  }
};

asio::awaitable<void> accept_forever(tcp::acceptor& acceptor, runtime::Runtime& rt, ProxyServerOptions options,
                                     std::uint64_t mine) {
  for (;;) {
    asio::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(rt.executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!still_wanted(mine)) co_return;
      print_proxy("Listener error: " + ec.message());
      // Out of descriptors, the error comes back at once: pause rather than spin.
      co_await runtime::sleep_for(kAcceptErrorPause);
      continue;
    }
    rt.spawn(handle_proxy_connection(std::move(socket), options), "proxy connection");
  }
}

asio::awaitable<void> watch_flag(std::uint64_t mine, runtime::StopSender stopped) {
  while (still_wanted(mine)) co_await runtime::sleep_for(kStopCheckInterval);
  stopped.send();
}

asio::awaitable<void> proxy_accept_loop(int fd, std::uint16_t port, std::uint64_t mine, ProxyServerOptions options,
                                        runtime::Runtime& rt, std::shared_ptr<Ready> ready) {
  tcp::acceptor acceptor(rt.io());
  ListenerGuard guard{acceptor};
  asio::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    print_proxy("Could not hand the listener to the proxy's task runtime: " + ec.message());
    PROXY_RUNNING.store(false);
    ready->set_value(std::unexpected("Could not hand the proxy listener to its task runtime: " + ec.message()));
    co_return;
  }
  print_proxy("Proxy server listening on 127.0.0.1:" + std::to_string(port) + " (own Asio runtime, " +
              std::to_string(rt.worker_threads()) + " worker threads)");
  ready->set_value({});
  // Every worker accepts on the listener and serves its connections itself: no hand-off between threads.
  runtime::AcceptLoop loop = [&rt, options, mine](tcp::acceptor& worker_acceptor) {
    return accept_forever(worker_acceptor, rt, options, mine);
  };
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();
  auto accepting = runtime::accept_on_every_worker(rt, std::move(acceptor), stop_rx, std::move(loop));
  auto watching = watch_flag(mine, std::move(stop_tx));
  co_await runtime::race(std::move(accepting), std::move(watching));
  print_proxy("Proxy server stopped.");
}

void proxy_server_thread(int fd, std::uint16_t port, std::uint64_t mine, ProxyServerOptions options,
                         std::shared_ptr<Ready> ready) {
  std::unique_ptr<runtime::Runtime> rt;
  try {
    runtime::RuntimeOptions ro;
    ro.worker_threads = options.worker_threads;
    rt = std::make_unique<runtime::Runtime>(ro);
  } catch (const std::exception& e) {
    print_proxy(std::string("Could not build the proxy's task runtime: ") + e.what());
    PROXY_RUNNING.store(false);
    ::close(fd);
    count(&Lifetimes::listeners, -1);
    ready->set_value(std::unexpected(std::string("Could not build the proxy's task runtime: ") + e.what()));
    count(&Lifetimes::threads, -1);
    return;
  }
  try {
    runtime::block_on(*rt, proxy_accept_loop(fd, port, mine, options, *rt, ready));
  } catch (const std::exception& e) {
    print_proxy(std::string("The accept loop failed: ") + e.what());
  }
  rt->shutdown();  // ends every proxied connection
  rt.reset();
  count(&Lifetimes::threads, -1);
}

std::string system_error_text(int error) { return std::strerror(error); }

}  // namespace

bool wait_until_proxy_stopped(std::chrono::milliseconds limit) { return wait_for_zero(&Lifetimes::threads, limit); }

std::expected<std::uint16_t, std::string> start_proxy_server(std::uint16_t port, ProxyServerOptions options) {
  std::lock_guard start_lock(PROXY_START_LOCK);
  if (PROXY_RUNNING.load()) return running_port.load();
  (void)wait_for_zero(&Lifetimes::listeners, kPortReleaseWait);
  raise_descriptor_limit();

  const auto bind_error = [port](int error) {
    return std::unexpected("Could not bind to proxy port " + std::to_string(port) + ": " + system_error_text(error));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return bind_error(errno);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return bind_error(error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected("Failed to set non-blocking: " + system_error_text(error));
  }
  socklen_t length = sizeof address;
  std::uint16_t bound = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) bound = ntohs(address.sin_port);

  const std::uint64_t mine = generation.fetch_add(1) + 1;
  running_port.store(bound);
  PROXY_RUNNING.store(true);
  count(&Lifetimes::listeners, +1);
  count(&Lifetimes::threads, +1);
  auto ready = std::make_shared<Ready>();
  auto outcome = ready->get_future();
  try {
    std::thread(proxy_server_thread, fd, bound, mine, options, ready).detach();
  } catch (const std::system_error& e) {
    PROXY_RUNNING.store(false);
    ::close(fd);
    count(&Lifetimes::listeners, -1);
    count(&Lifetimes::threads, -1);
    return std::unexpected(std::string("Could not start the proxy thread: ") + e.what());
  }
  try {
    if (auto started = outcome.get(); !started) return std::unexpected(started.error());
  } catch (const std::exception& e) {  // the thread ended without a word
    return std::unexpected(std::string("The proxy thread failed to start: ") + e.what());
  }
  return bound;
}

}  // namespace app_lib::proxy
