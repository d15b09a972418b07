#include "proxy/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/accept_everywhere.hpp"
#include "net/connection_cap.hpp"
#include "net/listener.hpp"
#include "proxy/blocker.hpp"
#include "proxy/connection.hpp"
#include "runtime/broadcast.hpp"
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

// Listeners still open and proxy threads still alive. Never destroyed: a thread still ending at exit reports here.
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

// Owns every proxy thread of the process: the one serving and those told to stop that are still ending. A thread
// marks itself ended as its last act; a start or a wait joins the ended ones, never one still ending (its runtime
// may wait on a name lookup), which a later start or wait joins. Never destroyed: at exit the process ends them.
class ProxyThreads {
 public:
  void add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
    std::lock_guard lock(mutex_);
    threads_.push_back({std::move(thread), std::move(ended)});
  }
  void join_ended() {
    std::vector<Owned> done;
    {
      std::lock_guard lock(mutex_);
      auto still = std::partition(threads_.begin(), threads_.end(), [](const Owned& t) { return !t.ended->load(); });
      std::move(still, threads_.end(), std::back_inserter(done));
      threads_.erase(still, threads_.end());
    }
    for (auto& t : done) t.thread.join();
  }

 private:
  struct Owned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Owned> threads_;
};
ProxyThreads& proxy_threads() {
  static auto* t = new ProxyThreads;
  return *t;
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

// Proxied connections of every proxy of the process. Never destroyed: a connection of a proxy thread's
// runtime may end while the process goes.
net::ConnectionCap& connections() {
  static auto* c = new std::shared_ptr<net::ConnectionCap>(net::ConnectionCap::make());
  return **c;
}

asio::awaitable<void> counted_connection(tcp::socket socket, ProxyServerOptions options,
                                         [[maybe_unused]] net::ConnectionCap::Ticket place) {
  co_await handle_proxy_connection(std::move(socket), options);
}

bool is_descriptor_shortage(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
}

// A shortage of descriptors fails every accept of every worker's loop until it ends, and connections that
// come and go during it let single accepts through: it is said once, and again only while it lasts longer
// than the interval.
constexpr std::int64_t kNeverReported = std::numeric_limits<std::int64_t>::min() / 2;
constexpr std::chrono::milliseconds kShortageReportInterval{60'000};

bool shortage_report_due(std::atomic<std::int64_t>& last, const runtime::TimeSource& time) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.steady_now().time_since_epoch()).count();
  std::int64_t seen = last.load();
  while (now - seen >= kShortageReportInterval.count())
    if (last.compare_exchange_weak(seen, now)) return true;
  return false;
}

asio::awaitable<void> accept_forever(tcp::acceptor& acceptor, runtime::Runtime& rt, ProxyServerOptions options,
                                     std::size_t cap, std::uint64_t mine,
                                     std::shared_ptr<std::atomic<std::int64_t>> last_shortage_report) {
  for (;;) {
    // Every worker's accept loop takes from the same places, so the loops together never pass the cap.
    auto place = connections().try_reserve(cap);
    if (!place) place = co_await connections().wait_for_place(cap);
    asio::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(rt.executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!still_wanted(mine)) co_return;
      // A shortage of descriptors fails every accept until it ends: said once, not per attempt.
      if (!is_descriptor_shortage(ec) || shortage_report_due(*last_shortage_report, proxy_time(options)))
        print_proxy("Listener error: " + ec.message());
      // Out of descriptors, the error comes back at once: pause rather than spin.
      co_await runtime::sleep_for(kAcceptErrorPause, proxy_time(options));
      continue;
    }
    // The proxy serves the user it runs for; any user of the machine can reach its loopback port. Connections
    // of other users (or of no known user) hold no more than their share, so they cannot take every place.
    if (!place->admit(socket.native_handle(), cap, net::ForeignPeers::AllButOwnUser))
      continue;  // closed unanswered; its place is free again
    rt.spawn(counted_connection(std::move(socket), options, std::move(*place)), "proxy connection");
  }
}

asio::awaitable<void> watch_flag(std::uint64_t mine, runtime::StopSender stopped) {
  // The flag is looked at in real time, whatever the proxy's clock: a stop never waits for a test to move it.
  while (still_wanted(mine)) co_await runtime::sleep_for(kStopCheckInterval, runtime::system_time());
  stopped.send();
}

asio::awaitable<void> proxy_accept_loop(int fd, std::uint16_t port, std::uint64_t mine, ProxyServerOptions options,
                                        std::size_t cap, runtime::Runtime& rt, std::shared_ptr<Ready> ready) {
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
              std::to_string(rt.worker_threads()) + " worker threads, up to " + std::to_string(cap) + " connections)");
  ready->set_value({});
  // Every worker accepts on the listener and serves its connections itself: no hand-off between threads.
  auto last_shortage_report = std::make_shared<std::atomic<std::int64_t>>(kNeverReported);
  net::AcceptLoop loop = [&rt, options, cap, mine, last_shortage_report](tcp::acceptor& worker_acceptor) {
    return accept_forever(worker_acceptor, rt, options, cap, mine, last_shortage_report);
  };
  auto [stop_tx, stop_rx] = runtime::oneshot_stop();
  auto accepting = net::accept_on_every_worker(rt, std::move(acceptor), stop_rx, std::move(loop));
  auto watching = watch_flag(mine, std::move(stop_tx));
  co_await runtime::race(std::move(accepting), std::move(watching));
  print_proxy("Proxy server stopped.");
}

void proxy_server_thread(int fd, std::uint16_t port, std::uint64_t mine, ProxyServerOptions options, std::size_t cap,
                         std::shared_ptr<Ready> ready, std::atomic<bool>& ended) {
  std::unique_ptr<runtime::Runtime> rt;
  try {
    runtime::RuntimeOptions ro;
    ro.worker_threads = options.worker_threads;
    ro.time = options.time;
    rt = std::make_unique<runtime::Runtime>(ro);
  } catch (const std::exception& e) {
    print_proxy(std::string("Could not build the proxy's task runtime: ") + e.what());
    PROXY_RUNNING.store(false);
    ::close(fd);
    count(&Lifetimes::listeners, -1);
    ready->set_value(std::unexpected(std::string("Could not build the proxy's task runtime: ") + e.what()));
    ended.store(true);
    count(&Lifetimes::threads, -1);
    return;
  }
  try {
    runtime::block_on(*rt, proxy_accept_loop(fd, port, mine, options, cap, *rt, ready));
  } catch (const std::exception& e) {
    print_proxy(std::string("The accept loop failed: ") + e.what());
  }
  rt->shutdown();  // ends every proxied connection
  rt.reset();
  ended.store(true);
  count(&Lifetimes::threads, -1);
}

}  // namespace

std::size_t proxy_connection_cap(std::size_t wanted, std::uint64_t descriptor_limit) {
  const std::uint64_t budget = descriptor_limit / 2 / kDescriptorsPerConnection;
  return static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(wanted, budget), 1));
}

std::size_t open_proxy_connections() { return connections().open(); }

std::size_t proxy_accept_loops_at_cap() { return connections().waiting(); }

bool wait_until_proxy_stopped(std::chrono::milliseconds limit) {
  if (!wait_for_zero(&Lifetimes::threads, limit)) return false;
  proxy_threads().join_ended();  // each marked itself ended before it left the count
  return true;
}

std::expected<std::uint16_t, std::string> start_proxy_server(std::uint16_t port, ProxyServerOptions options) {
  proxy_threads().join_ended();  // outside the start lock: a join waits for nothing that lock holds back
  std::lock_guard start_lock(PROXY_START_LOCK);
  if (PROXY_RUNNING.load()) return running_port.load();
  (void)wait_for_zero(&Lifetimes::listeners, kPortReleaseWait);
  raise_descriptor_limit();
  rlimit limit{};
  const std::uint64_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : UINT64_MAX;
  const std::size_t cap = proxy_connection_cap(options.max_connections, descriptors);

  // Exactly the port asked for: a blocker's port is the one the browser was told.
  auto listening = net::bind_listening_fd({asio::ip::address_v4::loopback(), {port}, false, false});
  if (!listening) {
    const net::BindFailure& failure = listening.error();
    if (failure.step == net::BindStep::NonBlocking)
      return std::unexpected("Failed to set non-blocking: " + failure.error.message());
    return std::unexpected("Could not bind to proxy port " + std::to_string(port) + ": " + failure.error.message());
  }
  const std::uint16_t bound = listening->port;
  const int fd = listening->fd.release();

  const std::uint64_t mine = generation.fetch_add(1) + 1;
  running_port.store(bound);
  PROXY_RUNNING.store(true);
  count(&Lifetimes::listeners, +1);
  count(&Lifetimes::threads, +1);
  auto ready = std::make_shared<Ready>();
  auto outcome = ready->get_future();
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([=] { proxy_server_thread(fd, bound, mine, options, cap, ready, *ended); });
    proxy_threads().add(std::move(thread), std::move(ended));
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
